#!/usr/bin/python3
"""Runs a program under the system-call rules of a systemd unit, the way
systemd applies them, for hosts where systemd is not the init system:
SystemCallFilter= with SystemCallErrorNumber=, RestrictAddressFamilies= and
MemoryDenyWriteExecute=. Syscall groups come from `systemd-analyze
syscall-filter`. The caller must have set no_new_privs (setpriv
--no-new-privs). Environment= of the unit is passed on, under the caller's
own environment, which takes precedence like a drop-in.

usage: sandbox_exec.py UNIT PROGRAM [ARG...]
"""
import errno
import os
import socket
import subprocess
import sys

import seccomp

# Allowed by systemd in every allow list.
IMPLIED = {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn"}


def unit_settings(path):
    settings = {}
    with open(path) as unit:
        for line in unit:
            line = line.strip()
            if line and line[0] not in "#;[" and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def syscall_groups():
    text = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"],
                          capture_output=True, text=True, check=True).stdout
    groups, members = {}, None
    for line in text.splitlines():
        item = line.strip()
        if not item or item.startswith("#"):
            continue
        if not line[0].isspace():
            members = groups.setdefault(item, [])
        elif members is not None:
            members.append(item)
    return groups


def expand(names, groups):
    out = set()
    for name in names:
        out |= expand(groups[name], groups) if name.startswith("@") else {name}
    return out


def syscall_filter(lines, groups, refusal):
    """The allow list (or deny list) that systemd builds from the lines in order."""
    if not lines:
        return None
    allow_list = not lines[0].startswith("~")
    chosen = set(IMPLIED) if allow_list else set()
    for line in lines:
        deny = line.startswith("~")
        names = expand(line.lstrip("~").split(), groups)
        if deny == (not allow_list):
            chosen |= names
        else:
            chosen -= names
    f = seccomp.SyscallFilter(defaction=refusal if allow_list else seccomp.ALLOW)
    for name in sorted(chosen):
        try:
            f.add_rule(seccomp.ALLOW if allow_list else refusal, name)
        except (RuntimeError, ValueError, OSError):
            pass  # not a system call of this architecture
    return f


def guards(settings):
    """Address families and W^X, as rules on arguments."""
    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    families = settings.get("RestrictAddressFamilies", [])
    if families:
        allowed = {getattr(socket, name) for line in families for name in line.split()}
        refuse = seccomp.ERRNO(errno.EAFNOSUPPORT)
        for family in range(64):
            if family not in allowed:
                f.add_rule(refuse, "socket", seccomp.Arg(0, seccomp.EQ, family))
        f.add_rule(refuse, "socket", seccomp.Arg(0, seccomp.GE, 64))
    if settings.get("MemoryDenyWriteExecute", ["no"])[-1] in ("yes", "true", "1"):
        wx = 0x4 | 0x2  # PROT_EXEC | PROT_WRITE
        refuse = seccomp.ERRNO(errno.EPERM)
        for call in ("mmap", "mmap2"):
            try:
                f.add_rule(refuse, call, seccomp.Arg(2, seccomp.MASKED_EQ, wx, wx))
            except (RuntimeError, ValueError, OSError):
                pass
        for call in ("mprotect", "pkey_mprotect"):
            f.add_rule(refuse, call, seccomp.Arg(2, seccomp.MASKED_EQ, 0x4, 0x4))
    return f


def main():
    unit, program = sys.argv[1], sys.argv[2:]
    settings = unit_settings(unit)
    number = settings.get("SystemCallErrorNumber", [None])[-1]
    refusal = seccomp.ERRNO(getattr(errno, number)) if number else seccomp.KILL_PROCESS
    env = {}
    for line in settings.get("Environment", []):
        for item in line.split():
            key, _, value = item.partition("=")
            env[key] = value
    env.update(os.environ)
    allow = syscall_filter(settings.get("SystemCallFilter", []), syscall_groups(), refusal)
    guards(settings).load()
    if allow is not None:  # last: it may forbid seccomp() itself
        allow.load()
    os.execve(program[0], program, env)


if __name__ == "__main__":
    main()

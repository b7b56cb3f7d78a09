"""An emulated MIPS router: a Malta kernel (Debian's for mipsel, one built by
scripts/router-kernel-mips for big-endian mips) under qemu-system-mipsel or
qemu-system-mips with 128 MB, a busybox initramfs made here whose init runs
the release server as an unprivileged user and starts it again whenever it
ends, and one NIC (pcnet or virtio-net-pci) on a tap device of the network
namespace this process runs in.

Two ways into the guest besides its network:
  - the kernel's console (first serial port) goes to a file: boot messages,
    OOM-killer lines, and a line from the service each time it starts;
  - a root shell on the second serial port, reached through a Unix socket:
    Router.sh(cmd) runs one command line and returns its status and output.
Neither depends on the guest's network, so both keep answering while the NIC
is saturated.

The caller runs inside a network namespace of its own (ip netns exec) and
removes it afterwards; this module adds the tap device and the emulator and
removes both in Router.stop().
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import time

HOST_IP = "10.0.2.1"
GUEST_IP = "10.0.2.2"
PORT = 8764
TAP = "tap0"

# The NIC kinds: qemu's device, the kernel modules whose dependencies the
# init loads first (virtio_pci brings the bus, virtio_net the interface), and
# the receive ring the init gives the NIC (None: the driver's own).
#
# pcnet32's default ring of 32 frames dates from ISA cards; router NICs' rings
# hold hundreds (Linux's ag71xx, the Atheros routers' Ethernet: 256; qemu's
# virtio-net: 256, the default kept here). With 32, 64 full-duplex streams
# overflowed it between the guest kernel's polls: a third of the frames sent
# to the guest were dropped, and a status request lost three or four times
# in a row waited out the retransmission timeouts (up to 1.9 s).
NICS = {
    "pcnet": ("pcnet", ["pcnet32"], 256),
    "virtio": ("virtio-net-pci", ["virtio_pci", "virtio_net"], None),
}

INITTAB = """\
::sysinit:/etc/rc
::respawn:/etc/zandrel-service
ttyS1::respawn:/etc/ctl-shell
::shutdown:/bin/umount -a -r
"""

RC = """\
#!/bin/sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sys /sys
/bin/busybox mount -t devtmpfs dev /dev
/bin/busybox --install -s
mkdir -p /dev/pts /tmp
mount -t devpts devpts /dev/pts
for m in $(cat /etc/modules); do insmod /lib/modules/$m.ko || echo "rc: insmod $m failed"; done
ip link set lo up
ip addr add {guest}/24 dev eth0
{ring}ip link set eth0 up
echo "rc: network up: $(ip -o -4 addr show dev eth0)"
echo "rc: eth0 receive ring: $(ethtool -g eth0 | awk '/^Current/ {{c = 1}} c && /^RX:/ {{print $2; exit}}')"
"""

# Started by init, and again by init whenever it ends: the server as user
# zandrel (uid 1000, gid 1000), its output on the console.
SERVICE = """\
#!/bin/sh
echo "zandrel-service: starting at $(cat /proc/uptime)" >/dev/console
export APP_PORT_WEB={port}
exec start-stop-daemon -S -c zandrel:zandrel -x /usr/bin/zandrel >/dev/console 2>&1
"""


# The shell on the second serial port. It says on the console when it holds
# the port: the host sends nothing before, so no input meets the kernel's
# reset of the UART's FIFO.
CTL_SHELL = """\
#!/bin/sh
stty -echo
echo "ctl: shell up" >/dev/console
PS1='' exec /bin/sh
"""


def module_paths(root):
    """Maps a module's name (with underscores) to its path under lib/modules/VERSION."""
    out = {}
    base = modules_dir(root)
    for d, _, files in os.walk(base):
        for f in files:
            if f.endswith(".ko"):
                out[f[:-3].replace("-", "_")] = os.path.relpath(os.path.join(d, f), base)
    return out


def modules_dir(root):
    top = os.path.join(root, "lib", "modules")
    (version,) = os.listdir(top)
    return os.path.join(top, version)


def module_depends(path):
    with open(path, "rb") as f:
        data = f.read()
    m = re.search(rb"depends=([^\0]*)\0", data)
    return [d.decode().replace("-", "_") for d in m.group(1).split(b",") if d] if m else []


def load_order(root, wanted):
    """The modules to insmod, each after those it depends on; none for a
    kernel with its drivers built in (scripts/router-kernel-mips)."""
    if not os.path.isdir(os.path.join(root, "lib", "modules")):
        return []
    paths = module_paths(root)
    base = modules_dir(root)
    order = []

    def visit(name):
        if name in order:
            return
        for dep in module_depends(os.path.join(base, paths[name])):
            visit(dep)
        order.append(name)

    for w in wanted:
        visit(w)
    return [(n, paths[n]) for n in order]


# Debian's programs in every guest, with the libraries they load: ethtool sets
# and shows the NIC's rings.
PROGRAMS = [("sbin/ethtool", ["ld.so.1", "libc.so.6", "libm.so.6", "libmnl.so.0"])]


def copy_libraries(guest, stage, names):
    """Copies Debian's shared libraries `names` (with the loader's link) into
    the stage's lib/mipsel-linux-gnu."""
    libdir = os.path.join(stage, "lib", "mipsel-linux-gnu")
    os.makedirs(libdir, exist_ok=True)
    if not os.path.lexists(os.path.join(stage, "lib", "ld.so.1")):
        os.symlink("mipsel-linux-gnu/ld.so.1", os.path.join(stage, "lib", "ld.so.1"))
    for name in names:
        for d in (os.path.join(guest, "lib", "mipsel-linux-gnu"), os.path.join(guest, "usr", "lib", "mipsel-linux-gnu")):
            if os.path.exists(os.path.join(d, name)):
                shutil.copy2(os.path.join(d, name), os.path.join(libdir, name))  # the file a link names
                break
        else:
            raise RuntimeError(f"no {name} among the guest's packages")


def build_initramfs(guest, server, nic, out, iperf3=False, extra=()):
    """Writes a gzip'd newc cpio to `out`: busybox, ethtool, the server, the
    NIC's modules and, with iperf3=True, Debian's iperf3 with the libraries
    it needs. `extra` lists (host path, guest path) pairs to add."""
    stage = out + ".d"
    shutil.rmtree(stage, ignore_errors=True)
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "etc", "proc", "sys", "dev", "tmp", "root",
              "lib/modules"):
        os.makedirs(os.path.join(stage, d), exist_ok=True)
    shutil.copy2(os.path.join(guest, "bin", "busybox"), os.path.join(stage, "bin", "busybox"))
    for link, target in (("bin/sh", "busybox"), ("sbin/init", "../bin/busybox")):
        os.symlink(target, os.path.join(stage, link))
    os.mknod(os.path.join(stage, "dev", "console"), 0o600 | 0o020000, os.makedev(5, 1))
    shutil.copy2(server, os.path.join(stage, "usr", "bin", "zandrel"))
    os.chmod(os.path.join(stage, "usr", "bin", "zandrel"), 0o755)

    mods = load_order(guest, NICS[nic][1])
    names = []
    for name, rel in mods:
        shutil.copy2(os.path.join(modules_dir(guest), rel), os.path.join(stage, "lib", "modules", name + ".ko"))
        names.append(name)
    # A guest built from source (scripts/router-kernel-mips) has busybox
    # alone: no ethtool. There the ring is set by set_ring.c, built for it
    # (ZANDREL_ROUTER_SET_RING), or else left as the driver sets it.
    ring = NICS[nic][2]
    set_ring = "ethtool -G eth0 rx {}\n"
    if all(os.path.exists(os.path.join(guest, program)) for program, _ in PROGRAMS):
        for program, libraries in PROGRAMS:
            shutil.copy2(os.path.join(guest, program), os.path.join(stage, program))
            copy_libraries(guest, stage, libraries)
    elif os.environ.get("ZANDREL_ROUTER_SET_RING"):
        shutil.copy2(os.environ["ZANDREL_ROUTER_SET_RING"], os.path.join(stage, "sbin", "set-ring"))
        set_ring = "set-ring eth0 {}\n"
    else:
        ring = None
    files = {
        "etc/inittab": INITTAB,
        "etc/rc": RC.format(guest=GUEST_IP, ring=set_ring.format(ring) if ring else ""),
        "etc/zandrel-service": SERVICE.format(port=PORT),
        "etc/ctl-shell": CTL_SHELL,
        "etc/modules": "\n".join(names) + "\n",
        "etc/passwd": "root:x:0:0:root:/root:/bin/sh\nzandrel:x:1000:1000:zandrel:/:/bin/false\n",
        "etc/group": "root:x:0:\nzandrel:x:1000:\n",
    }
    for rel, text in files.items():
        with open(os.path.join(stage, rel), "w") as f:
            f.write(text)
    for rel in ("etc/rc", "etc/zandrel-service", "etc/ctl-shell"):
        os.chmod(os.path.join(stage, rel), 0o755)

    if iperf3:
        # Debian's hard-float programs: the kernel emulates the FPU.
        shutil.copy2(os.path.join(guest, "usr", "bin", "iperf3"), os.path.join(stage, "usr", "bin", "iperf3"))
        libdir = os.path.join(stage, "lib", "mipsel-linux-gnu")
        for src in (os.path.join(guest, "lib", "mipsel-linux-gnu"), os.path.join(guest, "usr", "lib", "mipsel-linux-gnu")):
            for f in os.listdir(src):
                p = os.path.join(src, f)
                if (os.path.isfile(p) or os.path.islink(p)) and not os.path.lexists(os.path.join(libdir, f)):
                    shutil.copy2(p, os.path.join(libdir, f), follow_symlinks=False)
    for host_path, guest_path in extra:
        dst = os.path.join(stage, guest_path.lstrip("/"))
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if os.path.isdir(host_path):
            shutil.copytree(host_path, dst, symlinks=True)
        else:
            shutil.copy2(host_path, dst)

    with open(out, "wb") as f:
        find = subprocess.Popen(["find", "."], cwd=stage, stdout=subprocess.PIPE)
        cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"], cwd=stage,
                                stdin=find.stdout, stdout=subprocess.PIPE)
        gz = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout, stdout=f)
        find.stdout.close()
        cpio.stdout.close()
        if gz.wait() or cpio.wait() or find.wait():
            raise RuntimeError("building the initramfs failed")
    shutil.rmtree(stage)
    return out


def qemu_for(kernel):
    """The emulator for the kernel's byte order (its ELF header says):
    qemu-system-mipsel for little-endian, qemu-system-mips for big-endian."""
    with open(kernel, "rb") as f:
        ident = f.read(6)
    if ident[:4] != b"\x7fELF":
        raise RuntimeError(f"{kernel} is not an ELF image")
    return "qemu-system-mips" if ident[5] == 2 else "qemu-system-mipsel"


class Router:
    def __init__(self, guest, server, nic, work, iperf3=False, extra=(), memory="128M", qemu_args=(),
                 cpus=None):
        """qemu_args: further emulator options (bench/router's -icount);
        cpus: the host CPUs the emulator may run on (taskset's list), or
        None for any."""
        self.guest, self.server, self.nic, self.work = guest, server, nic, work
        self.iperf3, self.extra, self.memory, self.qemu_args = iperf3, extra, memory, list(qemu_args)
        self.cpus = cpus
        self.proc = None
        self.ctl = None
        self.buf = b""
        self.heard = 0.0
        self.serial = 0
        self.console_path = os.path.join(work, f"console-{nic}.log")
        self.boot_seconds = None

    # -- life cycle --------------------------------------------------------
    def start(self, limit=120):
        os.makedirs(self.work, exist_ok=True)
        initrd = build_initramfs(self.guest, self.server, self.nic, os.path.join(self.work, f"initrd-{self.nic}.gz"),
                                 self.iperf3, self.extra)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "tuntap", "add", "dev", TAP, "mode", "tap"], check=True)
        subprocess.run(["ip", "addr", "add", f"{HOST_IP}/24", "dev", TAP], check=True)
        subprocess.run(["ip", "link", "set", TAP, "up"], check=True)
        kernel = next(os.path.join(self.guest, "boot", f) for f in os.listdir(os.path.join(self.guest, "boot"))
                      if f.startswith(("vmlinuz-", "vmlinux-")))
        sock = os.path.join(self.work, f"ctl-{self.nic}.sock")
        for p in (sock, self.console_path):
            if os.path.exists(p):
                os.unlink(p)
        cmd = [qemu_for(kernel), "-M", "malta", "-cpu", "24Kc", "-m", self.memory, "-nodefaults",
               "-display", "none", "-monitor", "none", "-no-reboot",
               "-kernel", kernel, "-initrd", initrd,
               "-append", "console=ttyS0 rdinit=/sbin/init panic=1",
               "-netdev", f"tap,id=n0,ifname={TAP},script=no,downscript=no",
               "-device", f"{NICS[self.nic][0]},netdev=n0,romfile=",  # no boot ROM: the kernel is given
               "-serial", f"file:{self.console_path}",
               "-serial", f"unix:{sock},server=on,wait=off",
               "-pidfile", os.path.join(self.work, "qemu.pid"), *self.qemu_args]
        if self.cpus:
            cmd = ["taskset", "-c", self.cpus, *cmd]
        t0 = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.work, f"qemu-{self.nic}.err"), "w"))
        deadline = t0 + limit
        while not os.path.exists(sock):
            self._alive()
            if time.monotonic() > deadline:
                raise RuntimeError("the emulator made no control socket")
            time.sleep(0.05)
        # Connected at once: qemu's UART holds the guest's output for good
        # when nobody is connected to take it.
        self.ctl = socket.socket(socket.AF_UNIX)
        self.ctl.connect(sock)
        while "ctl: shell up" not in self.console():
            self._alive()
            if time.monotonic() > deadline:
                raise RuntimeError("the guest's shell did not start; console:\n" + self.console()[-3000:])
            time.sleep(0.1)
        self.heard = time.monotonic()
        self.ctl.sendall(b"stty -echo; PS1=''; echo @@SYNC@@\n")
        if not self._read_until(re.compile(rb"\n@@SYNC@@\r?\n"), max(5.0, deadline - time.monotonic())):
            raise RuntimeError(f"the guest's shell did not answer (its port gave {self.buf[-300:]!r}); "
                               "console:\n" + self.console()[-3000:])
        self.buf = b""
        self.wait_http(deadline - time.monotonic())
        self.boot_seconds = time.monotonic() - t0
        return self

    def _alive(self):
        if self.proc.poll() is not None:
            with open(os.path.join(self.work, f"qemu-{self.nic}.err")) as f:
                raise RuntimeError(f"the emulator ended ({self.proc.returncode}): {f.read()}")

    def stop(self):
        if self.ctl:
            self.ctl.close()
            self.ctl = None
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        subprocess.run(["ip", "link", "del", TAP], stderr=subprocess.DEVNULL)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- the guest's shell -------------------------------------------------
    def _read_until(self, pattern, timeout):
        """Reads the port until `pattern` matches. After 2 s of silence it
        sends an empty line: the guest's UART driver sometimes misses an
        interrupt and holds its output until the next one (an empty command
        line is harmless to the shell)."""
        end = time.monotonic() + timeout
        while True:
            m = pattern.search(self.buf)
            if m:
                return m
            left = end - time.monotonic()
            if left <= 0:
                return None
            if left < timeout - 2 and time.monotonic() - self.heard > 2:
                self.ctl.sendall(b"\n")
                self.heard = time.monotonic()
            self.ctl.settimeout(min(left, 2.0))
            try:
                chunk = self.ctl.recv(65536)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise RuntimeError("the guest's shell closed its port")
            self.buf += chunk
            self.heard = time.monotonic()

    def sh(self, command, timeout=30):
        """Runs one command line in the guest as root: (exit status, output)."""
        self.serial += 1
        tag = str(self.serial)
        self.ctl.sendall(f"{command} 2>&1; echo \"@@$?:{tag}@@\"\n".encode())
        m = self._read_until(re.compile(rb"@@(\d+):" + tag.encode() + rb"@@\r?\n"), timeout)
        if not m:
            raise RuntimeError(f"the guest did not finish `{command}` within {timeout} s")
        out = self.buf[:m.start()].decode(errors="replace").replace("\r", "")
        self.buf = self.buf[m.end():]
        return int(m.group(1)), out

    def check(self, command, timeout=30):
        rc, out = self.sh(command, timeout)
        if rc:
            raise RuntimeError(f"guest: `{command}` ended with {rc}: {out}")
        return out

    def mem_available_kb(self):
        return int(self.check("grep MemAvailable /proc/meminfo").split()[1])

    def host_cpu(self):
        """The emulator's threads on the host so far: (seconds run, seconds
        spent runnable waiting for a host CPU), from the host's schedstat."""
        run = wait = 0
        task = f"/proc/{self.proc.pid}/task"
        for tid in os.listdir(task):
            try:
                with open(f"{task}/{tid}/schedstat") as f:
                    fields = f.read().split()
            except OSError:
                continue  # a thread that ended meanwhile
            run, wait = run + int(fields[0]), wait + int(fields[1])
        return run / 1e9, wait / 1e9

    def rx_frames(self):
        """The guest's eth0: (frames received, frames dropped) so far."""
        fields = self.check("grep eth0: /proc/net/dev").split(":", 1)[1].split()
        return int(fields[1]), int(fields[3])

    def console(self):
        try:
            with open(self.console_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def server_pid(self):
        rc, out = self.sh("pidof zandrel")
        return int(out.split()[0]) if rc == 0 and out.strip() else None

    # -- the guest's network -----------------------------------------------
    def wait_http(self, limit=30.0):
        end = time.monotonic() + limit
        while True:
            try:
                socket.create_connection((GUEST_IP, PORT), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > end:
                    raise RuntimeError("the server does not answer; console:\n" + self.console()[-3000:])
                time.sleep(0.1)

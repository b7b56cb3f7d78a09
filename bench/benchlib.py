"""What the benchmarks share: free ports, the server process's CPU time and
peak memory, one run of zandrel-load or of iperf3 (optionally inside a
network namespace: prefix = ["ip", "netns", "exec", NS]), and the medians,
ratios and spreads of the tables."""
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=5.0, host="127.0.0.1", prefix=()):
    """Waits until something listens on host:port (seen from the namespace
    that prefix, e.g. ip netns exec NS, runs in)."""
    end = time.time() + limit
    probe = [*prefix, sys.executable, "-c",
             f"import socket; socket.create_connection(('{host}', {port}), timeout=0.2).close()"]
    while time.time() < end:
        try:
            if prefix:
                subprocess.run(probe, check=True, capture_output=True)
            else:
                socket.create_connection((host, port), timeout=0.2).close()
            return
        except (OSError, subprocess.CalledProcessError):
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def measured(pid, run):
    """Runs run() and returns its (down_bytes_per_s, up_bytes_per_s, moved_bytes)
    with the server's CPU-seconds per GB and peak RSS."""
    reset_peak(pid)
    before = cpu_seconds(pid)
    down, up, moved = run()
    cpu = cpu_seconds(pid) - before
    return {"down": down, "up": up, "cpu_per_gb": cpu / (moved / 1e9) if moved else float("nan"),
            "rss": peak_rss_mib(pid)}


def run_zandrel(load, port, streams, direction, seconds, host="127.0.0.1", prefix=(), extra=()):
    out = subprocess.run([*prefix, load, "--url", f"http://{host}:{port}", "--threads", str(streams),
                          "--dir", direction, "--seconds", str(seconds), "--json", *extra],
                         capture_output=True, text=True, timeout=seconds + 60)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
    r = json.loads(out.stdout)
    server = r["server"]
    # The session's own averages: what the server wrote and read from its
    # start to its stop.
    down = server["average_download_mbps"] * 1e6 / 8
    up = server["average_upload_mbps"] * 1e6 / 8
    return down, up, server["download_bytes"] + server["upload_bytes"]


def parse_variants(specs, tool):
    """--variant LABEL:VAR=VALUE texts as (label, "VAR=VALUE") pairs. The
    assignment may go into a shell command line (the router's guest), so VAR
    is a variable name and VALUE plain word characters, dots and dashes."""
    variants = []
    for spec in specs:
        label, sep, assignment = spec.partition(":")
        if not sep or not label or not re.fullmatch(r"[A-Z_][A-Z0-9_]*=[A-Za-z0-9_.-]*", assignment):
            raise SystemExit(f"{tool}: --variant {spec!r}: want LABEL:VAR=VALUE")
        variants.append((label, assignment))
    return variants


IPERF3_BEST = ["-l", "1M"]


def run_iperf3(port, streams, direction, seconds, extra=(), host="127.0.0.1", prefix=(), buffers=IPERF3_BEST):
    """buffers: iperf3's buffer option (IPERF3_BEST), or () for its defaults."""
    args = [*prefix, "iperf3", "-c", host, "-p", str(port), "-P", str(streams), "-t", str(seconds), "-J",
            *buffers, *extra]
    if direction == "dl":
        args.append("-R")
    elif direction == "both":
        args.append("--bidir")
    out = subprocess.run(args, capture_output=True, text=True, timeout=seconds + 60)
    r = json.loads(out.stdout)
    if "error" in r:
        raise SystemExit("iperf3: " + r["error"])
    end = r["end"]
    recv = end["sum_received"]
    if direction == "both":
        rev = end["sum_received_bidir_reverse"]
        up, down = recv["bytes"] / recv["seconds"], rev["bytes"] / rev["seconds"]
        moved = recv["bytes"] + rev["bytes"]
    elif direction == "dl":
        down, up, moved = recv["bytes"] / recv["seconds"], 0.0, recv["bytes"]
    else:
        down, up, moved = 0.0, recv["bytes"] / recv["seconds"], recv["bytes"]
    return down, up, moved


def gbps(bytes_per_s):
    return bytes_per_s * 8 / 1e9


def ratio(a, b):
    return f"{a / b:.2f}" if b > 0 and a > 0 else "-"


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def spread(runs):
    totals = [r["down"] + r["up"] for r in runs]
    return max(totals) / min(totals) - 1 if min(totals) > 0 else float("nan")


class CpuLimit:
    """A cgroup whose quota is a share of one core: v1's cpu controller or
    v2's cpu.max, whichever this machine lets us write. name must be unique
    to the run (put the pid in it); the cgroup is removed on exit."""

    def __init__(self, name, who="bench"):
        if os.path.isdir("/sys/fs/cgroup/cpu") and os.access("/sys/fs/cgroup/cpu", os.W_OK):
            self.path, self.v2 = f"/sys/fs/cgroup/cpu/{name}", False
        elif os.path.exists("/sys/fs/cgroup/cgroup.controllers") and os.access("/sys/fs/cgroup", os.W_OK):
            self.path, self.v2 = f"/sys/fs/cgroup/{name}", True
        else:
            raise SystemExit(f"{who}: skipped: no writable cgroup cpu controller (v1 cpu or v2 cpu.max)")

    def __enter__(self):
        os.mkdir(self.path)
        return self

    def set_percent(self, percent):
        """percent of one core; None lifts the limit."""
        quota = int(percent * 1000) if percent else -1  # of a 100 ms period
        if self.v2:
            self._write("cpu.max", f"{quota if quota > 0 else 'max'} 100000")
        else:
            self._write("cpu.cfs_period_us", "100000")
            self._write("cpu.cfs_quota_us", str(quota))

    def add(self, pid):
        self._write("cgroup.procs", str(pid))

    def _write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(value)

    def __exit__(self, *exc):
        # The processes put in it are gone by now; one left inside would keep it.
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)

"""What the Python benchmarks share: free ports, starting and stopping the
servers, the server process's CPU time and peak memory (or a whole CPU's busy
time), one run of zandrel-load or of iperf3 (optionally inside a network
namespace: prefix = ["ip", "netns", "exec", NS]), two namespaces joined by
veth, a CPU-limited cgroup, the line that says when, on which build and on
what machine a run was made, and the medians, percentiles, ratios and spreads
of the tables."""
import datetime
import json
import os
import platform
import re
import socket
import statistics
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sh(*args, check=True):
    """Runs a command, its output captured; raises on failure when check."""
    return subprocess.run(args, check=check, capture_output=True, text=True)


def loadavg():
    """The 1-, 5- and 15-minute load averages, as uptime prints them."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine_line(build=None):
    """"2027-01-03 12:50 UTC, build 78fe769 (build), 15 CPUs, Linux 6.1.0,
    load average 2.57 1.17 1.69": the first line of every run. The commit is
    the checkout's, "+changes" when the tree differs from it; build is the
    build directory measured."""
    try:
        head = sh("git", "-C", REPO, "rev-parse", "--short", "HEAD").stdout.strip()
        dirty = sh("git", "-C", REPO, "status", "--porcelain", "--untracked-files=no").stdout.strip()
        commit = head + ("+changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    where = f" ({os.path.relpath(os.path.abspath(build), REPO)})" if build else ""
    return (f"{when}, build {commit}{where}, {os.cpu_count()} CPUs, {platform.system()} {platform.release()}, "
            f"load average {loadavg()}")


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


def start(argv, port, host="127.0.0.1", prefix=(), probe_prefix=()):
    """Starts argv (behind prefix, e.g. ip netns exec NS taskset -c 0, which
    exec it: the pid is the program's) and returns its Popen once something
    listens on host:port, seen from probe_prefix's namespace."""
    proc = subprocess.Popen([*prefix, *argv], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port, host=host, prefix=probe_prefix)
    except BaseException:
        stop(proc)
        raise
    return proc


def start_zandrel(binary, port, host="127.0.0.1", prefix=(), probe_prefix=(), variables=()):
    """The server on port (APP_PORT_WEB), with extra VAR=VALUE variables."""
    return start(["env", f"APP_PORT_WEB={port}", *variables, binary], port, host, prefix, probe_prefix)


def start_iperf3(port, host="127.0.0.1", prefix=(), probe_prefix=()):
    return start(["iperf3", "-s", "-p", str(port)], port, host, prefix, probe_prefix)


def stop(proc, grace=0.0):
    """Ends a started server: SIGTERM and up to grace seconds to leave, then
    SIGKILL; waits until it is gone."""
    if proc.poll() is not None:
        return
    if grace:
        proc.terminate()
        try:
            proc.wait(timeout=grace)
            return
        except subprocess.TimeoutExpired:
            pass
    proc.kill()
    proc.wait()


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


def cpu_times(cpu=0):
    """One CPU's busy seconds since boot (user, nice, system, irq, softirq and
    steal of its /proc/stat line), and of those its irq and softirq seconds."""
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith(f"cpu{cpu} "):
                v = [int(x) for x in line.split()[1:]]
                # user nice system idle iowait irq softirq steal
                return (v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / TICK, (v[5] + v[6]) / TICK
    raise SystemExit(f"no cpu{cpu} line in /proc/stat")


def measured_cpu(pid, run, cpu=0):
    """run()'s (down, up) with the CPU's whole busy seconds per GB moved
    ("cpu_per_gb": what a host whose server runs on that CPU spends, the
    kernel's share included), and the server process's own CPU seconds plus
    the CPU's interrupt work per GB ("own_per_gb": less touched by whatever
    else runs on that CPU)."""
    busy0, irq0 = cpu_times(cpu)
    own0 = cpu_seconds(pid)
    down, up, moved = run()
    busy1, irq1 = cpu_times(cpu)
    own = cpu_seconds(pid) - own0 + irq1 - irq0
    gb = moved / 1e9
    return {"down": down, "up": up, "cpu_per_gb": (busy1 - busy0) / gb if gb else float("nan"),
            "own_per_gb": own / gb if gb else float("nan")}


def run_zandrel(load, port, streams, direction, seconds, host="127.0.0.1", prefix=(), extra=(), slack=60):
    """One run of zandrel-load; (down, up) in bytes per second and the bytes
    moved, as the server counted them. Raises ValueError when the client
    brought back no server figures (its standard error says why); slack is
    how many seconds past --seconds it may take before it counts as hung."""
    out = subprocess.run([*prefix, load, "--url", f"http://{host}:{port}", "--threads", str(streams),
                          "--dir", direction, "--seconds", str(seconds), "--json", *extra],
                         capture_output=True, text=True, timeout=seconds + slack)
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
    try:
        r = json.loads(out.stdout)
    except ValueError:
        raise ValueError(f"no figures; zandrel-load said: {out.stderr.strip()[-300:]}") from None
    server = r["server"]
    if server is None:
        raise ValueError(f"no server figures; zandrel-load said: {out.stderr.strip()[-300:]}")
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


def median(runs, key=None):
    """The median of each run's figure key, or of the values themselves
    without a key (the mean of the middle two of an even count)."""
    return statistics.median(runs if key is None else (r[key] for r in runs))


def percentile(sorted_values, p):
    """The p-th percentile (nearest rank) of values sorted ascending; NaN
    for none."""
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, round(p / 100 * (len(sorted_values) - 1))))
    return sorted_values[i]


def spread(runs):
    totals = [r["down"] + r["up"] for r in runs]
    return max(totals) / min(totals) - 1 if min(totals) > 0 else float("nan")


class VethPair:
    """Two network namespaces joined by veth (v0 in the server's, v1 in the
    client's), named tag + "S" and tag + "C" (put the pid in tag), made on
    entry and deleted on exit. rps: each side's receive processing steered to
    a CPU mask of its own, e.g. ("1", "2") for CPU 0 and CPU 1. in_server and
    in_client are the prefixes that run a command in either."""

    def __init__(self, tag, server_ip, client_ip, rps=None):
        self.server_ns, self.client_ns = f"{tag}S", f"{tag}C"
        self.server_ip, self.client_ip, self.rps = server_ip, client_ip, rps
        self.in_server = ["ip", "netns", "exec", self.server_ns]
        self.in_client = ["ip", "netns", "exec", self.client_ns]

    def ends(self):
        return ((self.server_ns, "v0", self.server_ip), (self.client_ns, "v1", self.client_ip))

    def __enter__(self):
        sh("ip", "netns", "add", self.server_ns)
        try:
            sh("ip", "netns", "add", self.client_ns)
            sh("ip", "-n", self.server_ns, "link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns",
               self.client_ns)
            for n, (ns, dev, ip) in enumerate(self.ends()):
                sh("ip", "-n", ns, "addr", "add", f"{ip}/24", "dev", dev)
                sh("ip", "-n", ns, "link", "set", dev, "up")
                sh("ip", "-n", ns, "link", "set", "lo", "up")
                if self.rps:
                    sh("ip", "netns", "exec", ns, "sh", "-c",
                       f"echo {self.rps[n]} > /sys/class/net/{dev}/queues/rx-0/rps_cpus")
        except BaseException:
            self.__exit__()
            raise
        return self

    def shape(self, rate):
        """Both ends through tbf at rate (tc's form: 1gbit), or unshaped for "none"."""
        for ns, dev, _ in self.ends():
            sh("ip", "netns", "exec", ns, "tc", "qdisc", "del", "dev", dev, "root", check=False)
            if rate != "none":
                sh("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", rate,
                   "burst", "256kb", "latency", "20ms")

    def __exit__(self, *exc):
        sh("ip", "netns", "del", self.server_ns, check=False)
        sh("ip", "netns", "del", self.client_ns, check=False)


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

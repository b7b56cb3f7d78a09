#!/usr/bin/env python3
"""Benchmark, not a test: the release server on the emulated MIPS router
(scripts/router/routerlib.py) beside Debian's mipsel iperf3 in the same
initramfs, both driven from the host through the router's NIC, alternating
tool by tool, medians of --reps runs. Run through bench/router, which makes
the network namespace and the guest.

The client copies what it reads where it can: iperf3's client always does;
zandrel-load gets `--read copy` when its --help lists it, else it runs as it
is (download payload dropped in the kernel with MSG_TRUNC) and the table says
so. A run that fails or times out (iperf3 --bidir with many streams can hang
on the guest) is counted as failed and left out of the medians.

--variant LABEL:VAR=VALUE (repeatable) starts the same server once more in
the guest with a variable set (ZANDREL_DOWNLOAD_PATH=write, say), on a port
of its own, as one more tool in the alternation. --stream-nice LABEL:N
(repeatable) is one more tool too: the same server, its stream threads
reniced to N in the guest for that tool's runs and back after each.

Emulated time: the guest's CPU is the host's, translated, so a rate means
something only beside the other tool's on the same router. Every run also
reads the guest's /proc/stat before and after through its serial shell: the
guest's busy time (user+nice+system+irq+softirq, in the guest's CLK_TCK) per
GB moved, the figure the table prints beside the rates. With one-way rows in
the table, each full-duplex row is also weighted by direction (a GB up
counted as the one-way costs' ratio of a GB down). With --icount OPTIONS the
emulator counts instructions (qemu -icount OPTIONS, e.g. shift=2,sleep=off):
the guest's clock then follows the instructions it ran, not the host's, so
its CPU seconds per GB would count work whatever the host's load (on the
Malta guest it does not: see bench/README.md). --boots N boots each guest N
times, --reps runs in each; --log FILE keeps every run as one JSON line with
the guest's readings (network softirqs, the NIC's drops, softnet_stat, TCP's
counters, the run time and run-queue wait of every thread of the servers and
of ksoftirqd), the emulator's run and wait time on the host, the bytes of
each of the client's streams, and the server's per-second series.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.request

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "scripts", "router"))
import routerlib  # noqa: E402
import benchlib  # noqa: E402
from benchlib import loadavg, machine_line, median, parse_variants, ratio, run_iperf3, spread  # noqa: E402
from routerlib import GUEST_IP, PORT  # noqa: E402

IPERF_PORT = 5201

# One reading of the guest, run through its serial shell (it is in the
# initramfs as /etc/readings). Scheduler figures: every thread of the
# servers and of the kernel's packet thread, "run_ns wait_ns timeslices"
# from schedstat and the nice value (field 19 of stat).
READINGS = r"""#!/bin/sh
echo "stat $(head -n 1 /proc/stat)"
grep -E 'NET_RX|NET_TX' /proc/softirqs | sed 's/^ */softirq /'
for f in rx_packets rx_dropped rx_missed_errors rx_fifo_errors tx_packets tx_dropped; do
  echo "nic $f $(cat /sys/class/net/eth0/statistics/$f)"
done
while read -r line; do echo "softnet $line"; done </proc/net/softnet_stat
grep '^Tcp:' /proc/net/snmp | sed 's/^/snmp /'
grep '^TcpExt:' /proc/net/netstat | sed 's/^/netstat /'
for d in /proc/[0-9]*; do
  read -r comm <$d/comm 2>/dev/null || continue
  case $comm in zandrel|iperf3|ksoftirqd/*) ;; *) continue ;; esac
  for t in $d/task/*; do
    echo "task ${d#/proc/} ${t##*/} $comm $(cat $t/schedstat) $(cut -d' ' -f19 $t/stat)"
  done
done
"""


def copy_option(load):
    text = subprocess.run([load, "--help"], capture_output=True, text=True).stdout
    return ["--read", "copy"] if re.search(r"--read\b[^\n]*copy", text) else []


def guest_clk_tck(router):
    """The guest's CLK_TCK, the unit of its /proc/stat: AT_CLKTCK (17) of a
    guest program's auxiliary vector."""
    words = [int(x) for x in router.check("od -An -tu4 -v /proc/self/auxv").split()]
    pairs = dict(zip(words[::2], words[1::2]))
    return pairs.get(17) or 100


def parse_readings(text):
    """The output of READINGS as a dict of counters."""
    r = {"softirq": {}, "nic": {}, "softnet": [0, 0, 0], "tcp": {}, "tcpext": {}, "tasks": {}}
    snmp, netstat = [], []
    for line in text.splitlines():
        kind, _, rest = line.partition(" ")
        f = rest.split()
        if kind == "stat" and f and f[0] == "cpu":
            r["stat"] = [int(x) for x in f[1:]]
        elif kind == "softirq" and f:
            r["softirq"][f[0].rstrip(":")] = sum(int(x) for x in f[1:])
        elif kind == "nic" and len(f) == 2:
            r["nic"][f[0]] = int(f[1])
        elif kind == "softnet" and len(f) >= 3:
            r["softnet"] = [a + int(b, 16) for a, b in zip(r["softnet"], f[:3])]  # processed dropped squeezed
        elif kind == "snmp":
            snmp.append(f[1:])
        elif kind == "netstat":
            netstat.append(f[1:])
        elif kind == "task" and len(f) == 7:
            pid, tid, comm, run, wait, slices, nice = f
            r["tasks"][tid] = {"pid": int(pid), "comm": comm, "run": int(run), "wait": int(wait),
                               "slices": int(slices), "nice": int(nice)}
    for pairs, key in ((snmp, "tcp"), (netstat, "tcpext")):
        if len(pairs) == 2:
            r[key] = {k: int(v) for k, v in zip(*pairs) if v.lstrip("-").isdigit()}
    return r


def reading(router):
    return parse_readings(router.check("sh /etc/readings", timeout=60))


def difference(before, after, tck):
    """What happened in the guest between two readings."""
    s0, s1 = before["stat"], after["stat"]
    d = [b - a for a, b in zip(s0, s1)]  # user nice system idle iowait irq softirq steal ...
    total = sum(d[:8]) or 1
    busy = d[0] + d[1] + d[2] + d[5] + d[6]
    tasks = {}
    for tid, t1 in after["tasks"].items():
        t0 = before["tasks"].get(tid, {"run": 0, "wait": 0, "slices": 0})
        tasks[tid] = {"pid": t1["pid"], "comm": t1["comm"], "nice": t1["nice"],
                      "run_s": (t1["run"] - t0["run"]) / 1e9, "wait_s": (t1["wait"] - t0["wait"]) / 1e9,
                      "slices": t1["slices"] - t0["slices"]}
    keys = ("RetransSegs", "InSegs", "OutSegs", "InErrs")
    return {
        "busy_s": busy / tck, "softirq_s": d[6] / tck, "irq_s": d[5] / tck, "idle_s": (d[3] + d[4]) / tck,
        "system_s": d[2] / tck, "user_s": (d[0] + d[1]) / tck, "busy_share": busy / total,
        "softirq_share": d[6] / total,
        "softirqs": {k: after["softirq"].get(k, 0) - before["softirq"].get(k, 0) for k in after["softirq"]},
        # pcnet32 reports its missed-frame count as the chip's 16-bit register.
        "nic": {k: (after["nic"][k] - before["nic"].get(k, 0)) % (65536 if k == "rx_missed_errors" else 1 << 64)
                for k in after["nic"]},
        "softnet": [b - a for a, b in zip(before["softnet"], after["softnet"])],
        "tcp": {k: after["tcp"].get(k, 0) - before["tcp"].get(k, 0) for k in keys},
        "tcpext": {k: v - before["tcpext"].get(k, 0) for k, v in after["tcpext"].items()
                   if v != before["tcpext"].get(k, 0)},
        "tasks": tasks,
    }


class StreamBytes:
    """The bytes of each of the client's TCP connections to the guest, read
    with ss in this namespace just before the run ends (the streams close at
    its end): [(peer port, bytes received, bytes acked)], those that moved
    at least 1 MB."""

    def __init__(self, at):
        self.result = []
        self.thread = threading.Thread(target=self._sample, args=(at,), daemon=True)
        self.thread.start()

    def _sample(self, at):
        time.sleep(at)
        out = subprocess.run(["ss", "-tinH", "dst", GUEST_IP], capture_output=True, text=True).stdout
        port = None
        for line in out.splitlines():
            m = re.search(r"\s" + re.escape(GUEST_IP) + r":(\d+)\s*$", line)
            if m:
                port = int(m.group(1))
                continue
            rx = re.search(r"bytes_received:(\d+)", line)
            tx = re.search(r"bytes_acked:(\d+)", line)
            got, sent = int(rx.group(1)) if rx else 0, int(tx.group(1)) if tx else 0
            if port is not None and got + sent >= 1e6:
                self.result.append((port, got, sent))
            port = None

    def get(self):
        self.thread.join(timeout=10)
        return self.result


def series():
    """The server's per-second bytes of its last session."""
    with urllib.request.urlopen(f"http://{GUEST_IP}:{PORT}/api/test/series", timeout=10) as f:
        s = json.load(f)
    return {"download_mbps": [round(b * 8 / 1e6) for b in s.get("download_bytes", [])],
            "upload_mbps": [round(b * 8 / 1e6) for b in s.get("upload_bytes", [])]}


def attempt(router, run, failures, *args, **kwargs):
    """One run's figures, or None (counted in failures) when it failed; the
    guest's last console lines go to standard error then."""
    try:
        return run(*args, **kwargs)
    except (subprocess.TimeoutExpired, ValueError, KeyError, TypeError, SystemExit, RuntimeError) as e:
        failures.append(type(e).__name__)
        tail = "\n    ".join(router.console().splitlines()[-15:])
        print(f"  failed run: {type(e).__name__}: {e}\n  guest console:\n    {tail}", file=sys.stderr, flush=True)
        return None


def run_zandrel(load, streams, direction, seconds, extra, port=PORT):
    down, up, moved = benchlib.run_zandrel(load, port, streams, direction, seconds, host=GUEST_IP,
                                           extra=["--idle-seconds", "0", *extra], slack=120)
    return {"down": down * 8 / 1e6, "up": up * 8 / 1e6, "moved": moved}


def run_reniced(router, tids, own, nice, *args):
    """run_zandrel(*args) with the stream threads `tids` at nice `nice`, then
    back at their own (`own`: tid -> nice)."""
    router.check(" ; ".join(f"renice {nice} -p {tid} >/dev/null" for tid in tids))
    try:
        return run_zandrel(*args)
    finally:
        router.check(" ; ".join(f"renice {own[tid]} -p {tid} >/dev/null" for tid in tids))


def run_iperf(streams, direction, seconds):
    down, up, moved = run_iperf3(IPERF_PORT, streams, direction, seconds, host=GUEST_IP)
    return {"down": down * 8 / 1e6, "up": up * 8 / 1e6, "moved": moved}


def measured(router, tck, seconds, run, *args, with_series=False):
    """run(*args) with the guest's readings around it: its figures, the
    guest's CPU seconds per GB moved, what else the guest did meanwhile,
    the client's per-stream bytes and the host's load."""
    before = reading(router)
    host0 = router.host_cpu()
    streams = StreamBytes(max(0.5, seconds - 0.7))
    t0 = time.monotonic()
    figures = run(*args)
    wall = time.monotonic() - t0
    host1 = router.host_cpu()
    guest = difference(before, reading(router), tck)
    # The emulator's threads on the host meanwhile: how long they ran, and
    # how long they were ready but waited for a host CPU.
    emulator = {"run_s": host1[0] - host0[0], "wait_s": host1[1] - host0[1]}
    figures.update(guest=guest, emulator=emulator, wall_s=wall, load=loadavg(), streams=streams.get(),
                   cpu_per_gb=guest["busy_s"] / (figures["moved"] / 1e9) if figures["moved"] else float("nan"))
    if with_series:
        try:
            figures["series"] = series()
        except (OSError, ValueError):
            pass
    return figures


def brief(tool, boot, rep, x):
    """One line for a run: rates, CPU per GB and what the guest did."""
    g = x["guest"]
    total = x["down"] + x["up"] or float("nan")
    threads = []
    for tid, t in sorted(g["tasks"].items(), key=lambda kv: -kv[1]["run_s"]):
        if t["run_s"] + t["wait_s"] >= 0.05:
            threads.append(f"{t['comm']}/{tid}(n{t['nice']}) run {t['run_s']:.2f} wait {t['wait_s']:.2f} "
                           f"slices {t['slices']}")
    down_streams = sorted(round(r / 1e6) for _, r, _ in x["streams"] if r > 1e6)
    up_streams = sorted(round(s / 1e6) for _, _, s in x["streams"] if s > 1e6)
    nic, sn = g["nic"], g["softnet"]
    return (f"  boot {boot} rep {rep} {tool}: {x['down']:.0f}/{x['up']:.0f} Mbit/s (total {total:.0f}, up "
            f"{x['up'] / total:.0%}), {x['cpu_per_gb']:.2f} CPU-s/GB; guest busy {g['busy_share']:.0%} softirq "
            f"{g['softirq_share']:.0%} (NET_RX {g['softirqs'].get('NET_RX', 0)} NET_TX "
            f"{g['softirqs'].get('NET_TX', 0)}); eth0 rx {nic.get('rx_packets', 0)} dropped "
            f"{nic.get('rx_dropped', 0)} missed {nic.get('rx_missed_errors', 0)}; softnet dropped {sn[1]} squeezed "
            f"{sn[2]}; retrans {g['tcp'].get('RetransSegs', 0)}; streams MB down {down_streams} up {up_streams}; "
            f"{'; '.join(threads)}; emulator on the host: ran {x['emulator']['run_s']:.1f} s, waited "
            f"{x['emulator']['wait_s']:.1f} s for a CPU; host load {x['load']}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--guest", required=True)
    p.add_argument("--server", required=True)
    p.add_argument("--load", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--nics", default="pcnet,virtio")
    p.add_argument("--streams", default="1,4,16")
    p.add_argument("--dirs", default="dl,ul,both")
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--boots", type=int, default=1, help="boots of each guest; --reps runs in each")
    p.add_argument("--icount", metavar="OPTIONS", help="qemu -icount OPTIONS (e.g. shift=2,sleep=off)")
    p.add_argument("--qemu-cpus", metavar="LIST",
                   help="host CPUs the emulator runs on (taskset -c LIST), kept free of everything else")
    p.add_argument("--client-cpus", metavar="LIST",
                   help="host CPUs the clients (zandrel-load, iperf3) and this script run on")
    p.add_argument("--log", metavar="FILE", help="every run with the guest's readings, one JSON line each")
    p.add_argument("--variant", action="append", default=[],
                   help="LABEL:VAR=VALUE: the server once more with VAR set, as tool LABEL")
    p.add_argument("--stream-nice", action="append", default=[], metavar="LABEL:N",
                   help="the same server as tool LABEL with its stream threads at nice N for its runs "
                        "(set with renice in the guest; no rebuild)")
    a = p.parse_args()
    if a.client_cpus:
        os.sched_setaffinity(0, cpu_list(a.client_cpus))
    renices = []
    for spec in a.stream_nice:
        label, _, value = spec.partition(":")
        if not label or not re.fullmatch(r"-?\d+", value):
            raise SystemExit(f"router: --stream-nice {spec!r}: want LABEL:N")
        renices.append((label, int(value)))
    # (label, port, VAR=VALUE)
    variants = [(label, PORT + 10 + n, assignment)
                for n, (label, assignment) in enumerate(parse_variants(a.variant, "router"))]
    variant_labels = {label for label, _, _ in variants}
    tools = ["zandrel"] + [label for label, _, _ in variants] + [label for label, _ in renices] + ["iperf3"]
    extra = copy_option(a.load)
    client = f"zandrel-load {' '.join(extra)}" if extra else "zandrel-load (download dropped with MSG_TRUNC, no copy option)"
    qemu_args = ["-icount", a.icount] if a.icount else []
    load_before = loadavg().split()
    print(machine_line(os.path.dirname(a.load)))
    print(f"client: {client}; iperf3 -l 1M (copies); {a.boots} boot(s) x {a.reps} runs of {a.seconds:g} s each, "
          f"alternating, medians; emulator: {'-icount ' + a.icount if a.icount else 'plain (no -icount)'}"
          f"{', on host CPUs ' + a.qemu_cpus if a.qemu_cpus else ''}"
          f"{', clients on host CPUs ' + a.client_cpus if a.client_cpus else ''}")
    print(f"host load average before: {' '.join(load_before)}", flush=True)
    script = os.path.join(a.work, "readings")
    os.makedirs(a.work, exist_ok=True)
    with open(script, "w") as f:
        f.write(READINGS)
    log = open(a.log, "a") if a.log else None
    rows = []
    combos = [(int(n), d) for n in a.streams.split(",") for d in a.dirs.split(",")]
    for nic in a.nics.split(","):
        runs = {(c, t): [] for c in combos for t in tools}
        failures = {(c, t): [] for c in combos for t in tools}
        loads = {c: [] for c in combos}
        for boot in range(1, a.boots + 1):
            r = routerlib.Router(a.guest, a.server, nic, a.work, iperf3=True, extra=[(script, "/etc/readings")],
                                 qemu_args=qemu_args, cpus=a.qemu_cpus)
            try:
                r.start(limit=600)
                r.check(f"iperf3 -s -D -p {IPERF_PORT}")
                for _, port, assignment in variants:
                    # A pid file of its own: without one, the daemon tool finds the
                    # running server and starts nothing.
                    r.check(f"{assignment} APP_PORT_WEB={port} start-stop-daemon -S -b -m -p /tmp/zandrel-{port}.pid "
                            f"-c zandrel:zandrel -x /usr/bin/zandrel")
                time.sleep(1)
                tck = guest_clk_tck(r)
                # The main server's stream threads: those below its own priority.
                main_pid = r.server_pid()
                tasks = reading(r)["tasks"]
                own_nice = {tid: t["nice"] for tid, t in tasks.items() if t["pid"] == main_pid and t["nice"] > 0}
                stream_tids = sorted(own_nice)
                in_a_row = 0
                print(f"  {nic} boot {boot}: guest up {r.check('cat /proc/uptime').split()[0]} s (booted in "
                      f"{r.boot_seconds:.1f} s), CLK_TCK {tck}, servers: {r.check('pidof zandrel').strip()}; "
                      f"host load {loadavg()}", file=sys.stderr, flush=True)
                for c in combos:
                    n, d = c
                    for rep in range(1, a.reps + 1):
                        loads[c].append(loadavg().split()[0])
                        order = [("zandrel", run_zandrel, (a.load, n, d, a.seconds, extra))]
                        order += [(label, run_zandrel, (a.load, n, d, a.seconds, extra, port))
                                  for label, port, _ in variants]
                        order += [(label, run_reniced, (r, stream_tids, own_nice, nice, a.load, n, d, a.seconds, extra))
                                  for label, nice in renices]
                        order.append(("iperf3", run_iperf, (n, d, a.seconds)))
                        for tool, fn, args in order:
                            if in_a_row >= 3:
                                raise RuntimeError("three runs in a row failed: the rest of this boot is left out")
                            x = attempt(r, measured, failures[(c, tool)], r, tck, a.seconds, fn, *args,
                                        with_series=(fn is not run_iperf and tool not in variant_labels))
                            runs[(c, tool)].append(x)
                            in_a_row = 0 if x else in_a_row + 1
                            if x:
                                print(brief(tool, boot, rep, x), flush=True)
                                if log:
                                    # The client's per-stream bytes as stream_bytes: "streams" is the count.
                                    line = {k: v for k, v in x.items() if k != "streams"}
                                    log.write(json.dumps({"nic": nic, "streams": n, "dir": d, "tool": tool,
                                                          "boot": boot, "rep": rep, "icount": a.icount, **line,
                                                          "stream_bytes": x["streams"]}) + "\n")
                                    log.flush()
                            time.sleep(1)
            except RuntimeError as e:
                print(f"  {nic} boot {boot} failed: {e}", file=sys.stderr, flush=True)
            finally:
                r.stop()
        nan = {"down": float("nan"), "up": float("nan"), "cpu_per_gb": float("nan")}
        for c in combos:
            i = [x for x in runs[(c, "iperf3")] if x] or [nan]
            for t in tools[:-1]:
                z = [x for x in runs[(c, t)] if x] or [nan]
                rows.append((nic, *c, t, z, i, len(failures[(c, t)]), len(failures[(c, "iperf3")]), loads[c]))
    load_after = loadavg().split()
    print()
    print("| NIC | streams | dir | server | zandrel down | zandrel up | zandrel split | zandrel CPU-s/GB "
          "| iperf3 down | iperf3 up | iperf3 split | iperf3 CPU-s/GB | ratio total | ratio CPU-s/GB "
          "| spread rate z / i | spread CPU-s/GB z / i | failed runs z / i | host load (1 min) at each rep |")
    print("|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---|---|")

    def split(down, up):  # the weaker direction's share of the total
        return f"{min(down, up) / (down + up):.0%}" if down + up > 0 else "-"

    def cpu_spread(runs):
        v = [x["cpu_per_gb"] for x in runs]
        return max(v) / min(v) - 1 if min(v) > 0 else float("nan")

    for nic, n, d, t, z, i, fz, fi, load in rows:
        zd, zu, zc = median(z, "down"), median(z, "up"), median(z, "cpu_per_gb")
        idn, iu, ic = median(i, "down"), median(i, "up"), median(i, "cpu_per_gb")
        both = d == "both"
        print(f"| {nic} | {n} | {d} | {t} | {zd:.0f} | {zu:.0f} | {split(zd, zu) if both else '-'} | {zc:.2f} "
              f"| {idn:.0f} | {iu:.0f} | {split(idn, iu) if both else '-'} | {ic:.2f} | {ratio(zd + zu, idn + iu)} "
              f"| {ratio(zc, ic)} | {spread(z):.0%} / {spread(i):.0%} | {cpu_spread(z):.0%} / {cpu_spread(i):.0%} "
              f"| {fz} / {fi} | {' '.join(load)} |")
    print(f"\nMbit/s and the guest's busy CPU-s per GB moved (both ways), medians; host load average before "
          f"{' '.join(load_before)}, after {' '.join(load_after)}")
    for line in weighted(rows):
        print(line)


def cpu_list(text):
    """taskset's CPU list ("13,14", "2-5") as a set of CPU numbers."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def weighted(rows):
    """A full-duplex total depends on its split where a GB costs the guest
    more one way than the other (pcnet: download, copied by the CPU). With
    one-way rows of the same NIC and stream count in the table, each
    full-duplex row's totals once more with a GB up counted as the one-way
    costs' ratio of a GB down (both tools' CPU-s per GB, pooled), and the
    ratio of those."""
    cost = {}
    for nic, n, d, t, z, i, *_ in rows:
        if d in ("dl", "ul"):
            cost.setdefault((nic, n, d), []).extend(x["cpu_per_gb"] for x in z + i if x["cpu_per_gb"] > 0)
    lines = []
    for nic, n, d, t, z, i, *_ in rows:
        dl, ul = cost.get((nic, n, "dl")), cost.get((nic, n, "ul"))
        if d != "both" or not dl or not ul:
            continue
        f = median(ul) / median(dl)

        def work(runs):
            return median([x["down"] + f * x["up"] for x in runs])
        lines.append(f"{nic}, {n} streams, {t}: a GB up counted as {f:.2f} of a GB down (one-way CPU-s per GB "
                     f"{median(dl):.2f} down, {median(ul):.2f} up): {work(z):.0f} against iperf3's {work(i):.0f}, "
                     f"ratio {ratio(work(z), work(i))}")
    return ["\nWeighted by direction:"] + lines if lines else []


if __name__ == "__main__":
    sys.exit(main())

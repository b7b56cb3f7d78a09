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
of its own, as one more tool in the alternation.

Emulated time: the guest's CPU is the host's, translated, so only the ratio
of the two tools on the same router means anything.
"""
import argparse
import os
import re
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "scripts", "router"))
import routerlib  # noqa: E402
import benchlib  # noqa: E402
from benchlib import loadavg, machine_line, median, parse_variants, ratio, run_iperf3, spread  # noqa: E402
from routerlib import GUEST_IP, PORT  # noqa: E402

IPERF_PORT = 5201


def copy_option(load):
    text = subprocess.run([load, "--help"], capture_output=True, text=True).stdout
    return ["--read", "copy"] if re.search(r"--read\b[^\n]*copy", text) else []


def attempt(router, run, failures, *args):
    """One run's figures, or None (counted in failures) when it failed; the
    guest's last console lines go to standard error then."""
    try:
        return run(*args)
    except (subprocess.TimeoutExpired, ValueError, KeyError, TypeError, SystemExit) as e:
        failures.append(type(e).__name__)
        tail = "\n    ".join(router.console().splitlines()[-15:])
        print(f"  failed run: {type(e).__name__}: {e}\n  guest console:\n    {tail}", file=sys.stderr, flush=True)
        return None


def run_zandrel(load, streams, direction, seconds, extra, port=PORT):
    down, up, _ = benchlib.run_zandrel(load, port, streams, direction, seconds, host=GUEST_IP,
                                       extra=["--idle-seconds", "0", *extra], slack=120)
    return {"down": down * 8 / 1e6, "up": up * 8 / 1e6}


def run_iperf(streams, direction, seconds):
    down, up, _ = run_iperf3(IPERF_PORT, streams, direction, seconds, host=GUEST_IP)
    return {"down": down * 8 / 1e6, "up": up * 8 / 1e6}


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
    p.add_argument("--variant", action="append", default=[],
                   help="LABEL:VAR=VALUE: the server once more with VAR set, as tool LABEL")
    a = p.parse_args()
    # (label, port, VAR=VALUE)
    variants = [(label, PORT + 10 + n, assignment)
                for n, (label, assignment) in enumerate(parse_variants(a.variant, "router"))]
    tools = ["zandrel"] + [label for label, _, _ in variants] + ["iperf3"]
    extra = copy_option(a.load)
    client = f"zandrel-load {' '.join(extra)}" if extra else "zandrel-load (download dropped with MSG_TRUNC, no copy option)"
    load_before = loadavg().split()
    print(machine_line(os.path.dirname(a.load)))
    print(f"client: {client}; iperf3 -l 1M (copies); {a.reps} runs of {a.seconds:g} s each, alternating, medians")
    print(f"host load average before: {' '.join(load_before)}")
    rows = []
    for nic in a.nics.split(","):
        r = routerlib.Router(a.guest, a.server, nic, a.work, iperf3=True)
        try:
            r.start(limit=600)
            r.check(f"iperf3 -s -D -p {IPERF_PORT}")
            for _, port, assignment in variants:
                # A pid file of its own: without one, the daemon tool finds the
                # running server and starts nothing.
                r.check(f"{assignment} APP_PORT_WEB={port} start-stop-daemon -S -b -m -p /tmp/zandrel-{port}.pid "
                        f"-c zandrel:zandrel -x /usr/bin/zandrel")
            time.sleep(1)
            print(f"  guest up {r.check('cat /proc/uptime').split()[0]} s, servers: "
                  f"{r.check('pidof zandrel').strip()}", file=sys.stderr, flush=True)
            for n in [int(x) for x in a.streams.split(",")]:
                for d in a.dirs.split(","):
                    runs = {t: [] for t in tools}
                    failures = {t: [] for t in tools}
                    for _ in range(a.reps):
                        runs["zandrel"].append(attempt(r, run_zandrel, failures["zandrel"], a.load, n, d, a.seconds, extra))
                        time.sleep(1)
                        for label, port, _ in variants:
                            runs[label].append(attempt(r, run_zandrel, failures[label], a.load, n, d, a.seconds, extra,
                                                       port))
                            time.sleep(1)
                        runs["iperf3"].append(attempt(r, run_iperf, failures["iperf3"], n, d, a.seconds))
                        time.sleep(1)
                    i = [x for x in runs["iperf3"] if x] or [{"down": float("nan"), "up": float("nan")}]
                    for t in tools[:-1]:
                        z = [x for x in runs[t] if x] or [{"down": float("nan"), "up": float("nan")}]
                        row = (nic, n, d, t, median(z, "down"), median(z, "up"), median(i, "down"), median(i, "up"),
                               spread(z), spread(i), len(failures[t]), len(failures["iperf3"]))
                        rows.append(row)
                        print("  " + " ".join(str(round(x, 2)) if isinstance(x, float) else str(x) for x in row),
                              flush=True)
        finally:
            r.stop()
    load_after = loadavg().split()
    print()
    print("| NIC | streams | dir | server | zandrel down | zandrel up | iperf3 down | iperf3 up | ratio down "
          "| ratio up | split z / i | spread z / i | failed runs z / i |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")

    def split(down, up):  # the weaker direction's share of the total
        return f"{min(down, up) / (down + up):.0%}" if down + up > 0 else "-"

    for nic, n, d, t, zd, zu, idn, iu, sz, si, fz, fi in rows:
        sp = f"{split(zd, zu)} / {split(idn, iu)}" if d == "both" else "-"
        print(f"| {nic} | {n} | {d} | {t} | {zd:.0f} | {zu:.0f} | {idn:.0f} | {iu:.0f} | {ratio(zd, idn)} | {ratio(zu, iu)} "
              f"| {sp} | {sz:.0%} / {si:.0%} | {fz} / {fi} |")
    print(f"\nMbit/s, medians; host load average before {' '.join(load_before)}, after {' '.join(load_after)}")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Tests of the release server on an emulated MIPS router (scripts/routerlib.py),
driven from the host: runs inside a network namespace of its own (scripts/
test-router makes it) and boots one router per NIC kind.

For each NIC:
  smoke    the console's files as embedded, every endpoint and its refusals,
           /api/system (the guest's one core and its memory), /api/ping (the
           guest's interface and addresses), the server's user;
  duplex   a full-duplex run of the native zandrel-load, byte counts checked;
  64       64 full-duplex streams for 10 s: the server stays up (same pid),
           the status answers within 1 s throughout, the guest keeps 40 MB
           available, no OOM-killer line on the guest's console;
  restart  the server killed with SIGKILL while a test runs (from a console
           page in Chromium when node and playwright-core are there): init
           starts it again, it serves within 10 s and the page recovers;
  suite    with --suite DIR, the C++ test binaries named by --suite-tests run
           inside the guest (a mipsel cross build with tests).
"""
import argparse
from http.client import HTTPConnection
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "router"))
import routerlib  # noqa: E402
from routerlib import GUEST_IP, HOST_IP, PORT  # noqa: E402

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BASE = f"http://{GUEST_IP}:{PORT}"
MiB = 1 << 20
OOM = re.compile(r"Out of memory|oom-kill|invoked oom-killer|Killed process", re.I)

failures = []
times = {}


def check(cond, what):
    print(("ok    " if cond else "FAIL  ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def http(method, path, body=None, timeout=10):
    req = urllib.request.Request(BASE + path, data=body, method=method)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read()


def api(path, method="GET", timeout=10):
    status, ctype, body = http(method, path, b"" if method == "POST" else None, timeout)
    if status != 200:
        raise RuntimeError(f"{method} {path}: {status} {body[:200]!r}")
    return json.loads(body)


def load(binary, threads, seconds, extra=()):
    out = subprocess.run([binary, "--url", BASE, "--threads", str(threads), "--dir", "both",
                          "--seconds", str(seconds), "--json", *extra],
                         capture_output=True, text=True, timeout=seconds + 180)
    if out.returncode != 0:
        raise RuntimeError(f"zandrel-load ended with {out.returncode}: {out.stderr[-2000:]}")
    return json.loads(out.stdout)


def smoke(r):
    web = os.path.join(ROOT, "src", "web")
    types = {".html": "text/html", ".js": "javascript", ".css": "text/css", ".png": "image/png"}
    for folder, _, names in sorted(os.walk(web)):
        for name in sorted(names):
            rel = os.path.relpath(os.path.join(folder, name), web)
            ctype = types.get(os.path.splitext(name)[1])
            if ctype is None:
                continue
            path = "/" if rel == "index.html" else "/" + rel
            status, got_type, body = http("GET", path)
            with open(os.path.join(web, rel), "rb") as f:
                want = f.read()
            # The build writes its facts (version, limits) over each @ZANDREL_...@.
            parts = re.split(b"@ZANDREL_[A-Z_]+@", want)
            same = re.fullmatch(b"[^<>\n]+".join(re.escape(part) for part in parts), body) is not None
            check(status == 200 and ctype in got_type and same,
                  f"GET {path}: {status} {got_type}, {len(body)} B, the embedded {rel}")

    snap = api("/api/test/status")
    check(snap.get("state") == "idle", f"/api/test/status answers idle ({snap.get('state')})")

    meminfo = r.check("cat /proc/meminfo")
    total = int(re.search(r"MemTotal:\s+(\d+)", meminfo).group(1))
    avail = int(re.search(r"MemAvailable:\s+(\d+)", meminfo).group(1))
    sysres = api("/api/system")
    cores = [c["name"] for c in sysres.get("cpu_core_percent") or []]
    check(cores == ["cpu0"], f"/api/system: one core {cores}")
    check(sysres["mem_total_kb"] == total, f"/api/system: mem_total_kb {sysres['mem_total_kb']} is the guest's MemTotal {total}")
    check(abs(sysres["mem_available_kb"] - avail) < 8192,
          f"/api/system: mem_available_kb {sysres['mem_available_kb']} near the guest's MemAvailable {avail}")

    ping = api("/api/ping")
    # What the guest's driver reports (pcnet32 leaves operstate "unknown").
    carrier = r.check("cat /sys/class/net/eth0/carrier").strip()
    operstate = r.check("cat /sys/class/net/eth0/operstate").strip()
    # A guest built from source has no ethtool: its ring is the driver's own.
    rc, rings = r.sh("ethtool -g eth0")
    ring = re.search(r"Current hardware settings:\s+RX:\s+(\d+)", rings) if rc == 0 else None
    print(f"      the guest's eth0: carrier {carrier}, operstate {operstate}, receive ring {ring and ring.group(1)}")
    want = {"client_ip": HOST_IP, "interface_confidence": "local-address", "link_carrier": carrier,
            "link_operstate": operstate, "lower_interfaces": None, "server_interface": "eth0", "server_ip": GUEST_IP}
    check(ping == want, f"/api/ping: {ping}")

    for method, path, body, code in (("POST", "/api/test/start", b'{"threads":0}', 400),
                                     ("POST", "/api/test/start", b'{"threads":65}', 400),
                                     ("GET", "/api/test/start", None, 405),
                                     ("POST", "/api/test/stop?id=none", b"", 404),
                                     ("GET", "/api/test/stop?id=none", None, 405)):
        status, ctype, text = http(method, path, body)
        check(status == code and ctype.startswith("text/plain"), f"{method} {path} {body!r}: {status} ({text.strip()[:60]!r})")
    # One real session through start, stream-less status and stop.
    status, _, text = http("POST", "/api/test/start", b'{"threads":1}')
    session = json.loads(text) if status == 200 else {}
    check(status == 200 and session.get("id"), f"POST /api/test/start: {status}")
    if session.get("id"):
        stopped = api(f"/api/test/stop?id={session['id']}", "POST")
        check(stopped["state"] == "stopped", "POST /api/test/stop: stopped")

    pid = r.server_pid()
    ids = r.check(f"grep -E '^(Uid|Gid)' /proc/{pid}/status")
    check(re.search(r"Uid:\s+1000\s+1000\s+1000\s+1000", ids) and re.search(r"Gid:\s+1000\s+1000\s+1000\s+1000", ids),
          "the server runs as uid and gid 1000")


def duplex(r, zload):
    threads, seconds = 4, 5
    v = load(zload, threads, seconds)
    wmem = int(r.check("cat /proc/sys/net/ipv4/tcp_wmem").split()[2])
    up_l, up_s = v["local"]["upload_bytes"], v["server"]["upload_bytes"]
    dn_l, dn_s = v["local"]["download_bytes"], v["server"]["download_bytes"]
    slack = threads * (4 * MiB + wmem)
    check(up_l > 0 and up_l == up_s, f"full duplex {threads} streams: upload local {up_l} = server {up_s}")
    check(dn_l > 0 and abs(dn_l - dn_s) <= slack,
          f"full duplex {threads} streams: download local {dn_l}, server {dn_s} (within {slack})")
    print(f"      download {dn_l * 8 / seconds / 1e6:.0f} Mbit/s, upload {up_l * 8 / seconds / 1e6:.0f} Mbit/s")


def sixty_four(r, zload):
    pid = r.server_pid()
    console_before = len(r.console())
    frames_before = r.rx_frames()
    host_before = r.host_cpu()
    result, error = {}, []

    def run():
        try:
            result.update(load(zload, 64, 10))
        except Exception as e:  # reported below
            error.append(str(e))

    worst, misses, polls, peak_streams = [0.0], [], [0], [0]
    done = threading.Event()

    def poll():
        # As the console polls: one kept-alive connection, a new one after a failure.
        conn = None
        while not done.is_set():
            t0 = time.monotonic()
            try:
                if conn is None:
                    conn = HTTPConnection(GUEST_IP, PORT, timeout=1.0)
                conn.request("GET", "/api/test/status")
                resp = conn.getresponse()
                s = json.loads(resp.read())
                if resp.status != 200:
                    raise RuntimeError(f"status {resp.status}")
                peak_streams[0] = max(peak_streams[0], s.get("active_streams", 0))
            except Exception as e:
                misses.append(f"{type(e).__name__}: {e} after {time.monotonic() - t0:.2f} s")
                if conn is not None:
                    conn.close()
                conn = None
            took = time.monotonic() - t0
            worst[0] = max(worst[0], took)
            polls[0] += 1
            done.wait(max(0.0, 0.25 - took))

    client = threading.Thread(target=run)
    poller = threading.Thread(target=poll)
    client.start()
    poller.start()
    lowest = None
    while client.is_alive():
        kb = r.mem_available_kb()
        lowest = kb if lowest is None else min(lowest, kb)
        client.join(0.5)
    done.set()
    poller.join()
    # What the guest's NIC took and dropped (its receive ring full), for the log.
    got, dropped = (after - before for after, before in zip(r.rx_frames(), frames_before))
    print(f"      the guest's eth0 received {got} frames and dropped {dropped} meanwhile")
    # A busy host slows the emulated CPU while the clock the bound is read on runs on.
    ran, waited = (after - before for after, before in zip(r.host_cpu(), host_before))
    print(f"      the emulator's threads ran {ran:.1f} s and waited {waited:.1f} s for a host CPU meanwhile")
    check(not error, f"64 streams: zandrel-load finished {error[:1]}")
    if result:
        dn, up = result["server"]["download_bytes"], result["server"]["upload_bytes"]
        check(dn > 0 and up > 0, f"64 streams: bytes moved both ways (down {dn}, up {up})")
    check(peak_streams[0] == 64, f"64 streams: the status showed {peak_streams[0]} streams open at most")
    check(not misses and worst[0] < 1.0,
          f"64 streams: {polls[0]} status requests, slowest {worst[0] * 1000:.0f} ms, failed {len(misses)} {misses[:2]}")
    check(lowest is not None and lowest >= 40 * 1024, f"64 streams: guest MemAvailable at least {lowest} kB (>= 40960)")
    oom = [line for line in r.console()[console_before:].splitlines() if OOM.search(line)]
    check(not oom, f"64 streams: no OOM-killer line on the guest's console {oom[:2]}")
    check(r.server_pid() == pid, "64 streams: the same server process throughout")


def restart(r, zload, node):
    pid = r.server_pid()
    starts = r.console().count("zandrel-service: starting")
    page = None
    if node:
        page = subprocess.Popen([node, os.path.join(ROOT, "tests", "router", "restart.mjs"), BASE],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = page.stdout.readline().strip()
        if line != "RUNNING":
            rest = page.stdout.read()
            page.wait()
            check(False, f"restart: the page did not get its test running: {line} {rest}")
            return
    else:
        print("      restart: no node with playwright-core here: the page part is left out")
        http("POST", "/api/test/start", b'{"threads":2}')
    t0 = time.monotonic()
    r.check(f"kill -9 {pid}")
    back = None
    while time.monotonic() - t0 < 30:
        try:
            s = api("/api/test/status", timeout=1.0)
            new = r.server_pid()
            if new and new != pid:
                back = time.monotonic() - t0
                break
        except Exception:
            pass
        time.sleep(0.1)
    times["restart"] = back
    check(back is not None and back <= 10, f"restart: a new server serves {back if back is None else round(back, 1)} s after SIGKILL")
    if back is not None:
        check(s["state"] == "idle", f"restart: the new server is idle ({s['state']})")
    check(r.console().count("zandrel-service: starting") == starts + 1, "restart: init started the service once more")
    if page:
        page.stdin.write("killed\n")
        page.stdin.flush()
        out, _ = page.communicate(timeout=180)
        seen = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
        check(page.returncode == 0 and seen.get("ok"), f"restart: the page recovered: {seen}")


def suite(r, binaries):
    """The test binaries run inside the guest, one at a time, as root."""
    for b in binaries:
        name = os.path.basename(b)
        t0 = time.monotonic()
        rc, out = r.sh(f"cd /tmp && /opt/tests/{name} >/tmp/out.txt 2>&1; echo rc=$?; "
                       "grep -E '^\\[ *(PASSED|FAILED|SKIPPED) ' /tmp/out.txt | tail -n 30", timeout=900)
        print(out)
        check("rc=0" in out, f"suite in the guest: {name} ({time.monotonic() - t0:.0f} s)")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--guest", required=True, help="the guest's packages, extracted")
    p.add_argument("--server", required=True, help="the release server for the guest")
    p.add_argument("--load", required=True, help="the native zandrel-load")
    p.add_argument("--work", required=True)
    p.add_argument("--nics", default="pcnet,virtio")
    p.add_argument("--node", help="node with playwright-core for the page part of the restart")
    p.add_argument("--suite", nargs="*", default=[], help="mipsel test binaries to run in the guest")
    a = p.parse_args()
    # A time limit's SIGTERM still stops the emulator (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    # The test programs, and their data where they were built to find it.
    extra = [(b, "/opt/tests/" + os.path.basename(b)) for b in a.suite]
    for b in a.suite:
        data = os.path.join(ROOT, "tests", os.path.basename(b).removesuffix("_tests"), "data")
        if os.path.isdir(data):
            extra.append((data, data))
    for nic in a.nics.split(","):
        print(f"== {nic}", flush=True)
        t0 = time.monotonic()
        r = routerlib.Router(a.guest, a.server, nic, a.work, extra=extra)
        try:
            r.start(limit=600)
            print(f"      booted and serving in {r.boot_seconds:.0f} s", flush=True)
            for name, step in (("smoke", lambda: smoke(r)), ("duplex", lambda: duplex(r, a.load)),
                               ("64 streams", lambda: sixty_four(r, a.load)),
                               ("restart", lambda: restart(r, a.load, a.node)),
                               ("suite", lambda: suite(r, a.suite) if a.suite else None)):
                s0 = time.monotonic()
                try:
                    step()
                except Exception as e:
                    check(False, f"{name}: {type(e).__name__}: {e}")
                print(f"      {name}: {time.monotonic() - s0:.0f} s", flush=True)
        except Exception as e:
            check(False, f"{nic}: {type(e).__name__}: {e}")
        finally:
            if failures:
                print(f"-- the guest's console, last lines ({nic}):")
                print("\n".join(r.console().splitlines()[-40:]) if os.path.exists(r.console_path) else "(none)")
            r.stop()
        print(f"== {nic}: {time.monotonic() - t0:.0f} s", flush=True)
    print("router tests: " + ("all passed" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""The end-to-end check of one cross build (scripts/test-cross): its server,
run through the emulator on loopback, driven by the native zandrel-load in
full duplex, the byte counts of both ends compared, and the server's memory
measured idle and with 16 streams.

usage: python3 scripts/cross_e2e.py ARCH BUILD_DIR NATIVE_ZANDREL_LOAD
"""
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from benchlib import free_port, peak_rss_mib, reset_peak, wait_port  # noqa: E402

MiB = 1 << 20


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run_load(arch, load, port, threads, seconds):
    """One full-duplex run: zandrel-load's JSON, local and server counts."""
    out = subprocess.run([load, "--url", f"http://127.0.0.1:{port}", "--threads", str(threads),
                          "--dir", "both", "--seconds", str(seconds), "--json"],
                         capture_output=True, text=True, timeout=seconds + 120)
    if out.returncode != 0:
        raise SystemExit(f"{arch}: zandrel-load failed ({out.returncode}): {out.stderr}")
    return json.loads(out.stdout)


def guest_rss_kib(pid, binary):
    """The guest's own resident memory in an emulator process: qemu-user
    reserves one contiguous span (2 to 4 GiB) for a 32-bit guest, so the resident
    pages of the run of adjacent mappings that holds the guest's binary are
    the guest's (qemu's code, heap and translation cache lie outside it).
    None for a 64-bit guest, which has no such span."""
    maps = []
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                maps.append([lo, hi, head[5] if len(head) > 5 else "", 0])
            elif line.startswith("Rss:"):
                maps[-1][3] = int(line.split()[1])
    maps.sort()
    at = next((i for i, m in enumerate(maps) if m[2] == binary), None)
    if at is None:
        return None
    lo = hi = at
    while lo > 0 and maps[lo - 1][1] == maps[lo][0]:
        lo -= 1
    while hi + 1 < len(maps) and maps[hi][1] == maps[hi + 1][0]:
        hi += 1
    if maps[hi][1] - maps[lo][0] < (1 << 30):
        return None
    return sum(m[3] for m in maps[lo:hi + 1])


def check(arch, build, load):
    """True when the byte counts agree; prints the rates and the memory."""
    # A cross build's wrapper runs the server through the emulator.
    server = os.path.join(build, "emulated", "zandrel")
    emu = os.path.exists(server)
    if not emu:
        server = os.path.join(build, "zandrel")
    port = free_port()
    env = dict(os.environ, APP_PORT_WEB=str(port))
    proc = subprocess.Popen([server], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    ok = True
    try:
        try:
            wait_port(port, limit=120)  # an emulated start on a busy machine takes seconds
        except SystemExit:
            proc.kill()
            raise SystemExit(f"{arch}: the server did not start: {proc.stderr.read().decode()}")
        time.sleep(1)
        target = os.path.realpath(os.path.join(build, "zandrel"))
        idle = rss_kib(proc.pid)
        guest_idle = guest_rss_kib(proc.pid, target) if emu else None

        # Full duplex, a few seconds: upload counts agree exactly; download
        # within one message and one socket send buffer per stream (bytes under
        # way at the stop).
        threads = 4
        v = run_load(arch, load, port, threads, 4)
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            wmem = int(f.read().split()[2])
        up_l, up_s = v["local"]["upload_bytes"], v["server"]["upload_bytes"]
        dn_l, dn_s = v["local"]["download_bytes"], v["server"]["download_bytes"]
        slack = threads * (4 * MiB + wmem)
        if not (up_l > 0 and dn_l > 0 and up_l == up_s and abs(dn_l - dn_s) <= slack):
            ok = False
            print(f"{arch}: byte counts disagree: upload local {up_l} server {up_s}, "
                  f"download local {dn_l} server {dn_s} (allowed {slack})", file=sys.stderr)
        print(f"{arch}: e2e {threads} streams 4 s: upload {up_l / 4 * 8 / 1e6:.0f} Mbit/s (counts equal: "
              f"{up_l == up_s}), download {dn_l / 4 * 8 / 1e6:.0f} Mbit/s (local - server {dn_l - dn_s} B)")

        reset_peak(proc.pid)
        guest_peak = [0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                guest_peak[0] = max(guest_peak[0], guest_rss_kib(proc.pid, target) or 0)
                time.sleep(0.2)

        sampler = threading.Thread(target=sample)
        if emu:
            sampler.start()
        run_load(arch, load, port, 16, 4)
        done.set()
        if emu:
            sampler.join()
        peak = peak_rss_mib(proc.pid)
        text = (f"{arch}: server RSS MiB (VmRSS/VmHWM of the {'emulator ' if emu else ''}process): "
                f"idle {idle / 1024:.1f}, 16 streams peak {peak:.1f}")
        if guest_idle is not None:
            text += f"; the guest's own: idle {guest_idle / 1024:.1f}, 16 streams peak {guest_peak[0] / 1024:.1f}"
        print(text)
    finally:
        proc.kill()
        proc.wait()
    return ok


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    sys.exit(0 if check(*sys.argv[1:4]) else 1)

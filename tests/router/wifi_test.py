#!/usr/bin/env python3
"""A Wi-Fi client on the emulated router (scripts/router/wifi.sh), driven from
the host: runs inside a network namespace of its own (scripts/test-router
makes it, with ZANDREL_ROUTER_WIFI set) and boots one router on the pcnet NIC
whose initramfs adds two simulated radios (mac80211_hwsim), hostapd,
wpa_supplicant, iw and the mipsel zandrel-load.

  up       the first radio an access point in the LAN bridge br-lan (5 GHz
           channel 36, VHT 80 MHz; 2.4 GHz channel 6, HT 20 MHz where the
           first cannot start), WPA2-PSK; the second a station in the
           guest's namespace "sta" at 10.0.2.3, associated;
  duplex   the mipsel zandrel-load in "sta" against the server on the
           router's LAN address, full duplex, bounded: bytes both ways;
  link     with --netinfo (a mipsel netinfo_tests), readClientLink for the
           station's address on br-lan: the port is the access point's
           wlan0, kind "wifi", and its station facts are what `iw dev wlan0
           station dump` shows (signal, rates, MCS, streams, width) and the
           frequency `iw dev wlan0 info` shows, read between two readings
           of `iw` that agree; --fixtures DIR keeps the nl80211 replies it
           parsed there, with what `iw` showed, as tests/netinfo's fixtures.
"""
import argparse
import json
import os
import re
import signal
import sys
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "router"))
import routerlib  # noqa: E402
from routerlib import GUEST_IP, PORT  # noqa: E402

STA_IP = "10.0.2.3"
# The modules beside the NIC's: the bridge, the radios (cfg80211 and mac80211
# come with them) and the ciphers WPA2's CCMP asks the kernel's crypto for
# (no modprobe in the guest to load them on demand).
MODULES = ["bridge", "mac80211_hwsim", "ccm", "ctr", "cmac"]
PROGRAMS = [("usr/sbin/hostapd", "/usr/sbin/hostapd"), ("sbin/wpa_supplicant", "/usr/sbin/wpa_supplicant"),
            ("sbin/iw", "/usr/sbin/iw")]

failures = []


def check(cond, what):
    print(("ok    " if cond else "FAIL  ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def extras(guest, load, netinfo, work):
    """The rig's files for the initramfs, as (host path, guest path) pairs;
    the libraries come with routerlib's iperf3=True (every one extracted)."""
    out = [(os.path.join(guest, src), dst) for src, dst in PROGRAMS]
    out.append((os.path.join(ROOT, "scripts", "router", "wifi.sh"), "/etc/wifi.sh"))
    out.append((load, "/usr/bin/zandrel-load"))
    # wireless-regdb ships Debian's signed build beside upstream's; its
    # maintainer script links one as regulatory.db.
    for name in ("regulatory.db", "regulatory.db.p7s"):
        out.append((os.path.join(guest, "lib", "firmware", name + "-debian"), "/lib/firmware/" + name))
    names = []
    for name, rel in routerlib.load_order(guest, MODULES):
        out.append((os.path.join(routerlib.modules_dir(guest), rel), f"/lib/modules/{name}.ko"))
        names.append(name)
    listing = os.path.join(work, "wifi-modules")
    with open(listing, "w") as f:
        f.write("\n".join(names) + "\n")
    out.append((listing, "/etc/wifi-modules"))
    if netinfo:
        out.append((netinfo, "/opt/tests/netinfo_tests"))
        data = os.path.join(ROOT, "tests", "netinfo", "data")
        out.append((data, data))  # where the build told the tests to find it
    return out


# -- what iw prints --------------------------------------------------------
def parse_rate(text):
    """iw's "433.3 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 1" as the reader's fields."""
    rate = {"kbps": None, "standard": "legacy", "mcs": None, "nss": None, "width_mhz": 20}
    m = re.match(r"([\d.]+) MBit/s", text)
    if m:
        rate["kbps"] = round(float(m.group(1)) * 1000)
    for std in ("EHT", "HE", "VHT"):
        m = re.search(rf"\b{std}-MCS (\d+)", text)
        if m:
            rate["standard"], rate["mcs"] = std, int(m.group(1))
            n = re.search(rf"\b{std}-NSS (\d+)", text)
            rate["nss"] = int(n.group(1)) if n else None
            break
    else:
        m = re.search(r"(?<![\w-])MCS (\d+)", text)
        if m:
            mcs = int(m.group(1))
            rate.update(standard="HT", mcs=mcs, nss=mcs // 8 + 1 if mcs < 32 else None)
    m = re.search(r"\b(5|10|40|80|160|320)MHz", text)
    if m:
        rate["width_mhz"] = int(m.group(1))
    elif "80P80MHz" in text:
        rate["width_mhz"] = 160
    return rate


def parse_station_dump(text):
    """`iw dev DEV station dump`: the stations' facts by hardware address."""
    stations, cur = {}, None
    for line in text.splitlines():
        m = re.match(r"Station ([0-9a-f:]{17})", line)
        if m:
            cur = stations.setdefault(m.group(1), {"lines": []})
            continue
        if cur is None or ":" not in line:
            continue
        cur["lines"].append(line.strip())
        key, value = (s.strip() for s in line.split(":", 1))
        if key == "signal":
            cur["signal_dbm"] = int(value.split()[0])
        elif key == "signal avg":
            cur["signal_avg_dbm"] = int(value.split()[0])
        elif key == "tx bitrate":
            cur["tx"] = parse_rate(value)
        elif key == "rx bitrate":
            cur["rx"] = parse_rate(value)
        elif key == "expected throughput":
            cur["expected_throughput_mbps"] = float(value.removesuffix("Mbps"))
        elif key in ("tx retries", "tx failed"):
            cur[key.replace(" ", "_")] = int(value)
        elif key == "connected time":
            cur["connected_seconds"] = int(value.split()[0])
    return stations


def parse_info(text):
    """`iw dev DEV info`: (frequency MHz, width MHz) of its channel, or Nones."""
    m = re.search(r"channel \d+ \((\d+) MHz\), width: (\d+) MHz", text)
    return (int(m.group(1)), int(m.group(2))) if m else (None, None)


COMPARED = ("signal_dbm", "signal_avg_dbm", "tx", "rx")


def same_reading(a, b):
    return all(a.get(k) == b.get(k) for k in COMPARED)


# -- the steps -------------------------------------------------------------
def up(r, bands):
    """The rig up on the first of `bands` that starts: the band it runs on."""
    for band in bands:
        t0 = time.monotonic()
        rc, out = r.sh(f"sh /etc/wifi.sh up {band}", timeout=120)
        print("\n".join("      " + line for line in out.strip().splitlines()[-30:]))
        if rc == 0:
            print(f"      the rig came up on {band} GHz in {time.monotonic() - t0:.1f} s")
            for cmd in ("iw dev wlan0 info", "sh /etc/wifi.sh sta iw dev wlan1 info", "sh /etc/wifi.sh sta iw dev wlan1 link"):
                print(f"      {cmd}:\n" + "\n".join("        " + line.strip() for line in r.check(cmd).splitlines()))
            return band
        print(f"      note: the rig did not come up on {band} GHz (status {rc})", flush=True)
        r.sh("sh /etc/wifi.sh down", timeout=30)
    return None


def duplex(r):
    threads, seconds = 2, 5
    # In the background, with the rates the access point uses meanwhile.
    r.check(f"(sh /etc/wifi.sh sta /usr/bin/zandrel-load --url http://{GUEST_IP}:{PORT} --threads {threads} "
            f"--dir both --seconds {seconds} --json >/tmp/load.json 2>/tmp/load.err; echo $? >/tmp/load.rc) &")
    rates = []
    for _ in range(seconds):
        time.sleep(1)
        st = next(iter(parse_station_dump(r.check("iw dev wlan0 station dump")).values()), {})
        rates.append(" ".join(line for line in st.get("lines", []) if "bitrate" in line))
    print("      the access point's rates under load, one a second:")
    print("\n".join("        " + line.replace("\t", " ") for line in rates))
    end = time.monotonic() + 90
    while r.sh("test -f /tmp/load.rc")[0] and time.monotonic() < end:
        time.sleep(0.5)
    rc, out = r.sh('cat /tmp/load.json; test "$(cat /tmp/load.rc)" = 0')
    if not check(rc == 0, f"zandrel-load in the station's namespace ended with {rc}"):
        print(r.sh("cat /tmp/load.err")[1][-2000:])
        return
    v = json.loads(out[out.index("{"):])
    up_b, dn_b = v["server"]["upload_bytes"], v["server"]["download_bytes"]
    check(up_b > 0 and dn_b > 0 and v["local"]["upload_bytes"] == up_b,
          f"full duplex over Wi-Fi, {threads} streams {seconds} s: upload {up_b} B "
          f"({up_b * 8 / seconds / 1e6:.1f} Mbit/s), download {dn_b} B ({dn_b * 8 / seconds / 1e6:.1f} Mbit/s)")


def table(iw, got, freq):
    rows = [("signal (dBm)", iw.get("signal_dbm"), got.get("signal_dbm")),
            ("signal avg (dBm)", iw.get("signal_avg_dbm"), got.get("signal_avg_dbm"))]
    for d in ("tx", "rx"):
        a, b = iw.get(d) or {}, got.get(d) or {}
        for k in ("kbps", "standard", "mcs", "nss", "width_mhz"):
            rows.append((f"{d} {k}", a.get(k), b.get(k)))
    rows += [("expected throughput", iw.get("expected_throughput_mbps"), got.get("expected_throughput_kbps")),
             ("tx retries", iw.get("tx_retries"), got.get("tx_retries")),
             ("tx failed", iw.get("tx_failed"), got.get("tx_failed")),
             ("connected (s)", iw.get("connected_seconds"), got.get("connected_seconds")),
             ("frequency (MHz)", freq, got.get("frequency_mhz")),
             ("band", "", got.get("band"))]
    print(f"      {'':22} {'iw':>14} {'reader':>14}")
    for name, a, b in rows:
        print(f"      {name:22} {str(a):>14} {str(b):>14}")


def link(r, fixtures):
    # The guest's /sys shows the namespace it was mounted in: ask ip there.
    sta_mac = re.search(r"link/ether ([0-9a-f:]{17})", r.check("sh /etc/wifi.sh sta ip -o link show dev wlan1")).group(1)
    info = r.check("iw dev wlan0 info")
    freq, width = parse_info(info)
    for attempt in range(5):
        before = parse_station_dump(r.check("iw dev wlan0 station dump")).get(sta_mac, {})
        rc, out = r.sh("mkdir -p /tmp/cap && cd /tmp && ZANDREL_WIFI_CLIENT=" + STA_IP +
                       " ZANDREL_WIFI_INTERFACE=br-lan ZANDREL_WIFI_CAPTURE=/tmp/cap"
                       " /opt/tests/netinfo_tests --gtest_filter='WifiGuest.*'", timeout=60)
        after = parse_station_dump(r.check("iw dev wlan0 station dump")).get(sta_mac, {})
        if same_reading(before, after):
            break
        print(f"      iw's two readings differ (attempt {attempt + 1}): again")
    m = re.search(r"^wifi-link: (.*)$", out, re.M)
    if not check(rc == 0 and m, f"readClientLink in the guest (netinfo_tests WifiGuest, status {rc})"):
        print(out[-3000:])
        return
    got = json.loads(m.group(1))
    station = got.get("wifi") or {}
    check(got["mac"] == sta_mac and got["interface"] == "br-lan" and got["port"] == "wlan0" and got["port_kind"] == "wifi" and not got["reason"],
          f"the station {sta_mac} at {STA_IP}: found on {got['interface']}, port {got['port']} kind {got['port_kind']} "
          f"(speed {got['speed_mbps']}, duplex {got['duplex']!r}) {got['reason']!r}")
    table(before, station, freq)
    for k in COMPARED:
        check(station.get(k) == before.get(k), f"the reader's {k} is iw's: {station.get(k)} / {before.get(k)}")
    check(station.get("frequency_mhz") == freq, f"the reader's frequency is iw's: {station.get('frequency_mhz')} / {freq}")
    if station.get("tx"):
        check(station["tx"]["width_mhz"] <= (width or 20), f"the tx width {station['tx']['width_mhz']} fits the channel's {width}")
    if before.get("expected_throughput_mbps") is not None and station.get("expected_throughput_kbps") is not None:
        check(abs(station["expected_throughput_kbps"] / 1000 - before["expected_throughput_mbps"]) < 1,
              "the reader's expected throughput is iw's")
    if station.get("connected_seconds") is not None and before.get("connected_seconds") is not None:
        check(abs(station["connected_seconds"] - before["connected_seconds"]) <= 2,
              "the reader's connected time is iw's, within 2 s")
    if fixtures:
        keep(r, fixtures, out, sta_mac, before, info, freq)


# The lines of `iw dev wlan0 station dump` a fixture's test asserts.
SHOWN = ("signal", "signal avg", "tx bitrate", "rx bitrate", "tx retries", "tx failed", "connected time")


def keep(r, fixtures, out, sta_mac, iw_station, iw_info, freq):
    """The captured replies as tests/netinfo fixtures: hex text after
    comment lines saying where they came from and what iw showed."""
    band = "5ghz" if freq and freq > 4000 else "2ghz"
    ifindex = re.search(r"wifi-capture: ifindex (\d+)", out).group(1)
    shown = {
        "station": "`iw dev wlan0 station dump` just before:\n" + "\n".join(
            "#   " + line.replace("\t", " ") for line in iw_station["lines"] if line.split(":")[0] in SHOWN),
        "interface": "`iw dev wlan0 info`:\n" + "\n".join(
            "#   " + line.strip() for line in iw_info.splitlines() if line.strip()),
    }
    os.makedirs(fixtures, exist_ok=True)
    for name in ("station", "interface"):
        hexes = r.check(f"cat /tmp/cap/{name}.hex")
        path = os.path.join(fixtures, f"hwsim-{band}-{name}.hex")
        what = f"station {sta_mac} on ifindex {ifindex}" if name == "station" else f"ifindex {ifindex}"
        with open(path, "w") as f:
            f.write(f"# The reply to NL80211_CMD_GET_{name.upper()} for {what} (wlan0, a\n"
                    "# mac80211_hwsim access point), as readStation received it in the emulated\n"
                    "# router's Wi-Fi rig (tests/router/wifi_test.py), little-endian mipsel.\n"
                    f"# {shown[name]}\n")
            f.write(hexes.strip() + "\n")
        print(f"      kept {path}")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--guest", required=True, help="the guest's packages, extracted (with the Wi-Fi ones)")
    p.add_argument("--server", required=True, help="the release server for the guest")
    p.add_argument("--load", required=True, help="zandrel-load for the guest (dist/zandrel-load-linux-mipsel)")
    p.add_argument("--work", required=True)
    p.add_argument("--netinfo", help="a mipsel netinfo_tests: reads the station's link in the guest")
    p.add_argument("--band", default="5,2.4", help="the bands to try in order: 5 (channel 36, VHT 80 MHz), 2.4 (channel 6, HT 20 MHz)")
    p.add_argument("--fixtures", help="keep the captured nl80211 replies in this folder")
    a = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    missing = [src for src, _ in PROGRAMS if not os.path.exists(os.path.join(a.guest, src))]
    if missing or not os.path.exists(os.path.join(routerlib.modules_dir(a.guest), "kernel", "drivers", "net",
                                                  "wireless", "mac80211_hwsim.ko")):
        print(f"wifi: SKIPPED: the guest's packages lack {missing or 'mac80211_hwsim.ko'}")
        return 0
    t0 = time.monotonic()
    os.makedirs(a.work, exist_ok=True)
    r = routerlib.Router(a.guest, a.server, "pcnet", a.work, iperf3=True,
                         extra=extras(a.guest, a.load, a.netinfo, a.work))
    try:
        r.start(limit=300)
        print(f"      booted and serving in {r.boot_seconds:.0f} s", flush=True)
        band = up(r, a.band.split(","))
        if check(band is not None, f"the Wi-Fi rig came up (band {band} GHz)"):
            for name, step in (("duplex", lambda: duplex(r)),
                               ("link", lambda: link(r, a.fixtures) if a.netinfo else
                                print("      link: no --netinfo, the reader is not run"))):
                s0 = time.monotonic()
                try:
                    step()
                except Exception as e:
                    check(False, f"{name}: {type(e).__name__}: {e}")
                print(f"      {name}: {time.monotonic() - s0:.0f} s", flush=True)
            kb = r.mem_available_kb()
            check(kb >= 20 * 1024, f"the guest's MemAvailable with the rig up: {kb} kB (>= 20480)")
            r.sh("sh /etc/wifi.sh down", timeout=30)
    except Exception as e:
        check(False, f"wifi: {type(e).__name__}: {e}")
    finally:
        if failures:
            print("-- the guest's console, last lines:")
            print("\n".join(r.console().splitlines()[-40:]))
        r.stop()
    print(f"wifi tests: {time.monotonic() - t0:.0f} s, " + ("all passed" if not failures else f"{len(failures)} failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

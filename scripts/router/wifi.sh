#!/bin/sh
# The Wi-Fi rig inside the emulated router (busybox sh, as root; copied to
# /etc/wifi.sh by tests/router/wifi_test.py). Two simulated radios
# (mac80211_hwsim): the first, phy0/wlan0, is an access point run by hostapd
# in the LAN bridge br-lan beside eth0, which carries the router's address;
# the second, phy1/wlan1, is moved into the network namespace "sta" where
# wpa_supplicant associates it as a client of the access point, with an
# address of the LAN's subnet. Frames between the two radios pass through
# the hwsim driver, so the access point's side sees a real station: its
# signal, rates and counters as mac80211 keeps them.
#
# usage: wifi.sh up BAND     BAND: 5 (channel 36, VHT 80 MHz) or 2.4 (channel 6, HT 20 MHz)
#        wifi.sh sta CMD...  runs CMD in the station's namespace
#        wifi.sh down        ends both daemons, the namespace and the bridge
#
# Reads /etc/wifi-modules (the modules to load, in order) and writes its
# daemons' logs to /tmp/hostapd.log and /tmp/wpa.log.
set -eu

LAN_IP=${WIFI_LAN_IP:-10.0.2.2}
STA_IP=${WIFI_STA_IP:-10.0.2.3}
SSID=zandrel-rig
PSK=zandrel-rig-psk
NS=sta

say() { echo "wifi: $*"; }

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  n=$1
  shift
  while ! "$@" >/dev/null 2>&1; do
    n=$((n - 1))
    [ "$n" -gt 0 ] || return 1
    sleep 0.1
  done
}

in_sta() { nsenter --net=/run/netns/$NS "$@"; }

modules() {
  while read -r m; do
    [ -n "$m" ] || continue
    grep -q "^$m " /proc/modules && continue
    if [ "$m" = mac80211_hwsim ]; then
      insmod "/lib/modules/$m.ko" radios=2
    else
      insmod "/lib/modules/$m.ko"
    fi
  done </etc/wifi-modules
}

ap_config() {
  cat <<EOF
interface=wlan0
bridge=br-lan
driver=nl80211
ssid=$SSID
country_code=US
ieee80211d=1
wmm_enabled=1
ieee80211n=1
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_passphrase=$PSK
EOF
  case $1 in
    5) cat <<EOF
hw_mode=a
channel=36
ht_capab=[HT40+][SHORT-GI-20][SHORT-GI-40]
ieee80211ac=1
vht_oper_chwidth=1
vht_oper_centr_freq_seg0_idx=42
vht_capab=[SHORT-GI-80]
EOF
      ;;
    2.4) cat <<EOF
hw_mode=g
channel=6
ht_capab=[SHORT-GI-20]
EOF
      ;;
    *) echo "wifi.sh: unknown band '$1' (5 or 2.4)" >&2; return 2 ;;
  esac
}

sta_config() {
  cat <<EOF
network={
  ssid="$SSID"
  psk="$PSK"
  key_mgmt=WPA-PSK
  proto=RSN
  pairwise=CCMP
}
EOF
}

up() {
  band=$1
  modules
  wait_for 50 iw phy phy1 info
  # The LAN: a bridge over the NIC that takes over the router's address.
  if [ ! -d /sys/class/net/br-lan ]; then
    brctl addbr br-lan
    ip addr del "$LAN_IP/24" dev eth0
    brctl addif br-lan eth0
    ip addr add "$LAN_IP/24" dev br-lan
    ip link set br-lan up
  fi
  # The channels a country allows come from the regulatory database the
  # kernel loads (/lib/firmware/regulatory.db); the world's default marks
  # 5170-5250 MHz passive-scan only, where no access point may start.
  iw reg set US
  wait_for 50 sh -c 'iw reg get | grep -q "country US"'

  # The station's radio goes first: hostapd then has the first radio alone.
  mkdir -p /run/netns
  if [ ! -e /run/netns/$NS ]; then
    touch /run/netns/$NS
    unshare --net=/run/netns/$NS true
  fi
  iw phy phy1 set netns name $NS
  in_sta ip link set lo up

  ap_config "$band" >/tmp/hostapd.conf
  rm -f /tmp/hostapd.log
  hostapd -B -P /run/hostapd.pid -f /tmp/hostapd.log /tmp/hostapd.conf
  if ! wait_for 150 grep -q AP-ENABLED /tmp/hostapd.log; then
    say "the access point did not start; hostapd said:"
    cat /tmp/hostapd.log
    return 1
  fi

  sta_config >/tmp/wpa.conf
  rm -f /tmp/wpa.log
  in_sta ip link set wlan1 up
  in_sta wpa_supplicant -B -D nl80211 -i wlan1 -c /tmp/wpa.conf -P /run/wpa.pid -f /tmp/wpa.log
  if ! wait_for 300 grep -q CTRL-EVENT-CONNECTED /tmp/wpa.log; then
    say "the station did not associate; wpa_supplicant said:"
    cat /tmp/wpa.log
    say "hostapd said:"
    cat /tmp/hostapd.log
    return 1
  fi
  in_sta ip addr add "$STA_IP/24" dev wlan1
  if ! wait_for 100 in_sta ping -c 1 -W 1 "$LAN_IP"; then
    say "the station has no path to $LAN_IP"
    return 1
  fi
  # The simulated radios deliver every frame at any rate, yet rate control
  # left on its own stays at MCS 0 on 20 MHz here (its statistics hardly
  # move under emulation). Fixed rates give the station's record something
  # to tell apart: the access point sends VHT MCS 9 on 2 streams with the
  # short guard interval, the station MCS 7 on one; on 2.4 GHz HT MCS 15
  # (two streams) and 7 (one). WIFI_FIXED_RATES=0 leaves rate control be.
  if [ "${WIFI_FIXED_RATES:-1}" = 1 ]; then
    if [ "$band" = 5 ]; then
      iw dev wlan0 set bitrates vht-mcs-5 2:9 sgi-5
      in_sta iw dev wlan1 set bitrates vht-mcs-5 1:7
    else
      iw dev wlan0 set bitrates ht-mcs-2.4 15
      in_sta iw dev wlan1 set bitrates ht-mcs-2.4 7
    fi
  fi
  say "up: band $band, $(in_sta iw dev wlan1 link | head -n 1) as $STA_IP"
}

down() {
  for f in /run/wpa.pid /run/hostapd.pid; do
    if [ -f $f ]; then kill "$(cat $f)" 2>/dev/null || true; fi
    rm -f $f
  done
  sleep 0.5
  if [ -e /run/netns/$NS ]; then
    umount /run/netns/$NS 2>/dev/null || true
    rm -f /run/netns/$NS
  fi
  if [ -d /sys/class/net/br-lan ]; then
    ip link set br-lan down
    brctl delbr br-lan
    ip addr add "$LAN_IP/24" dev eth0 2>/dev/null || true
  fi
  say down
}

case ${1:-} in
  up) up "${2:-5}" ;;
  sta) shift; in_sta "$@" ;;
  down) down ;;
  *) echo "usage: wifi.sh up [5|2.4] | sta CMD... | down" >&2; exit 2 ;;
esac

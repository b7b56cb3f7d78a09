# What scripts/test-router and bench/router share; sourced from the repository's
# top directory after scripts/deps.sh.
#
# router_prepare ARCH [PKG...]: installs what the host needs, downloads the
# guest's Debian packages (the Malta kernel, busybox-static, ethtool, iperf3 and
# their libraries, for ARCH; never installed on the host) into a cache keyed by
# their versions, and builds the release server. For mips, which Debian 12
# has no packages for, scripts/router-kernel-mips builds the kernel and
# busybox from source instead (once; no ethtool, no iperf3). Sets ROUTER_GUEST (the
# packages extracted into one tree) and ROUTER_SERVER (the release binary).
#
# router_netns: creates the network namespace ROUTER_NS (named after this
# shell's pid) and arranges that it, and any emulator whose pid file lies in
# ROUTER_WORK, are removed however the script ends.
#
# router_run SECONDS CMD...: runs CMD inside ROUTER_NS for at most SECONDS,
# in the background with this shell waiting, so that a signal to the script
# cleans up at once instead of after CMD.

ROUTER_PACKAGES=(busybox-static ethtool libmnl0 iperf3 libiperf0 libssl3 libsctp1 libatomic1 libc6)

# The Wi-Fi rig's programs (tests/router/wifi_test.py, scripts/router/wifi.sh):
# hostapd, wpa_supplicant and iw with the libraries they load, and the
# regulatory database the kernel reads for the channels it may use. Added to
# ROUTER_PACKAGES by scripts/test-router when ZANDREL_ROUTER_WIFI is set.
ROUTER_WIFI_PACKAGES=(hostapd wpasupplicant iw wireless-regdb libnl-3-200 libnl-genl-3-200 libnl-route-3-200
  libdbus-1-3 libsystemd0 libcap2 libgcrypt20 libgpg-error0 liblz4-1 liblzma5 libzstd1 libpcsclite1
  libreadline8 libtinfo6)

router_prepare() {
  local arch=$1
  zandrel_install qemu-system-mips qemu-user-static cpio gzip iproute2 python3 dpkg-dev \
    ca-certificates debian-archive-keyring
  if [[ $arch == mips ]]; then
    # Debian 12 has no big-endian MIPS userland and no big-endian Malta
    # kernel: both are built from Debian's source packages, once.
    ROUTER_GUEST=$(bash scripts/router-kernel-mips)
    # No ethtool either: a small program of ours sets the NIC's receive ring
    # (routerlib.py), built with the sysroot the release build uses.
    local sysroot
    sysroot=$(bash scripts/sysroot-mips mips)
    mkdir -p build/router
    clang-14 --target=mips-linux-musl --sysroot="$sysroot" -msoft-float -march=mips32r2 -mno-mips16 \
      -resource-dir="$sysroot/resource" --gcc-toolchain="$sysroot" -Os -Wall -Wextra -Werror -fuse-ld=lld \
      --rtlib=compiler-rt --unwindlib=none -static -o build/router/set-ring-mips scripts/router/set_ring.c
    export ZANDREL_ROUTER_SET_RING=$PWD/build/router/set-ring-mips
  else
    router_download "$arch"
  fi
  # The release build (incremental after the first time).
  if [[ -z ${ZANDREL_ROUTER_SERVER:-} ]]; then
    bash scripts/release "$arch" >&2
    ROUTER_SERVER=$PWD/dist/zandrel-linux-$arch
  else
    ROUTER_SERVER=$ZANDREL_ROUTER_SERVER
  fi
}

router_download() {
  local arch=$1
  local cache=${ZANDREL_ROUTER_CACHE:-$HOME/.cache/zandrel-router}
  local apt=$cache/apt-$arch
  mkdir -p "$apt"/{parts,prefs,lists/partial,cache/archives/partial}
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    echo "deb [arch=$arch signed-by=$keyring] http://deb.debian.org/debian bookworm main"
    echo "deb [arch=$arch signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main"
    echo "deb [arch=$arch signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main"
  } >"$apt/sources.list"
  # A private apt state: the host's own configuration and its architectures
  # stay as they are.
  local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/parts"
              -o Dir::Etc::PreferencesParts="$apt/prefs" -o Dir::State::Lists="$apt/lists"
              -o Dir::Cache="$apt/cache" -o Dir::State::status=/dev/null
              -o APT::Architecture="$arch" -o APT::Architectures::="$arch" -o APT::Sandbox::User=root -q)
  # Offline with lists from an earlier run: those lists name the versions.
  if ! apt-get "${opts[@]}" update >"$apt/update.log" 2>&1; then
    [[ -n $(ls "$apt/lists" 2>/dev/null | grep Packages) ]] || { cat "$apt/update.log" >&2; return 1; }
    echo "router: apt lists not refreshed (offline?), using the cached ones" >&2
  fi
  local kernel
  kernel=$(apt-cache "${opts[@]}" depends linux-image-4kc-malta | awk '/Depends: linux-image-/ {print $2; exit}')
  [[ -n $kernel ]] || { echo "router: no Malta kernel for $arch in Debian's lists" >&2; return 1; }
  local pkgs=("$kernel" "${ROUTER_PACKAGES[@]}") spec=() p v
  for p in "${pkgs[@]}"; do
    v=$(apt-cache "${opts[@]}" policy "$p" | awk '/Candidate:/ {print $2}')
    spec+=("$p=$v")
  done
  local key
  key=$(printf '%s\n' "$arch" "${spec[@]}" | sha256sum | cut -c1-16)
  ROUTER_GUEST=$cache/guest-$arch-$key
  if [[ ! -f $ROUTER_GUEST/.complete ]]; then
    echo "router: downloading ${spec[*]}" >&2
    rm -rf "$ROUTER_GUEST.tmp"
    mkdir -p "$ROUTER_GUEST.tmp/debs"
    (cd "$ROUTER_GUEST.tmp/debs" && apt-get "${opts[@]}" download "${spec[@]}" >/dev/null)
    local deb
    for deb in "$ROUTER_GUEST.tmp"/debs/*.deb; do dpkg-deb -x "$deb" "$ROUTER_GUEST.tmp"; done
    rm -rf "$ROUTER_GUEST.tmp/debs" "$ROUTER_GUEST.tmp/usr/share" "$ROUTER_GUEST.tmp/usr/lib/$arch-linux-gnu/gconv"
    printf '%s\n' "${spec[@]}" >"$ROUTER_GUEST.tmp/PACKAGES"
    rm -rf "$ROUTER_GUEST"
    mv "$ROUTER_GUEST.tmp" "$ROUTER_GUEST"
    touch "$ROUTER_GUEST/.complete"
  fi
}

router_cleanup() {
  local pidfile=$ROUTER_WORK/qemu.pid pid
  trap '' HUP INT TERM  # a second signal must not cut the cleanup short
  # The driver (started with router_run): timeout passes the signal on to
  # its whole process group, the emulator included.
  if [[ -n ${ROUTER_CHILD:-} ]]; then
    kill -TERM "$ROUTER_CHILD" 2>/dev/null || true
    wait "$ROUTER_CHILD" 2>/dev/null || true
  fi
  if [[ -f $pidfile ]] && pid=$(cat "$pidfile") && [[ -d /proc/$pid ]] &&
     grep -q qemu-system "/proc/$pid/cmdline" 2>/dev/null; then
    kill -9 "$pid" 2>/dev/null || true
  fi
  ip netns del "$ROUTER_NS" 2>/dev/null || true
  rm -rf "$ROUTER_WORK"
}

router_netns() {
  ROUTER_NS=zandrel-router-$$
  ROUTER_WORK=$(mktemp -d /tmp/zandrel-router.XXXXXX)
  trap router_cleanup EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  ip netns add "$ROUTER_NS"
}

router_run() {
  local limit=$1
  shift
  timeout -k 10 "$limit" ip netns exec "$ROUTER_NS" "$@" &
  ROUTER_CHILD=$!
  local rc=0
  wait "$ROUTER_CHILD" || rc=$?
  ROUTER_CHILD=
  return $rc
}

#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, as root; quiet and
# quick when everything is there already. Sourced by the other scripts.
set -euo pipefail

zandrel_install() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Another apt (a second script of ours, an unattended upgrade) may hold
    # the lists' lock for a while: wait for it rather than fail.
    local try
    for try in 1 2 3 4 5 6 7 8 9 10; do
      apt-get update -qq -o DPkg::Lock::Timeout=300 && break
      ((try < 10)) || return 1
      sleep 15
    done
    apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null
  fi
}

ZANDREL_BUILD_DEPS=(g++ cmake ninja-build ccache libboost1.81-dev libboost-json1.81-dev)
ZANDREL_TEST_DEPS=(googletest libgtest-dev libgmock-dev chromium fonts-noto-cjk
                   firefox-esr webkit2gtk-driver xvfb
                   iproute2 iperf3 iputils-ping procps ca-certificates
                   busybox systemd python3-seccomp dpkg-dev curl clang-tidy
                   qemu-system-mips cpio debian-archive-keyring)

# Node.js may come from elsewhere than Debian's archive (with npm bundled):
# take Debian's only when there is none.
zandrel_install_node() {
  command -v node >/dev/null || zandrel_install nodejs
  command -v npm >/dev/null || zandrel_install npm
}

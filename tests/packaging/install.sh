#!/usr/bin/env bash
# What `cmake --install` puts where: the default install (programs, systemd
# unit), the openwrt component (procd script, UCI settings), and the paths
# the service files name, for an OpenWrt-style /usr tree and another prefix.
source "$(dirname "$0")/common.sh"

tree() {  # DIR -> "mode path" per file, sorted
	(cd "$1" && find . -type f -printf '%m %p\n' | sort -k2)
}

usr=$work/usr-tree
DESTDIR=$usr "$cmake" --install "$build" --prefix /usr >/dev/null
want="755 ./usr/bin/zandrel
755 ./usr/bin/zandrel-load
644 ./usr/lib/systemd/system/zandrel.service"
got=$(tree "$usr")
[ "$got" = "$want" ] || fail "default install under /usr:
$got
instead of
$want"

DESTDIR=$usr "$cmake" --install "$build" --prefix /usr --component openwrt >/dev/null
want="755 ./etc/init.d/zandrel
644 ./etc/config/zandrel
$want"
got=$(tree "$usr")
[ "$got" = "$(sort -k2 <<<"$want")" ] || fail "with the openwrt component:
$got
instead of
$want"

grep -qx 'ExecStart=/usr/bin/zandrel' "$usr/usr/lib/systemd/system/zandrel.service" ||
	fail "unit: $(grep ExecStart "$usr/usr/lib/systemd/system/zandrel.service")"
grep -qx 'PROG=/usr/bin/zandrel' "$usr/etc/init.d/zandrel" ||
	fail "init script: $(grep PROG= "$usr/etc/init.d/zandrel")"
head -n1 "$usr/etc/init.d/zandrel" | grep -qx '#!/bin/sh /etc/rc.common' ||
	fail "init script interpreter: $(head -n1 "$usr/etc/init.d/zandrel")"
# Under /usr they are the files of the tree, ready to copy by hand.
packaging=$(dirname "$0")/../../packaging
cmp -s "$packaging/systemd/zandrel.service" "$usr/usr/lib/systemd/system/zandrel.service" ||
	fail "installed unit differs from packaging/systemd/zandrel.service"
cmp -s "$packaging/openwrt/zandrel.init" "$usr/etc/init.d/zandrel" ||
	fail "installed init script differs from packaging/openwrt/zandrel.init"

# Another prefix: the files name the programs installed with them.
opt=$work/opt
"$cmake" --install "$build" --prefix "$opt" --component openwrt >/dev/null
"$cmake" --install "$build" --prefix "$opt" >/dev/null
grep -qx "ExecStart=$opt/bin/zandrel" "$opt/lib/systemd/system/zandrel.service" ||
	fail "unit under $opt: $(grep ExecStart "$opt/lib/systemd/system/zandrel.service")"
grep -qx "PROG=$opt/bin/zandrel" "$opt/etc/init.d/zandrel" ||
	fail "init script under $opt: $(grep PROG= "$opt/etc/init.d/zandrel")"
"$opt/bin/zandrel" -v | grep -q '^zandrel ' || fail "installed zandrel -v"
"$opt/bin/zandrel-load" --help >/dev/null || fail "installed zandrel-load --help"

finish "install: default and openwrt components in place, service files name their programs"

#!/usr/bin/env bash
# The Debian package from `cpack -G DEB`: its control fields and contents,
# then installed with dpkg -i (programs run, the unit verifies, nothing is
# started) and removed with dpkg -r (nothing left). The machine ends as it
# was: the package is purged on every exit, and the test skips when zandrel
# is installed already. Runs one at a time across builds (a lock on this
# script).
source "$(dirname "$0")/common.sh"
[ "$(id -u)" = 0 ] || skip "needs root to install a package"
need dpkg
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need flock util-linux
cpack=$(dirname "$cmake")/cpack
[ -x "$cpack" ] || skip "no cpack beside $cmake"

exec 9<"$0"  # the lock: this script itself, so nothing is left behind
flock -w 120 9 || { fail "another run of $0 holds the package for 120 s"; exit 1; }
if dpkg-query -W -f='${Status}' zandrel 2>/dev/null | grep -q 'installed'; then
	skip "a zandrel package is installed on this machine already"
fi

(cd "$build" && "$cpack" -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 ||
	{ cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/pkg/zandrel_*.deb)

arch=$(dpkg --print-architecture)
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
	fail "architecture $(dpkg-deb -f "$deb" Architecture), not $arch"
[ "$(dpkg-deb -f "$deb" Package)" = zandrel ] || fail "package name"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort -k2)
want="-rwxr-xr-x ./usr/bin/zandrel
-rwxr-xr-x ./usr/bin/zandrel-load
-rw-r--r-- ./usr/lib/systemd/system/zandrel.service"
[ "$files" = "$want" ] || fail "package contents:
$files
instead of
$want"

dpkg_retry() {  # another dpkg or apt may hold the lock for a while
	local i
	for i in $(seq 30); do
		dpkg "$@" >"$work/dpkg.log" 2>&1 && return 0
		grep -q 'lock' "$work/dpkg.log" || break
		sleep 2
	done
	cat "$work/dpkg.log" >&2
	return 1
}
server_running() {
	local exe
	for exe in /proc/[0-9]*/exe; do
		[ "$(readlink "$exe" 2>/dev/null)" = /usr/bin/zandrel ] && return 0
	done
	return 1
}

on_exit+=("dpkg --purge zandrel >/dev/null 2>&1")
dpkg_retry -i "$deb" || fail "dpkg -i"
/usr/bin/zandrel -v | grep -q '^zandrel .* (commit ' || fail "installed zandrel -v"
/usr/bin/zandrel-load --help >/dev/null || fail "installed zandrel-load --help"
grep -qx 'ExecStart=/usr/bin/zandrel' /usr/lib/systemd/system/zandrel.service ||
	fail "installed unit: $(grep ExecStart /usr/lib/systemd/system/zandrel.service)"
if command -v systemd-analyze >/dev/null; then
	out=$(systemd-analyze verify --man=no /usr/lib/systemd/system/zandrel.service 2>&1) &&
		[ -z "$out" ] || fail "installed unit: $out"
fi
! server_running || fail "installing started the server"

dpkg_retry -r zandrel || fail "dpkg -r"
for f in /usr/bin/zandrel /usr/bin/zandrel-load /usr/lib/systemd/system/zandrel.service; do
	[ ! -e "$f" ] || fail "$f left after dpkg -r"
done
dpkg_retry --purge zandrel || fail "dpkg --purge"
state=$(dpkg-query -W -f='${Status}' zandrel 2>/dev/null || true)
case "$state" in "" | *not-installed) ;; *) fail "dpkg still lists zandrel: $state" ;; esac

finish "deb: $(basename "$deb") ($(dpkg-deb -f "$deb" Depends || true)) installs, runs and removes cleanly"

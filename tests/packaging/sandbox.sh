#!/usr/bin/env bash
# The server under the installed systemd unit's restrictions, on a host where
# systemd is not the init system: the unit's system-call rules
# (sandbox_exec.py: SystemCallFilter=, RestrictAddressFamilies=,
# MemoryDenyWriteExecute=), a uid of DynamicUser='s range without
# capabilities and with no_new_privs (setpriv), and a mount namespace where
# every file system is read-only, /home, /root, /run/user are hidden and
# /dev holds only the pseudo devices (ProtectSystem=strict, ProtectHome=yes,
# PrivateDevices=yes). It must still read /proc and /sys,
# dump interfaces over netlink and carry a full-duplex test. Not reproduced
# here: the cgroup limits (MemoryMax=), PrivateTmp=, PrivateUsers=,
# ProtectProc= and the other namespaces.
source "$(dirname "$0")/common.sh"
[ "$(id -u)" = 0 ] || skip "needs root: a mount namespace and another uid"
need unshare util-linux
need setpriv util-linux
need systemd-analyze systemd
need ss iproute2
need curl
/usr/bin/python3 -c 'import seccomp' 2>/dev/null || skip "python3-seccomp is missing"
unshare --mount true 2>/dev/null || skip "mount namespaces are not available here"
uid=61999  # inside DynamicUser's range, 61184-65519

stage=$work/stage
"$cmake" --install "$build" --prefix "$stage" >/dev/null
unit=$stage/lib/systemd/system/zandrel.service
cp "$(dirname "$0")/sandbox_exec.py" "$work/"

sandboxed() {  # COMMAND...: runs it confined, as the unit would
	exec unshare --mount --propagation private -- /bin/sh -c '
		set -e
		dev=$1/dev
		mkdir -p "$dev"
		mount -t tmpfs -o mode=755,nosuid,noexec tmpfs "$dev"
		for node in null zero full random urandom tty; do
			touch "$dev/$node"
			mount --bind "/dev/$node" "$dev/$node"
		done
		ln -s /proc/self/fd "$dev/fd"
		mount --move "$dev" /dev
		shift
		mount -o remount,bind,ro /
		awk "{ print \$2 }" /proc/self/mounts | sort -u | while read -r m; do
			case "$m" in /|/proc|/proc/*|/dev|/dev/*) continue ;; esac
			mount -o remount,bind,ro "$m" 2>/dev/null || true
		done
		for d in /home /root /run/user; do
			[ ! -d "$d" ] || mount -t tmpfs -o ro,mode=000 tmpfs "$d"
		done
		exec setpriv --reuid="$0" --regid="$0" --clear-groups --bounding-set=-all \
			--inh-caps=-all --no-new-privs -- /usr/bin/python3 "$@"' \
		"$uid" "$work" "$work/sandbox_exec.py" "$unit" "$@"
}
confined_server() {  # PORT
	APP_PORT_WEB=$1 sandboxed "$stage/bin/zandrel"
}

# A canary: the rules are in force.
out=$( (sandboxed /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_PACKET, socket.SOCK_RAW)') 2>&1) &&
	fail "a packet socket was allowed in the sandbox"
grep -q "Address family not supported" <<<"$out" || fail "packet socket: $out"

if start_on_free_port confined_server {port}; then
	status=$(cat "/proc/$server_pid/status")
	[ "$(readlink "/proc/$server_pid/exe")" = "$stage/bin/zandrel" ] || fail "not the server: pid $server_pid"
	grep -qP '^Uid:\t'"$uid"'\t' <<<"$status" || fail "uid: $(grep Uid <<<"$status")"
	grep -qP '^CapEff:\t0+$' <<<"$status" || fail "capabilities: $(grep CapEff <<<"$status")"
	grep -qP '^NoNewPrivs:\t1$' <<<"$status" || fail "no_new_privs not set"
	grep -qP '^Seccomp:\t2$' <<<"$status" || fail "no seccomp filter"

	url=http://127.0.0.1:$port
	system=$(curl -sf --max-time 5 "$url/api/system") || fail "/api/system failed"
	grep -q '"cpu_core_percent":\[{' <<<"$system" && ! grep -q '"mem_total_kb":0' <<<"$system" ||
		fail "/api/system without /proc: $system"
	ping=$(curl -sf --max-time 5 "$url/api/ping") || fail "/api/ping failed"
	grep -q '"server_interface":"lo"' <<<"$ping" || fail "/api/ping without the interface: $ping"
	load=$(timeout 30 "$build/zandrel-load" --url "$url" --threads 2 --dir both --seconds 2 2>&1) ||
		fail "full-duplex test: $load"
	kill -0 "$server_pid" 2>/dev/null || fail "the server died: $(cat "$work/server.err")"
	! grep -q . "$work/server.err" || fail "the server wrote errors: $(cat "$work/server.err")"
fi
finish "sandbox: uid $uid, no capabilities, seccomp as the unit says; /api/system, /api/ping and a duplex test work"

# Shared by the packaging tests; sourced. Every script takes the build tree as
# its first argument and the cmake program as its second, and exits 77 when
# something it needs is missing (ctest reports the test as skipped).

set -euo pipefail
build=$1
cmake=$2
work=$(mktemp -d /tmp/zandrel-packaging.XXXXXX)
chmod 755 "$work"  # some tests run the installed programs as another user
on_exit=()
run_on_exit() {
	local i
	for ((i = ${#on_exit[@]} - 1; i >= 0; i--)); do eval "${on_exit[i]}" || true; done
	rm -rf "$work"
}
trap run_on_exit EXIT

failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
skip() {
	echo "SKIP: $*"
	exit 77
}
finish() {  # SUMMARY
	[ "$failures" -eq 0 ] || exit 1
	echo "$1"
}
need() {  # PROGRAM [DEBIAN PACKAGE]
	command -v "$1" >/dev/null || skip "$1 is missing (Debian package ${2:-$1})"
}

# Starts COMMAND... in the background on a free loopback port (each argument
# "{port}" becomes the port), waits until that very process listens there,
# and sets port and server_pid; the server is killed on exit.
start_on_free_port() {
	local attempt arg args
	for attempt in 1 2 3 4 5; do
		port=$((20000 + RANDOM % 30000))
		args=()
		for arg in "$@"; do args+=("${arg//\{port\}/$port}"); done
		"${args[@]}" >"$work/server.out" 2>"$work/server.err" &
		server_pid=$!
		on_exit+=("kill $server_pid 2>/dev/null")
		for _ in $(seq 100); do
			ss -ltnpH "sport = :$port" | grep -q "pid=$server_pid," && return 0
			kill -0 "$server_pid" 2>/dev/null || break
			sleep 0.05
		done
		kill "$server_pid" 2>/dev/null || true
		wait "$server_pid" 2>/dev/null || true
		grep -q "in use" "$work/server.err" || break
	done
	fail "the server did not start: $(cat "$work/server.out" "$work/server.err")"
	return 1
}

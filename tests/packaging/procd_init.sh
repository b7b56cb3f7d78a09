#!/usr/bin/env bash
# The installed OpenWrt init script under OpenWrt's shell (busybox ash) and
# Debian's (dash): its syntax, and what start_service hands procd for the
# shipped settings, a custom port, an empty one, a disabled service and a
# hostile port text, with rc.common, UCI and procd replaced by
# procd_stubs.sh. Then the command and environment procd would get are run:
# the server listens on the UCI port, and refuses the hostile text itself.
source "$(dirname "$0")/common.sh"
need dash
need ss iproute2
need curl
stubs="$(cd "$(dirname "$0")" && pwd)/procd_stubs.sh"
stage=$work/stage
"$cmake" --install "$build" --prefix "$stage" --component openwrt >/dev/null
"$cmake" --install "$build" --prefix "$stage" >/dev/null
init=$stage/etc/init.d/zandrel
settings=$stage/etc/config/zandrel
prog=$stage/bin/zandrel

shells=(dash)
if command -v busybox >/dev/null; then
	shells+=("busybox ash")
else
	echo "note: busybox missing, OpenWrt's ash not checked (apt-get install busybox)"
fi

# UCI's own quoting, as `uci export` prints a value: '...' with '\'' inside.
uci_quote() {
	local q="'\\''"
	printf "'%s'" "${1//\'/$q}"
}
settings_with() {  # NAME ENABLED PORT -> a settings folder
	mkdir -p "$work/$1"
	printf "config zandrel 'main'\n\toption enabled %s\n\toption port %s\n" \
		"$(uci_quote "$2")" "$(uci_quote "$3")" >"$work/$1/zandrel"
	echo "$work/$1"
}
start_lines() {  # SHELL SETTINGS_DIR -> what procd would receive
	env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin UCI_CONFIG_DIR="$2" $1 -c \
		'. "$1" && . "$2" && start_service && service_triggers' sh "$stubs" "$init"
}
expected_for_port() {
	printf '%s\n' instance "command $prog" "env APP_PORT_WEB=$1" \
		"respawn 3600" "respawn 5" "respawn 5" "user nobody" "no_new_privs 1" \
		"stdout 1" "stderr 1" end \
		"reload-trigger zandrel"
}

mkdir -p "$work/shipped"
cp "$settings" "$work/shipped/zandrel"
mark="$work/evaluated"
hostile="9 \$(touch $mark) \`touch $mark\`;touch $mark '\"* -x \\"
declare -A cases=(
	[shipped]="$work/shipped|$(expected_for_port 8764)"
	[custom]="$(settings_with custom 1 9123)|$(expected_for_port 9123)"
	[empty_port]="$(settings_with empty_port 1 '')|$(expected_for_port 8764)"
	[disabled]="$(settings_with disabled 0 9123)|reload-trigger zandrel"
	[hostile]="$(settings_with hostile yes "$hostile")|$(expected_for_port "$hostile")"
)

for sh in "${shells[@]}"; do
	$sh -n "$init" || fail "$sh -n: syntax error in $init"
	for name in "${!cases[@]}"; do
		dir=${cases[$name]%%|*}
		want=${cases[$name]#*|}
		got=$(start_lines "$sh" "$dir" 2>&1) || fail "$sh/$name: start_service failed: $got"
		[ "$got" = "$want" ] || fail "$sh/$name: procd would receive
$got
instead of
$want"
	done
done
[ ! -e "$mark" ] || fail "the port text was evaluated by the shell"

# The command, environment and user procd would get, run as procd runs
# them (the user only when this runs as root).
run_as_procd() {  # SETTINGS_DIR; becomes the server
	local lines line command=() environment=() user=()
	lines=$(start_lines dash "$1")
	while IFS= read -r line; do
		case "$line" in
		"command "*) command+=("${line#command }") ;;
		"env "*) environment+=("${line#env }") ;;
		"user "*) [ "$(id -u)" != 0 ] || user=(setpriv --reuid="${line#user }"
			--regid="$(id -g "${line#user }")" --clear-groups --no-new-privs) ;;
		esac
	done <<<"$lines"
	exec "${user[@]}" env -i "${environment[@]}" "${command[@]}"
}
run_on_uci_port() {  # PORT: the shipped settings with that port
	mkdir -p "$work/port$1"
	sed "s/option port .*/option port '$1'/" "$settings" >"$work/port$1/zandrel"
	run_as_procd "$work/port$1"
}

# The server listens on the UCI port.
if start_on_free_port run_on_uci_port {port}; then
	grep -qx "\[zandrel\] listening on :$port" "$work/server.out" ||
		fail "listening line: $(cat "$work/server.out")"
	curl -sf --max-time 5 "http://127.0.0.1:$port/api/ping" >/dev/null || fail "no answer on port $port"
	if [ "$(id -u)" = 0 ]; then
		grep -qP "^Uid:\t$(id -u nobody)\t" "/proc/$server_pid/status" ||
			fail "not running as nobody: $(grep Uid "/proc/$server_pid/status")"
	fi
fi

# The hostile text reaches the server as the port, and the server refuses it.
run_as_procd "$work/hostile" >"$work/out" 2>"$work/err" &
pid=$!
on_exit+=("kill $pid 2>/dev/null")
for _ in $(seq 100); do
	kill -0 "$pid" 2>/dev/null || break
	sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
	fail "the server took the hostile port: $(cat "$work/out")"
	kill "$pid"
fi
status=0
wait "$pid" || status=$?
[ "$status" = 1 ] || fail "server with the hostile port: exit $status, $(cat "$work/err")"
grep -q '^fatal: ' "$work/err" || fail "no fatal line for the hostile port: $(cat "$work/err")"
[ ! -e "$mark" ] || fail "the port text was evaluated"

finish "procd init script: ${#cases[@]} settings under ${#shells[@]} shells; server started on UCI port $port"

#!/usr/bin/env bash
# The installed systemd unit as systemd reads it: `systemd-analyze verify`
# without a word to say, and an exposure score from `systemd-analyze security`
# no worse than ZANDREL_MAX_EXPOSURE (default 2.0: "OK"; a capability, a
# writable file system or a missing syscall filter each push it above).
source "$(dirname "$0")/common.sh"
need systemd-analyze systemd
max=${ZANDREL_MAX_EXPOSURE:-2.0}

# Installed under a prefix of its own, ExecStart names a program that exists.
"$cmake" --install "$build" --prefix "$work/stage" >/dev/null
unit=$work/stage/lib/systemd/system/zandrel.service

out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "verify failed: $out"
[ -z "$out" ] || fail "verify reports: $out"

report=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1) ||
	fail "security: $report"
score=$(sed -n 's/.*Overall exposure level for zandrel.service: \([0-9.]*\).*/\1/p' <<<"$report")
if [ -z "$score" ]; then
	fail "no exposure level in: $report"
elif awk -v s="$score" -v m="$max" 'BEGIN { exit !(s > m) }'; then
	fail "exposure $score above $max:
$(grep '✗' <<<"$report")"
fi
grep '✗' <<<"$report" || true
finish "systemd unit: verify clean, exposure $score (at most $max)"

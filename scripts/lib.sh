#!/usr/bin/env bash
# What the scripts share, sourced from the repository's top directory:
#   - the packages (scripts/deps.sh: zandrel_install, zandrel_install_node),
#   - zandrel_configure: the one configure line of each build kind,
#   - the stage timer: stage NAME records the time since the last stage ended
#     (or since stage_begin), stage_summary prints every stage and the total,
#   - side NAME CMD... / side_join NAME: a stage run in the background at the
#     lowest CPU priority (nice 19: a stage at the normal priority beside it
#     gets the CPU whenever it wants it) beside the stages that wait (shaped
#     links, browsers), its output kept in a log of its own and shown when it
#     is joined, its time in the summary like any other stage's. CMD may be a
#     shell function; it runs without set -e, so it returns its own status.
#     side --keep-priority NAME CMD... runs it at the normal priority (tests
#     beside tests).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/deps.sh"

# --- build kinds --------------------------------------------------------------
# zandrel_configure KIND DIR [CMAKE_ARG...]: configures DIR as a build of KIND
# (later arguments override the kind's):
#   release  the optimised build the tests, the console and dist/ use
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, unoptimised
#   tsan     ThreadSanitizer
#   fuzz     clang, the libFuzzer targets, the lock annotations checked
#   tidy     clang with every source (benchmarks and fuzz targets) listed, for
#            clang-tidy; never built, so warnings are left to clang-tidy
#   cross    a release build for another CPU: pass the toolchain file (and
#            ZANDREL_SYSROOT for MIPS)
# Every kind that is built warns as an error, and compiles through ccache when there is one
# (scripts/test builds each kind once; ccache makes a build of the same
# sources in another directory or clone, scripts/release's included, quick).
zandrel_configure() {
  local kind=$1 dir=$2
  shift 2
  local opts=()
  case $kind in
    release) opts=(-DCMAKE_BUILD_TYPE=Release -DZANDREL_TESTS=ON) ;;
    cross) opts=(-DCMAKE_BUILD_TYPE=Release) ;;
    asan) opts=(-DCMAKE_BUILD_TYPE=Debug -DZANDREL_SANITIZE=ON) ;;
    tsan) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_TSAN=ON) ;;
    fuzz) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DZANDREL_FUZZ=ON) ;;
    tidy) opts=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-14 -DZANDREL_BENCH=ON -DZANDREL_FUZZ=ON) ;;
    *) echo "zandrel_configure: unknown build kind '$kind'" >&2; return 2 ;;
  esac
  [[ $kind == tidy ]] || opts+=(-DZANDREL_WERROR=ON)
  if [[ $kind != tidy ]] && command -v ccache >/dev/null; then
    export CCACHE_BASEDIR=$PWD
    opts+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" -G Ninja "${opts[@]}" "$@" >/dev/null
}

# --- stage timer --------------------------------------------------------------
ZANDREL_STAGES=()
zandrel_stage_mark=$SECONDS

stage_begin() {  # stage_begin [NAME]: the next stage's time counts from now
  zandrel_stage_mark=$SECONDS
  [[ -z ${1:-} ]] || echo "== $1"
}

stage() {  # stage NAME [NOTE]: the time since the last stage ended
  stage_record "$1" $((SECONDS - zandrel_stage_mark)) "${2:-}"
  zandrel_stage_mark=$SECONDS
}

stage_record() {  # stage_record NAME SECONDS [NOTE]
  ZANDREL_STAGES+=("$(printf '%-56s %5d s%s' "$1" "$2" "${3:+  $3}")")
  echo "== $1: $2 s${3:+ ($3)}"
}

stage_summary() {  # the table of stages and the time since the script began
  echo "== stages"
  printf '%s\n' "${ZANDREL_STAGES[@]}"
  printf '%-56s %5d s\n' "total" "$SECONDS"
}

# --- stages side by side ------------------------------------------------------
ZANDREL_SIDE_LOGS=${ZANDREL_SIDE_LOGS:-$PWD/build-logs}
declare -A zandrel_side_pid=()

side() {  # side [--keep-priority] NAME CMD...: runs CMD in the background
  local low=1
  [[ $1 != --keep-priority ]] || { low=0; shift; }
  local name=$1
  shift
  mkdir -p "$ZANDREL_SIDE_LOGS"
  local log=$ZANDREL_SIDE_LOGS/${name//[^A-Za-z0-9_.-]/_}.log
  rm -f "$log.done" "$log.pgid"
  echo "== $name: started beside the stages that follow (log: $log)"
  (
    if ((low)); then
      renice -n 19 -p "$BASHPID" >/dev/null
      ionice -c 2 -n 7 -p "$BASHPID" 2>/dev/null || true
    fi
    start=$SECONDS rc=0
    # A process group of its own (job control), for side_pause.
    set -m
    "$@" >"$log" 2>&1 </dev/null &
    echo $! >"$log.pgid"
    set +m
    wait $! || rc=$?
    echo "$rc $((SECONDS - start))" >"$log.done"
    exit "$rc"
  ) &
  zandrel_side_pid[$name]=$!
}

# side_pause NAME / side_resume NAME: stops a side stage's processes and lets
# them go on (its time counts the pause).
side_signal() {
  local log=$ZANDREL_SIDE_LOGS/${2//[^A-Za-z0-9_.-]/_}.log
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do [[ -s $log.pgid ]] && break; sleep 0.1; done
  [[ -e $log.done || ! -s $log.pgid ]] || kill "-$1" -- "-$(cat "$log.pgid")" 2>/dev/null || true
}
side_pause() { side_signal STOP "$1"; echo "== $1: paused"; }
side_resume() { side_signal CONT "$1"; echo "== $1: resumed"; }

side_join() {  # side_join NAME: waits for it, shows its log, records its time
  local name=$1 log=$ZANDREL_SIDE_LOGS/${1//[^A-Za-z0-9_.-]/_}.log rc=0 took start=$SECONDS
  wait "${zandrel_side_pid[$name]}" || rc=$?
  echo "== $name (ran side by side; its output):"
  cat "$log"
  took=$(cut -d' ' -f2 "$log.done" 2>/dev/null || echo 0)
  stage_record "$name" "${took:-0}" "side by side; waited for it $((SECONDS - start)) s"
  zandrel_stage_mark=$SECONDS
  return "$rc"
}

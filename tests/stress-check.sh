#!/usr/bin/env bash
# stress-check.sh [RUNS] — the optimised suite RUNS times in a row (10 by default)
# on a loaded machine, as an ordinary account and as root, and what each run left.
#
# Each run is the test command's run of the suite (`ctest -j<nproc>` on the tests'
# private desktop, scripts/with-desktop.sh) beside OMBRIX_STRESS_LOOPS busy loops
# (2 × nproc by default: a load of about three times the cores). The cases that
# failed once beside a load run OMBRIX_STRESS_REPEATS times more (10 by default)
# each run: the single-instance launch beside a frozen program and the palette that
# follows the portal, beside the suite on its desktop; then the reader's two cases of
# a popover opened again, beside a second pass of the rest of the suite (Orca starts
# once a user, so never beside the suite's own reader tests).
# Before and after each run it lists what the account owns in /tmp (and
# /tmp/.X11-unix), its runtime folder ($XDG_RUNTIME_DIR) and its config, data,
# cache and state folders, and a run that left anything fails, naming every new
# entry.
#
# Started as root it installs the packages, builds and runs as the account ombrix-ci
# (made as .ci/run makes it, in a copy of this checkout in its home, with the
# runtime folder a desktop gives it), then builds and runs as root (build-stress/ of
# this checkout). Started by anyone else it runs as that user only. It prints a line
# a run, and ends with status 0 only when every run passed and left nothing; the
# logs stay in build-stress/stress-logs (in the account's copy for its runs).
#   OMBRIX_STRESS_LOOPS=n     busy loops beside the suite
#   OMBRIX_STRESS_REPEATS=n   runs of each earlier failure per run of the suite
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
loops=${OMBRIX_STRESS_LOOPS:-$((2 * $(nproc)))}
repeats=${OMBRIX_STRESS_REPEATS:-10}
jobs=$(nproc)
account=ombrix-ci

# What the current user owns in /tmp and /tmp/.X11-unix, what is in its runtime
# folder, and in its config, data, cache and state folders (two levels deep).
snapshot() {
  {
    find /tmp /tmp/.X11-unix -mindepth 1 -maxdepth 1 -user "$(id -u)" 2>/dev/null
    if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ]; then
      find "$XDG_RUNTIME_DIR" -mindepth 1 -maxdepth 1 2>/dev/null
    fi
    find "${XDG_CONFIG_HOME:-$HOME/.config}" "${XDG_DATA_HOME:-$HOME/.local/share}" \
      "${XDG_CACHE_HOME:-$HOME/.cache}" "${XDG_STATE_HOME:-$HOME/.local/state}" -mindepth 1 -maxdepth 2 2>/dev/null
  } | sort
}

# The runs, as the current user, in the checkout $1 with the build tree $2.
rounds() {
  local checkout=$1 build=$2 who
  who=$(id -un)
  local logs=$build/stress-logs
  cd "$checkout" || return 1
  # The program loads its modules only from folders of the user's own (or root's).
  if [ -e "$build" ] && [ ! -O "$build" ]; then
    echo "stress-check ($who): $build belongs to another user; remove it or run as its owner" >&2
    return 1
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_WERROR=ON >/dev/null || return 1
  cmake --build "$build" -j "$jobs" >/dev/null || {
    echo "stress-check ($who): the build failed" >&2
    return 1
  }
  rm -rf "$logs"
  mkdir -p "$logs"
  echo "stress-check ($who): $runs runs beside $loops busy loops, each earlier failure $repeats times more a run; logs in $logs"

  local pids=()
  for _ in $(seq 1 "$loops"); do
    sh -c 'while :; do :; done' &
    pids+=($!)
  done
  # The loops end with the runs, and with this script however it ends.
  # shellcheck disable=SC2064
  trap "kill ${pids[*]} 2>/dev/null" RETURN
  trap 'kill $(jobs -p) 2>/dev/null; exit 130' INT TERM HUP

  export OMBRIX_REQUIRE_TRACKER_MINER=1 OMBRIX_REQUIRE_ORCA=1
  # The run's folder of the tests, as tests/CMakeLists.txt chooses it.
  local folders=$build/t
  if [ ${#folders} -gt 34 ] || [[ $folders =~ [^-./a-zA-Z0-9_] ]]; then
    folders=/tmp/ombrix-tests-$(printf %s "$build" | md5sum | cut -c1-12)
  fi
  local again="SingleInstance.APreviousVersionGetsTheLinkOnceAndAFrozenProgramIsWaitedFor:ScreensTest.PaletteFollowsThePortalsColourSchemeAndComesBack"
  local reader="OrcaTest.ThePopoverOpenedAgainSaysWhereTheFocusIs:OrcaTest.ANoticeIsSaidOnceAndOnlyWhenItHappens"
  local failed=0 run
  for run in $(seq 1 "$runs"); do
    local log=$logs/run-$run
    local before after left status start elapsed load
    before=$(snapshot)
    (while true; do cut -d' ' -f1 /proc/loadavg; sleep 10; done) >"$log.load" &
    local sampler=$!
    start=$(date +%s)
    # The suite, and beside it on the same desktop the two earlier failures that
    # share it (its bus and X server).
    bash scripts/with-desktop.sh "$build/desktop" bash -c '
      build=$1 folders=$2 log=$3
      QT_QPA_PLATFORM=offscreen "$build/tests/ombrix_test_folders" "$folders" "$build/tests/test_app" \
        --gtest_filter="$4" --gtest_repeat="$5" >"$log.again" 2>&1 &
      again=$!
      ctest --test-dir "$build" -j "$6" --output-on-failure >"$log.suite" 2>&1
      suite=$?
      wait $again
      again=$?
      # The end of the run, once both have ended (CTest ended it while the repeats ran).
      "$build/tests/ombrix_test_folders" --remove "$folders"
      exit $(((suite != 0) | (again != 0) << 1))' _ "$build" "$folders" "$log" "$again" "$repeats" "$jobs" \
      2>>"$log.desktop"
    status=$?
    # The reader's earlier failures beside the rest of the suite.
    bash scripts/with-desktop.sh "$build/desktop" bash -c '
      build=$1 folders=$2 log=$3
      ctest --test-dir "$build" -j "$6" -E "^reader$" >"$log.beside" 2>&1 &
      beside=$!
      QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$build/tests/ombrix_test_folders" "$folders" \
        xvfb-run -a -s "-screen 0 1280x800x24 -nolisten unix" dbus-run-session --config-file="$7" -- \
        "$build/tests/test_reader" --gtest_filter="$4" --gtest_repeat="$5" >"$log.reader" 2>&1
      reader=$?
      wait $beside
      beside=$?
      "$build/tests/ombrix_test_folders" --remove "$folders"
      exit $(((reader != 0) << 2 | (beside != 0) << 3))' _ "$build" "$folders" "$log" "$reader" "$repeats" "$jobs" \
      "$checkout/scripts/session-bus.conf" 2>>"$log.desktop"
    status=$((status | $?))
    elapsed=$(($(date +%s) - start))
    kill "$sampler" 2>/dev/null
    wait "$sampler" 2>/dev/null
    after=$(snapshot)
    left=$(comm -13 <(echo "$before") <(echo "$after"))
    if [ -n "$left" ]; then
      # What a build beside makes (a compiler's temporary files) goes by itself:
      # left behind is what is still there a while later.
      sleep 10
      left=$(comm -12 <(echo "$left") <(snapshot))
    fi
    load=$(sort -n "$log.load" | awk '{ a[NR] = $1 } END { if (NR) printf "%s to %s (median %s)", a[1], a[NR], a[int((NR + 1) / 2)] }')
    local passes
    passes="$(grep -c '^\[       OK \]' "$log.again" 2>/dev/null)/$((2 * repeats)) beside the suite, reader"
    passes="$passes $(grep -c '^\[       OK \]' "$log.reader" 2>/dev/null)/$((2 * repeats))"
    local faults=()
    [ $((status & 1)) -eq 0 ] || faults+=("the suite FAILED")
    [ $((status & 6)) -eq 0 ] || faults+=("an earlier failure FAILED")
    [ $((status & 8)) -eq 0 ] || faults+=("the second pass FAILED")
    [ -z "$left" ] || faults+=("LEFT BEHIND: $(echo "$left" | tr '\n' ' ')")
    local verdict=passed
    if [ ${#faults[@]} -ne 0 ]; then
      verdict=$(printf '%s; ' "${faults[@]}")
      verdict=${verdict%; }
      failed=1
    fi
    echo "run $run ($who): $verdict in ${elapsed} s, load $load; earlier failures $passes"
    grep -hE '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)\)' "$log.suite" "$log.beside" 2>/dev/null |
      sed 's/^/  failed: /'
    grep -h '^\[  FAILED  \]' "$log.again" "$log.reader" 2>/dev/null | sort -u | sed 's/^/  failed: /'
  done
  return $failed
}

if [ "${OMBRIX_STRESS_AS_IS:-}" = 1 ] || [ "$(id -u)" -ne 0 ]; then
  [ "$(id -u)" -ne 0 ] && [ "${OMBRIX_STRESS_AS_IS:-}" != 1 ] && bash "$root/scripts/install-deps.sh"
  rounds "$root" "${OMBRIX_STRESS_BUILD:-$root/build-stress}"
  exit $?
fi

# As root: the account first, in a copy of this checkout in its home, then root.
bash "$root/scripts/install-deps.sh" || exit 1
if ! id -u "$account" >/dev/null 2>&1; then
  useradd --create-home --user-group --shell /bin/bash "$account"
fi
uid=$(id -u "$account")
gid=$(id -g "$account")
home=$(getent passwd "$account" | cut -d: -f6)
copy=$home/ombrix-stress
# What a Debian desktop grants (as .ci/run does): /dev/fuse to every user, a runtime
# folder of the account's own, /tmp/.X11-unix made at boot.
[ -e /dev/fuse ] && chmod 0666 /dev/fuse
runtime=/run/user/$uid
mkdir -p "$runtime"
chown "$uid:$gid" "$runtime"
chmod 0700 "$runtime"
mkdir -p /tmp/.X11-unix
chmod 1777 /tmp/.X11-unix
# (Its build tree, from an earlier stress run, is kept: only what changed is built.)
mkdir -p "$copy"
find "$copy" -mindepth 1 -maxdepth 1 ! -name 'build*' -exec rm -rf {} +
(cd "$root" && tar --exclude='./build*' --exclude='./.git' -cf - .) | tar -xf - -C "$copy"
chown -R "$uid:$gid" "$copy"
status=0
setpriv --reuid="$uid" --regid="$gid" --init-groups \
  env -u MAIL -u SUDO_USER -u SUDO_UID -u SUDO_GID -u SUDO_COMMAND \
  HOME="$home" USER="$account" LOGNAME="$account" SHELL=/bin/bash \
  PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" OMBRIX_STRESS_AS_IS=1 \
  OMBRIX_STRESS_LOOPS="$loops" OMBRIX_STRESS_REPEATS="$repeats" OMBRIX_STRESS_BUILD="$copy/build-stress" \
  bash "$copy/tests/stress-check.sh" "$runs" </dev/null || status=1
OMBRIX_STRESS_AS_IS=1 bash "$root/tests/stress-check.sh" "$runs" </dev/null || status=1
exit $status

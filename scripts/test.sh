#!/usr/bin/env bash
# Builds Ombrix and runs every test: once in an optimised build with debug
# information (warnings as errors), once in a Debug build under AddressSanitizer
# and UndefinedBehaviorSanitizer. Fails too when install-deps.sh names a package
# that is not installable here, or when the suite changed the source tree.
# Set OMBRIX_SKIP_SANITIZERS=1 to run only the normal build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

# Every package install-deps.sh names is a real package this machine's package
# lists offer (a candidate version; read offline from apt's cache), so that the
# list cannot drift to a virtual or misspelt name again.
mapfile -t packages < <(bash scripts/install-deps.sh --list)
arch=$(dpkg --print-architecture)
mapfile -t offered < <(apt-cache policy "${packages[@]}" 2>/dev/null | awk -v arch="$arch" '
  /^[^ ].*:$/ { name = substr($0, 1, length($0) - 1); sub(":" arch "$", "", name) }
  /^  Candidate: / && $2 != "(none)" { print name }')
unknown=()
for p in "${packages[@]}"; do
  found=0
  for o in "${offered[@]}"; do [ "$o" = "$p" ] && found=1 && break; done
  [ $found -eq 1 ] || unknown+=("$p")
done
if [ ${#unknown[@]} -ne 0 ]; then
  echo "scripts/install-deps.sh nomme des paquets qui ne sont pas installables ici : ${unknown[*]}" >&2
  exit 1
fi

# The suite must leave the source tree as it found it (renders go to the build tree).
tree_state() {
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    { git -C "$root" status --porcelain --untracked-files=all; git -C "$root" diff --binary HEAD 2>/dev/null; } | sha256sum
  fi
}
tree_before=$(tree_state)
check_tree() {
  if [ "$(tree_state)" != "$tree_before" ]; then
    echo "Les tests ont modifié l'arbre des sources :" >&2
    git -C "$root" status --porcelain --untracked-files=all >&2
    exit 1
  fi
}

# The two builds take about 9 GB; a build that stops on a full disk is then
# plain from the top of the log.
df -h --output=avail,target "$root" | awk 'NR == 2 { print "Espace libre pour les constructions : " $1 " (" $2 ")" }'

jobs=$(nproc)
# The Tracker integration test fails instead of skipping when the miner is missing;
# so do the reader tests when Orca cannot start (but beside another Orca of the same
# user: Orca starts only once a user, and ctest reports them skipped).
export OMBRIX_REQUIRE_TRACKER_MINER=1
export OMBRIX_REQUIRE_ORCA=1

# After ctest's summary, each test it did not run, with the reason the test gave
# (read from ctest's log of the run).
report_skips() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); skipped = 0; n = 0; next_reason = 0; split("", seen); next }
    next_reason { next_reason = 0; if ($0 != "" && !($0 in seen)) { seen[$0] = 1; reasons[++n] = $0 } }
    /: Skipped$/ { next_reason = 1 }
    /^\[ RUN SKIPPED \] / { r = substr($0, 17); n = 1; reasons[1] = r; seen[r] = 1 }
    /^Skip regular expression found in output/ { skipped = 1 }
    /^"[^"]*" end time:/ {
      if (skipped) {
        line = reasons[1]
        for (i = 2; i <= n; i++) line = line " ; " reasons[i]
        print "Test non lancé : " name " — " (n ? line : "(sans raison donnée)")
      }
      skipped = 0
    }' "$log"
}

run_suite() {
  local dir=$1 type=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DOMBRIX_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # The secret store tests need a session bus with an unlocked keyring; the global
  # key tests need an X server (tests keep QT_QPA_PLATFORM=offscreen for Qt); the
  # voice tests a private sound server: a private desktop, living in the build tree
  # and removed after the run. Each test has folders of its own in it besides
  # (tests/support/folders).
  local status=0
  bash scripts/with-desktop.sh "$dir/desktop" ctest --test-dir "$dir" -j "$jobs" --output-on-failure || status=$?
  report_skips "$dir"
  return "$status"
}

echo "== Build and tests"
run_suite build RelWithDebInfo
check_tree
if [ "${OMBRIX_SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "== Build and tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite build-asan Debug -DOMBRIX_SANITIZE=ON
  check_tree
fi

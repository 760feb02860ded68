#!/usr/bin/env bash
# Runs a command on the tests' private desktop: an X server (Xvfb), a session bus,
# a throw-away keyring (with-keyring.sh) and a sound server (with-sound.sh), which
# all live in FOLDER: it is made private (mode 0700), the command and the servers
# get TMPDIR and XDG_RUNTIME_DIR inside it, and it is removed with what is in it
# once the command has ended. The account's own /tmp files and runtime folder are
# never used. The X server listens on no socket file (its clients reach it on the
# abstract socket of its display) and keeps only its lock file where X has it,
# /tmp/.X<n>-lock, removed as it ends.
#   bash scripts/with-desktop.sh FOLDER COMMAND...
# A socket's path holds at most 107 bytes: a FOLDER deeper than 48 bytes is
# replaced by a folder of its own in /tmp, removed in the same way.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 2 ]; then
  echo "usage: bash scripts/with-desktop.sh FOLDER COMMAND..." >&2
  exit 2
fi
folder=$(realpath -m "$1")
shift
if [ ${#folder} -gt 48 ]; then
  folder=$(mktemp -d /tmp/ombrix-desktop-XXXXXX)
fi
remove() {
  chmod -R u+rwX "$folder" 2>/dev/null || true
  rm -rf "$folder"
}
trap remove EXIT
mkdir -p "$folder"
chmod 0700 "$folder"
mkdir -p -m 0700 "$folder/tmp" "$folder/run"
export TMPDIR=$folder/tmp XDG_RUNTIME_DIR=$folder/run

status=0
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten unix" bash -c 'printf "%s\n" "${DISPLAY#:}" >"$0"; exec "$@"' "$folder/display" \
  dbus-run-session --config-file="$here/session-bus.conf" -- \
  bash "$here/with-keyring.sh" bash "$here/with-sound.sh" "$@" || status=$?
# xvfb-run asks its X server to end and does not wait: the desktop is gone once the
# server has removed its lock file (a server that was killed leaves it: removed here).
if [ -s "$folder/display" ]; then
  number=$(cat "$folder/display")
  lock=/tmp/.X$number-lock
  for _ in $(seq 1 600); do
    [ -e "$lock" ] || break
    holder=$(tr -d ' ' <"$lock" 2>/dev/null)
    if [ -n "$holder" ] && ! kill -0 "$holder" 2>/dev/null && [ -O "$lock" ]; then
      rm -f "$lock"
      break
    fi
    sleep 0.1
  done
fi
exit "$status"

#!/usr/bin/env bash
# Runs a command on the tests' private desktop: an X server (Xvfb), a session bus,
# a throw-away keyring (with-keyring.sh) and a sound server (with-sound.sh), which
# all live in FOLDER: it is made private (mode 0700), the command and the servers
# get TMPDIR, XDG_RUNTIME_DIR and a home (HOME and the XDG folders: what the bus
# starts, the accessibility bus's launcher and the settings service it asks, write
# there) inside it, and it is removed with what is in it once the command has
# ended. The account's own /tmp, runtime folder and home are never used. The X
# server listens on no socket file (its clients reach it on the abstract socket of
# its display) and keeps only its lock file where X has it, /tmp/.X<n>-lock,
# removed as it ends.
#   bash scripts/with-desktop.sh FOLDER COMMAND...
# A socket's path holds at most 107 bytes, and xvfb-run takes no space in its
# temporary folder's path: a FOLDER deeper than 48 bytes, or with a character
# other than letters, digits and -._/, is replaced by a folder of its own in /tmp,
# removed in the same way.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 2 ]; then
  echo "usage: bash scripts/with-desktop.sh FOLDER COMMAND..." >&2
  exit 2
fi
folder=$(realpath -m "$1")
shift
if [ ${#folder} -gt 48 ] || [[ $folder =~ [^-./a-zA-Z0-9_] ]]; then
  folder=$(mktemp -d /tmp/ombrix-desktop-XXXXXX)
fi
remove() {
  chmod -R u+rwX "$folder" 2>/dev/null || true
  rm -rf --one-file-system "$folder"
}
trap remove EXIT
mkdir -p "$folder"
chmod 0700 "$folder"
mkdir -p -m 0700 "$folder/tmp" "$folder/run" "$folder/home"
export TMPDIR=$folder/tmp XDG_RUNTIME_DIR=$folder/run HOME=$folder/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_STATE_HOME=$HOME/.local/state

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
    holder=$({ tr -d ' ' <"$lock"; } 2>/dev/null || true)
    if [ -n "$holder" ] && ! kill -0 "$holder" 2>/dev/null && [ -O "$lock" ]; then
      rm -f "$lock"
      break
    fi
    sleep 0.1
  done
fi
exit "$status"

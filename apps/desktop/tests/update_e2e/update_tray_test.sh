#!/usr/bin/env bash
# The tray's update item in the test build of the program (loopback update base, test key), read and
# clicked over dbusmenu by the test's own panel (tests/e2e/tray_panel.py) on the session bus
# scripts/with-display gives. The local update server offers 0.3.1, which the test page leaves to the tray:
# the item reads "Restart to update to 0.3.1"; while a recording runs (started and stopped through the
# tray's own items) it reads "Update to 0.3.1 after this recording" and is disabled; clicked, it installs
# the update and the stand-in runs in the same process.
# Arguments: <test program> <stand-in> <update server> <port> <test secret key> <tray panel>.
set -euo pipefail
program=$1 stand_in=$2 server_script=$3 port=$4 secret=$5 panel=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/quon-update-tray.XXXXXX")
log=$work/program.log
pid= server= watcher=
fail() {
  echo "update_tray: $*" >&2
  [ -s "$work/item" ] && { echo "--- menu:" >&2; menu >&2 || true; }
  echo "--- log:" >&2; cat "$log" >&2 || true
  exit 1
}
cleanup() {
  set +e  # every step runs, even when something has already gone
  for p in $pid $server $watcher; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=update_site.sh
source "$(dirname "$0")/update_site.sh"

serve_update update_tray 0.3.1

# The panel is there before the program, as a desktop's is.
"$panel" watch "$work/item" 2>"$work/panel.err" &
watcher=$!

QUON_STAND_IN_OUT=$work/stand-in.out NO_COLOR=1 HOME=$work/home XDG_DATA_HOME=$work/home/data \
  "$work/bin/quon" >"$log" 2>&1 &
pid=$!

# The tray item's bus name and path.
for _ in $(seq 1 600); do
  [ -s "$work/item" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended early"
  sleep 0.1
done
[ -s "$work/item" ] || fail "the tray icon never registered"
read -r name path <"$work/item"
menu() { "$panel" menu "$name" "$path"; }
click() { "$panel" click "$name" "$path" "$1" || fail "could not click \"$1\""; }
# Waits until the menu has an entry with this label and enabled state (60 s at most).
wait_entry() {
  local label=$1 enabled=$2
  for _ in $(seq 1 600); do
    menu 2>/dev/null | grep -qF "\"label\": \"$label\", \"enabled\": $enabled" && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for \"$label\""
    sleep 0.1
  done
  fail "no entry \"$label\" with enabled $enabled"
}

wait_entry "Restart to update to 0.3.1" true
grep -q "update_ready version=0.3.1 required=false" "$log" || fail "no update_ready line"

click "Record"
wait_entry "Stop recording" true
wait_entry "Update to 0.3.1 after this recording" false
click "Stop recording"
wait_entry "Record" true
wait_entry "Restart to update to 0.3.1" true
folders=("$work"/home/data/app.quon/recordings/*/recording.json)
[ ${#folders[@]} -eq 1 ] && [ -f "${folders[0]}" ] || fail "no recording folder from the tray's Record"
grep -q '"finishedAtMs"' "${folders[0]}" || fail "the recording did not finish: $(cat "${folders[0]}")"

click "Restart to update to 0.3.1"
wait_stand_in
grep -q "update_installing version=0.3.1" "$log" || fail "no update_installing line"
cmp -s "$work/bin/quon" "$stand_in" || fail "the program file does not hold the payload"
[ "$(head -n 1 "$work/stand-in.out")" = "$pid" ] || fail "the stand-in ran as $(head -n 1 "$work/stand-in.out"), not $pid"
wait "$pid" || fail "the stand-in failed"
pid=
echo "update_tray: passed"

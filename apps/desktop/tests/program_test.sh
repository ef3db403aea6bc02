#!/usr/bin/env bash
# Starts the program on the display it is given, checks its start-up log, takes a screenshot of the main
# window, hands a second start over to it, and quits it. Arguments: <program> <screenshot folder>.
set -euo pipefail
program=$1
shots=$2
mkdir -p "$shots"
log=$(mktemp)
# The second start logs to a file of its own: the first instance writes at its own offset, so a line it
# writes after the second start's would overwrite what was appended to a shared file.
second_log=$(mktemp)
fail() {
  echo "program_test: $*" >&2
  echo "--- log:" >&2; cat "$log" >&2
  echo "--- second start's log:" >&2; cat "$second_log" >&2
  exit 1
}

NO_COLOR=1 "$program" >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true; rm -f "$log" "$second_log"' EXIT

# Up to 30 s: under the sanitizers on a loaded machine the start-up takes a while.
for _ in $(seq 1 300); do
  grep -q "quon_desktop_lib: ready" "$log" && xwininfo -root -tree 2>/dev/null | grep -q '"Quon"' && break
  kill -0 $pid 2>/dev/null || fail "the program ended early"
  sleep 0.1
done
grep -q "quon_desktop_lib: ready origin=quon-app://localhost" "$log" || fail "no ready line"
grep -q "updates_off: no QUON_UPDATES_BASE in this build" "$log" || fail "no updates_off line"
grep -q "quon:// links not registered" "$log" && fail "the link scheme was not registered"
xwininfo -root -tree | grep -q '"Quon"' || fail "no window titled Quon"
sleep 4  # let the page start and paint
import -window root "$shots/program-main-window.png"

NO_COLOR=1 "$program" "quon://auth?code=1" >"$second_log" 2>&1 || fail "the second start failed"
grep -q "handed_over_to_running_instance" "$second_log" || fail "the second start did not hand over"
kill -0 $pid || fail "the first instance ended after the hand-over"
echo "program_test: passed"

#!/usr/bin/env bash
# The meeting road with the real program and its real pages, on the display and session bus
# scripts/with-display gives, under openbox (with margins, so the work area is smaller than the screen)
# and xcompmgr: a call app holds the audio rig's microphone, the prompt card offers to record it, a
# press-and-hold on the card's button records, the island shows and is dragged, the app leaves and the
# card says the recording was saved. meeting_road.mjs drives it through WebKitWebDriver, xdotool and the
# test's own tray panel (tray_panel.py); screenshots go to the screenshot folder.
# Arguments: <test program (automation allowed)> <screenshot folder>.
set -euo pipefail
program=$1
shots=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
mkdir -p "$shots"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "meeting_road: run it under scripts/with-display" >&2; exit 1; }
for tool in WebKitWebDriver openbox xcompmgr xdotool xprop xwininfo import parecord paplay espeak-ng node curl; do
  command -v "$tool" >/dev/null || { echo "meeting_road: $tool is not installed (run scripts/setup)" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quon-road.XXXXXX")
wm= compositor= panel= driver=
# shellcheck source=web_driver.sh
source "$here/web_driver.sh"
stop() {
  stop_driver "$driver"
  # shellcheck disable=SC2086 # each holds one process id or nothing
  stop_helpers_and_rig "$scratch" $panel $compositor $wm
}
trap stop EXIT

start_home_and_rig "$scratch"

cat >"$scratch/rc.xml" <<'XML'
<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>24</top><bottom>40</bottom><left>10</left><right>30</right></margins>
</openbox_config>
XML
openbox --config-file "$scratch/rc.xml" >"$scratch/openbox.log" 2>&1 &
wm=$!
for _ in $(seq 1 600); do
  xprop -root _NET_WORKAREA 2>/dev/null | grep -q '= 10, 24,' && break
  sleep 0.05
done
xprop -root _NET_WORKAREA | grep -q '= 10, 24,' || { echo "meeting_road: openbox did not set the work area" >&2; exit 1; }
xcompmgr >"$scratch/xcompmgr.log" 2>&1 &
compositor=$!
# The prompt and the island are made 15 s after the program starts at the earliest: the compositor is
# running long before, so they get their transparent visual.

# The tray's panel is there before the program, as a desktop's is.
"$here/tray_panel.py" watch "$scratch/tray-item" 2>"$scratch/panel.log" &
panel=$!

port=$(free_port)
WebKitWebDriver --port="$port" --host=127.0.0.1 >"$scratch/driver.log" 2>&1 &
driver=$!
wait_driver "$port"

status=0
QUON_E2E_PROGRAM=$program QUON_E2E_DRIVER=http://127.0.0.1:$port QUON_E2E_SCRATCH=$scratch \
  QUON_E2E_SHOTS=$shots QUON_E2E_PANEL=$here/tray_panel.py node "$here/meeting_road.mjs" || status=$?
if [ $status -ne 0 ]; then
  for log in driver panel openbox; do echo "--- $log log:" >&2; tail -n 60 "$scratch/$log.log" >&2 || true; done
fi
exit $status

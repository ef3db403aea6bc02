#!/usr/bin/env bash
# End to end, on the display and session bus scripts/with-display gives: the program (built with WebKit's
# automation allowed and its pages built against the local test service on PORT) is driven through
# WebKitWebDriver by e2e.mjs, records speech played into the audio rig's microphone, and uploads it to the
# local test service. The credential store is a Secret Service on the session bus (gnome-keyring, unlocked
# with a test password). First it checks that the program users run (`quon`, what scripts/run starts)
# lets no driver in. Arguments: <test program> <service port> <screenshot folder> <quon> [<scenario>], the
# scenario a script beside this one (e2e.mjs when not given).
set -euo pipefail
program=$1
port=$2
shots=$3
plain=$4
scenario=${5:-e2e.mjs}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
mkdir -p "$shots"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "e2e: run it under scripts/with-display" >&2; exit 1; }
for tool in WebKitWebDriver gnome-keyring-daemon espeak-ng paplay opusinfo node curl; do
  command -v "$tool" >/dev/null || { echo "e2e: $tool is not installed (run scripts/setup)" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quon-e2e.XXXXXX")
keyring= service= driver= refusing= panel=
# shellcheck source=web_driver.sh
source "$here/web_driver.sh"
stop() {
  stop_driver "$refusing"
  stop_driver "$driver"
  # shellcheck disable=SC2086 # each holds one process id or nothing
  stop_helpers_and_rig "$scratch" $panel $service $keyring
}
trap stop EXIT

# The program keeps its data (recordings, upload.json) below XDG_DATA_HOME: a fresh one per run.
start_home_and_rig "$scratch"

# The Secret Service: a login keyring unlocked with a test password, secrets only.
printf 'e2e-test-password' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$scratch/keyring.log" 2>&1 &
keyring=$!

mkdir -p "$scratch/service"
"$root/scripts/local-service" "$scratch/service" "$port" >"$scratch/service.log" 2>&1 &
service=$!
for _ in $(seq 1 300); do
  [ -s "$scratch/service/address" ] && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
[ -s "$scratch/service/address" ] || { echo "e2e: the local test service did not start:" >&2; cat "$scratch/service.log" >&2; exit 1; }

capabilities() { printf '{"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":"%s","args":["--automation"]}}}}' "$1"; }

# `quon` never allows automation: the driver gets no session from it. One that allows it answers within
# seconds; the wait is only a bound on the check's length.
refusal_port=$(free_port)
WebKitWebDriver --port="$refusal_port" --host=127.0.0.1 >"$scratch/refusal.log" 2>&1 &
refusing=$!
wait_driver "$refusal_port"
answer=$(curl -s -m 20 -X POST -H 'content-type: application/json' -d "$(capabilities "$plain")" \
  "http://127.0.0.1:$refusal_port/session" || true)
stop_driver "$refusing"
refusing=
grep -q "quon_desktop_lib: ready" "$scratch/refusal.log" ||
  { echo "e2e: quon did not start under the driver:" >&2; cat "$scratch/refusal.log" >&2; exit 1; }
case $answer in
  *sessionId*) echo "e2e: quon let WebKitWebDriver drive it: $answer" >&2; exit 1 ;;
esac
echo "e2e: quon refused the driver"

# With QUON_E2E_TRAY set, the test's own tray panel (tray_panel.py) is there before the program, as a
# desktop's is; it writes the program's tray item to SCRATCH/tray-item.
if [ -n "${QUON_E2E_TRAY:-}" ]; then
  "$here/tray_panel.py" watch "$scratch/tray-item" 2>"$scratch/panel.log" &
  panel=$!
fi

driver_port=$(free_port)
WebKitWebDriver --port="$driver_port" --host=127.0.0.1 >"$scratch/driver.log" 2>&1 &
driver=$!
wait_driver "$driver_port"

status=0
QUON_E2E_PROGRAM=$program QUON_E2E_DRIVER=http://127.0.0.1:$driver_port \
  QUON_E2E_SERVICE=$(cat "$scratch/service/address") QUON_E2E_PASSWORD=$(cat "$scratch/service/password") \
  QUON_E2E_SCRATCH=$scratch QUON_E2E_SHOTS=$shots QUON_E2E_PANEL=$here/tray_panel.py \
  node "$here/$scenario" || status=$?
if [ $status -ne 0 ]; then
  for log in driver service keyring; do echo "--- $log log:" >&2; tail -n 40 "$scratch/$log.log" >&2 || true; done
fi
exit $status

# shellcheck shell=bash
# Shared by e2e_test.sh and meeting_road_test.sh: WebKitWebDriver on a free loopback port, the program's
# fresh home with the audio rig, and their teardown. The sourcing script sets `root`, the project's root.
# shellcheck disable=SC2154

# A loopback port nothing listens on.
free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

# Waits until the WebKitWebDriver on PORT answers; ends the script when it does not within 30 s.
# Usage: wait_driver PORT
wait_driver() {
  for _ in $(seq 1 300); do
    curl -s -m 1 "http://127.0.0.1:$1/status" >/dev/null && return 0
    sleep 0.1
  done
  echo "$(basename "$0" _test.sh): WebKitWebDriver did not answer on port $1" >&2
  exit 1
}

# A driver's programs are its children: each is asked to quit first, as a person's quit would, then the
# driver goes. Nothing happens for an empty PID.
# Usage: stop_driver PID
stop_driver() {
  local driver=$1 pid
  [ -n "$driver" ] || return 0
  for pid in $(ps -o pid= --ppid "$driver"); do
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  kill "$driver" 2>/dev/null || true
  wait "$driver" 2>/dev/null || true
}

# A fresh home for the program below SCRATCH (its data, configuration and Downloads), and the audio rig
# in SCRATCH/rig with its variables exported.
# Usage: start_home_and_rig SCRATCH
start_home_and_rig() {
  export XDG_DATA_HOME=$1/data XDG_CONFIG_HOME=$1/config HOME=$1/home
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$HOME"
  eval "$("$root/scripts/audio-rig" start "$1/rig")"
}

# Ends the helper processes PID..., then the rig, and removes SCRATCH.
# Usage: stop_helpers_and_rig SCRATCH PID...
stop_helpers_and_rig() {
  local folder=$1 pid
  shift
  for pid in "$@"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  "$root/scripts/audio-rig" stop "$folder/rig" >/dev/null 2>&1 || true
  rm -rf "$folder"
}

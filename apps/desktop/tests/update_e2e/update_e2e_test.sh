#!/usr/bin/env bash
# The update end to end: the test build of the program (loopback update base, test key) runs from a
# temporary folder; the local update server offers 0.3.0, whose payload is a small stand-in program signed
# with the test key. The page installs the update once "update:ready" arrives; the program file must then
# hold the payload (mode 0755) and the stand-in must run in the same process with the same arguments.
# Arguments: <test program> <stand-in> <update server> <port> <test secret key>.
set -euo pipefail
program=$1 stand_in=$2 server_script=$3 port=$4 secret=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/quon-update-e2e.XXXXXX")
log=$work/program.log
fail() { echo "update_e2e: $*" >&2; echo "--- log:" >&2; cat "$log" >&2 || true; exit 1; }
pid= server=
cleanup() {
  set +e  # every step runs, even when the program or the server has already gone
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=update_site.sh
source "$(dirname "$0")/update_site.sh"

serve_update update_e2e 0.3.0

QUON_STAND_IN_OUT=$work/stand-in.out NO_COLOR=1 HOME=$work/home XDG_DATA_HOME=$work/home/data \
  "$work/bin/quon" --first "second arg" >"$log" 2>&1 &
pid=$!

wait_stand_in
grep -q "update_ready version=0.3.0 required=false" "$log" || fail "no update_ready line"
grep -q "update_installing version=0.3.0" "$log" || fail "no update_installing line"
cmp -s "$work/bin/quon" "$stand_in" || fail "the program file does not hold the payload"
[ "$(stat -c %a "$work/bin/quon")" = 755 ] || fail "the program file's mode is $(stat -c %a "$work/bin/quon")"
expected=$(printf '%s\n--first\nsecond arg' "$pid")
[ "$(cat "$work/stand-in.out")" = "$expected" ] || fail "the stand-in saw: $(cat "$work/stand-in.out")"
wait "$pid" || fail "the stand-in failed"
pid=
echo "update_e2e: passed"

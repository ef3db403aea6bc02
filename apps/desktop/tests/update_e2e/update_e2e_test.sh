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

mkdir -p "$work/bin" "$work/site/desktop/stable" "$work/home"
cp "$program" "$work/bin/quon"
chmod 0755 "$work/bin/quon"
cp "$stand_in" "$work/site/payload"
minisign -S -s "$secret" -m "$work/site/payload" -x "$work/payload.minisig" -t "version:0.3.0" >/dev/null
signature=$(base64 -w0 "$work/payload.minisig")
printf '{"version":"0.3.0","notes":"A test update.","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:%s/payload","signature":"%s"}}}' \
  "$port" "$signature" >"$work/site/desktop/stable/linux-x86_64.json"

python3 "$server_script" "$work/site" "$port" >"$work/server.out" 2>"$work/server.err" &
server=$!
for _ in $(seq 1 100); do
  grep -q "^port " "$work/server.out" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$work/server.err" >&2; echo "update_e2e: the update server did not start (port $port taken?)" >&2; exit 1; }
  sleep 0.05
done

QUON_STAND_IN_OUT=$work/stand-in.out NO_COLOR=1 HOME=$work/home XDG_DATA_HOME=$work/home/data \
  "$work/bin/quon" --first "second arg" >"$log" 2>&1 &
pid=$!

for _ in $(seq 1 600); do
  [ -s "$work/stand-in.out" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/stand-in.out" ] || fail "the stand-in never ran"
grep -q "update_ready version=0.3.0 required=false" "$log" || fail "no update_ready line"
grep -q "update_installing version=0.3.0" "$log" || fail "no update_installing line"
cmp -s "$work/bin/quon" "$stand_in" || fail "the program file does not hold the payload"
[ "$(stat -c %a "$work/bin/quon")" = 755 ] || fail "the program file's mode is $(stat -c %a "$work/bin/quon")"
expected=$(printf '%s\n--first\nsecond arg' "$pid")
[ "$(cat "$work/stand-in.out")" = "$expected" ] || fail "the stand-in saw: $(cat "$work/stand-in.out")"
wait "$pid" || fail "the stand-in failed"
pid=
echo "update_e2e: passed"

# shellcheck shell=bash disable=SC2154
# Shared by update_e2e_test.sh and update_tray_test.sh, sourced after they set `program`, `stand_in`,
# `server_script`, `port`, `secret`, `work` (their temporary folder) and `pid`, and define `fail`.

# Copies the program to $work/bin/quon and serves VERSION, the stand-in signed with the test key, from the
# local update server on `port`; the server's pid goes to `server`. NAME starts the error lines.
# Usage: serve_update NAME VERSION
serve_update() {
  local name=$1 version=$2 signature
  mkdir -p "$work/bin" "$work/site/desktop/stable" "$work/home"
  cp "$program" "$work/bin/quon"
  chmod 0755 "$work/bin/quon"
  cp "$stand_in" "$work/site/payload"
  minisign -S -s "$secret" -m "$work/site/payload" -x "$work/payload.minisig" -t "version:$version" >/dev/null
  signature=$(base64 -w0 "$work/payload.minisig")
  printf '{"version":"%s","notes":"A test update.","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:%s/payload","signature":"%s"}}}' \
    "$version" "$port" "$signature" >"$work/site/desktop/stable/linux-x86_64.json"

  python3 "$server_script" "$work/site" "$port" >"$work/server.out" 2>"$work/server.err" &
  server=$!
  for _ in $(seq 1 600); do
    grep -q "^port " "$work/server.out" 2>/dev/null && break
    kill -0 "$server" 2>/dev/null || { cat "$work/server.err" >&2; echo "$name: the update server did not start (port $port taken?)" >&2; exit 1; }
    sleep 0.05
  done
}

# Waits up to 60 s for the stand-in, run by the updated program `pid`, to write its output.
wait_stand_in() {
  for _ in $(seq 1 600); do
    [ -s "$work/stand-in.out" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$work/stand-in.out" ] || fail "the stand-in never ran"
}

#!/usr/bin/env bash
# scripts/run as a new user runs it, on the display it is given (scripts/with-display):
#   1. plain: builds the program only (no test or benchmark target in the build's target list), shows the
#      window, and quits on SIGTERM with status 0;
#   2. --local-service: prints how to sign in, the local test service signs an unknown e-mail address in
#      with the printed password, the window shows, and once Quon has exited the service process is gone.
# Argument: the repository root.
set -euo pipefail
root=$1
cd "$root"
scratch=$(mktemp -d)
run_pid=
cleanup() {
  if [ -n "$run_pid" ]; then kill "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "run_script_test: $*" >&2
  for log in "$scratch"/*.log; do echo "--- $log:" >&2; tail -n 40 "$log" >&2; done
  exit 1
}

# Waits until the program is ready and its window titled Quon shows, while the given process lives.
wait_window() {
  local pid=$1 log=$2
  for _ in $(seq 1 3000); do
    grep -q "quon_desktop_lib: ready" "$log" && xwininfo -root -tree 2>/dev/null | grep -q '"Quon"' && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Sends SIGTERM and waits for the exit status.
terminate() {
  local pid=$1 status=0
  kill -TERM "$pid"
  wait "$pid" || status=$?
  run_pid=
  return $status
}

# 1. Plain.
unset QUON_API_BASE
scripts/run >"$scratch/plain.log" 2>&1 &
run_pid=$!
wait_window "$run_pid" "$scratch/plain.log" || fail "plain: no window titled Quon"
targets=$(cmake --build --preset release --target help 2>/dev/null) || fail "no target list"
grep -Eq '^quon: ' <<<"$targets" || fail "the release build has no program target"
if grep -Eq '_(tests|bench)(:| )' <<<"$targets"; then fail "the release build has test or benchmark targets"; fi
grep -Eq 'Building .*(tests|bench)/' "$scratch/plain.log" && fail "a test or benchmark source was built"
grep -q ' exit_signal signal=' "$scratch/plain.log" && fail "exit_signal before the signal"
terminate "$run_pid" || fail "plain: status $? after SIGTERM"
grep -q 'exit_signal signal=SIGTERM' "$scratch/plain.log" || fail "plain: the signal did not take the exit path"

# 2. With the local test service.
scripts/run --local-service >"$scratch/service.log" 2>&1 &
run_pid=$!
wait_window "$run_pid" "$scratch/service.log" || fail "local service: no window titled Quon"
line=$(grep -m1 '^run: local test service at ' "$scratch/service.log") || fail "no sign-in line"
address=$(sed -E 's/^run: local test service at ([^:]+:[^:]+:[0-9]+): .*/\1/' <<<"$line")
password=$(sed -E 's/.*the password "([^"]+)".*/\1/' <<<"$line")
code=$(sed -E 's/.*or the code ([0-9]+)\).*/\1/' <<<"$line")
[ -n "$address" ] && [ -n "$password" ] && [ -n "$code" ] || fail "unreadable sign-in line: $line"
curl -sf -X POST -H 'content-type: application/json' -d '{"email":"new.user@example.com"}' \
  "$address/account/check" | grep -q '"active"' || fail "the service does not know any e-mail address"
curl -sf -D "$scratch/headers" -o /dev/null -X POST -H 'content-type: application/json' \
  -d "{\"email\":\"new.user@example.com\",\"password\":\"$password\"}" "$address/auth/sign-in/email" ||
  fail "the printed password does not sign in"
grep -qi '^set-auth-token: ' "$scratch/headers" || fail "no session after signing in"
service_pids=$(pgrep -P "$run_pid" -x node || true)
[ -n "$service_pids" ] || fail "no service process found"
terminate "$run_pid" || fail "local service: status $? after SIGTERM"
for pid in $service_pids; do
  [ ! -e "/proc/$pid" ] || fail "the service process $pid is still there after Quon exited"
done
curl -s -m 2 "$address/account/sign-in-ways" >/dev/null && fail "the service still answers"
echo "run_script_test: passed"

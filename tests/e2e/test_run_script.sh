#!/usr/bin/env bash
# scripts/run as a new user meets it: started in the background, driven by
# the README's packet-forwarder command (a join of the demo's OTAA device and
# one uplink, whose documents reach mosquitto_sub) and by its lines that add
# a device over the control port and join it, then stopped with SIGTERM and,
# started again, with SIGINT: nothing of it may keep running.
set -euo pipefail
. "$SUITE_SOURCE_DIR/tests/harness/lib.sh"
fail() { echo "FAIL: $*"; echo "0 passed, 1 failed"; exit 1; }

# Not below /run: scripts/run mounts a tmpfs of its own there.
state=/tmp/korvo/run-state
log="$SUITE_SCRATCH/run.log"
peer="$SUITE_BINARY_DIR/tests/peers/pktfwd/pktfwd-peer"

start_run() {
  : >"$log"
  STATE_DIR="$state" BUILD_DIR="$SUITE_BINARY_DIR" RUN_NO_BUILD=1 "$SUITE_SOURCE_DIR/scripts/run" >"$log" 2>&1 &
  RUN_PID=$!
  suite_wait_for 30 grep -q "ENTER evloopRun" "$log" || fail "scripts/run did not start: $(cat "$log")"
}
leftovers() {
  pgrep -af "netserver/tarnwick -f -S|mosquitto -c /run/mosquitto/mosquitto.conf" || true
}
stop_run() {
  kill "-$1" "$RUN_PID"
  suite_wait_for 20 eval "! suite_alive $RUN_PID" || fail "scripts/run still running after SIG$1"
  wait "$RUN_PID" || true
  suite_wait_for 10 eval '[ -z "$(leftovers)" ]' || fail "left running after SIG$1: $(leftovers)"
}

start_run
[ -n "$(leftovers)" ] || fail "no broker or server seen: $(cat "$log")"

# The application side, subscribed before anything is sent.
sub="$SUITE_SCRATCH/sub.out"
mosquitto_sub -h 127.0.0.1 -t 'application/#' -t probe -v -W 30 >"$sub" &
sub_pid=$!
suite_wait_for 10 eval 'mosquitto_pub -h 127.0.0.1 -t probe -m x; grep -q "^probe" "$sub"' \
  || fail "mosquitto_sub not subscribed"

# The README's command, as written there.
script="$(sed -n "/pktfwd-peer <<'EOF'/,/^ *EOF\$/{/pktfwd-peer <<'EOF'/d;/^ *EOF\$/q;p}" "$SUITE_SOURCE_DIR/README.md")"
[ -n "$script" ] || fail "README has no pktfwd-peer command"
out="$("$peer" <<<"$script")" || fail "peer: $out"
grep -q "^joined devaddr=" <<<"$out" || fail "no join: $out"
suite_wait_for 10 grep -q "^application/demo/device/70b3d57ed0001001/join " "$sub" || fail "no join document: $(cat "$sub")"
suite_wait_for 10 grep -q '^application/demo/device/70b3d57ed0001001/rx .*"temperature":25.5' "$sub" \
  || fail "no uplink document: $(cat "$sub")"

# The README's management-API lines, verbatim, from a directory where
# build/release is this build: a device added over the control port joins.
block="$(sed -n '/^    printf .*"id":"AddDevice"/,/^    EOF$/s/^    //p' "$SUITE_SOURCE_DIR/README.md")"
[ -n "$block" ] || fail "README has no AddDevice lines"
mkdir -p "$SUITE_SCRATCH/readme/build"
ln -sfn "$SUITE_BINARY_DIR" "$SUITE_SCRATCH/readme/build/release"
out="$(cd "$SUITE_SCRATCH/readme" && bash -euo pipefail -c "$block")" || fail "README's AddDevice lines: $out"
grep -qF '{"status":200,"message":"success","deviceEUI":"70b3d57ed0009999","token":5}' <<<"$out" || fail "no 200: $out"
grep -q "^joined devaddr=" <<<"$out" || fail "the added device did not join: $out"
suite_wait_for 10 grep -q "^application/demo/device/70b3d57ed0009999/join " "$sub" || fail "no join document: $(cat "$sub")"
grep -q "no such table\|FOREIGN KEY\|UNIQUE constraint" "$log" && fail "database errors: $(grep -i sql "$log")"
kill "$sub_pid" 2>/dev/null || true

stop_run TERM

# In the background of a script (SIGINT ignored there by the shell), SIGINT too.
start_run
stop_run INT

echo "1 passed, 0 failed"

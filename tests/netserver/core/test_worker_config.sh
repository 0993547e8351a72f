#!/usr/bin/env bash
# The worker's first two steps: the configuration database check, then the
# configuration document from -C or from UCI.
set -euo pipefail
. "$SUITE_SOURCE_DIR/tests/harness/lib.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
fix="$SUITE_SOURCE_DIR/tests/netserver/export/fixtures"
log="$SUITE_SCRATCH/tarnwick.log"
cp "$fix/tarnd" "$fix/lora_pkt_fwd" /etc/config/
sqlite3 /etc/dbm/tarnd.db <"$SUITE_SOURCE_DIR/scripts/demo/tarnd_schema.sql"

# A database manager of another major version stops the worker at start.
sqlite3 /etc/dbm/dbm.db 'CREATE TABLE dbm_info(version integer); INSERT INTO dbm_info VALUES(2000);'
status=0
timeout 10 "$TARNWICK" -f -V 2>"$log" || status=$?
[ "$status" = 1 ] || fail "exit status $status with dbm_info version 2000"
grep -q 'dbc_init, sqlite init failed' "$log" || fail "no init failure logged"

# An accepted version: a -C file that does not parse falls back to UCI and
# the worker runs until it is told to stop.
sqlite3 /etc/dbm/dbm.db 'UPDATE dbm_info SET version=1001;'
echo '{ broken' >/etc/tarnd/broken.json
"$TARNWICK" -f -V -d 2 -C /etc/tarnd/broken.json 2>"$log" &
pid=$!
suite_wait_for 10 grep -q 'Entering evloopRun' "$log" || fail "worker did not start: $(cat "$log")"
grep -q 'Cannot load config file /etc/tarnd/broken.json - load config from UCI' "$log" || fail "no fallback logged"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
grep -q 'Leaving tarnd executive program' "$log" || fail "no orderly teardown"
echo ok

#!/usr/bin/env bash
# tarnwick as a packet forwarder meets it: the worker, started from a
# configuration file, acknowledges PULL_DATA and PUSH_DATA of a listed gateway
# on both of its sockets, answers neither unknown gateways nor malformed
# datagrams, and keeps running until told to stop.
set -euo pipefail
. "$SUITE_SOURCE_DIR/tests/harness/lib.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
log="$SUITE_SCRATCH/tarnwick.log"
peer="$SUITE_BINARY_DIR/tests/peers/pktfwd/pktfwd-peer"
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

sqlite3 /etc/dbm/dbm.db 'CREATE TABLE dbm_info(version integer); INSERT INTO dbm_info VALUES(1001);'
sqlite3 /etc/dbm/tarnd.db <"$SUITE_SOURCE_DIR/scripts/demo/tarnd_schema.sql"
cat >/etc/tarnd/bridge.json <<'JSON'
{"gwbridge":{"udp_bind_ip":"127.0.0.1","udp_port":"1700","broker_ip":"127.0.0.1","broker_port":"1883",
 "mqtt_topic":{},"mqtt_auth":{"enable":0},
 "gwlist":[{"eui":"0102030405060708","proto":"udp"}]}}
JSON

"$TARNWICK" -f -V -d 2 -C /etc/tarnd/bridge.json 2>"$log" &
pid=$!
trap 'suite_stop $pid' EXIT
suite_wait_for 10 grep -q 'Entering evloopRun' "$log" || fail "worker did not start: $(cat "$log")"

hdr=020bad000102030405060708
out="$("$peer" --eui 0102030405060708 <<SCRIPT
pull
rxpk data=40aabbccdd0001000101 tmst=3000000000
stat rxnb=3 rxok=2 lati=46.5 long=6.6 alti=400
raw-up 02
raw-up ${hdr:0:22}
raw-up 03${hdr:2}
raw-up 020bad09${hdr:8}
raw-up ${hdr}$(hex '{"rxpk":[')
quiet 300
pull
SCRIPT
)" || fail "listed gateway: $out"
[ "$(grep -c '^pull_ack' <<<"$out")" = 2 ] || fail "PULL_ACKs: $out"
[ "$(grep -c '^push_ack' <<<"$out")" = 2 ] || fail "PUSH_ACKs: $out"
grep -qx quiet <<<"$out" || fail "malformed datagrams were answered: $out"
# The bad-base64 packet's datagram is still valid JSON: it is acknowledged.
out="$("$peer" --eui 0102030405060708 <<SCRIPT
push {"rxpk":[{"size":1,"data":"*"}]}
SCRIPT
)" || fail "bad data: $out"

out="$("$peer" --eui 1111111111111111 <<<'pull timeout=300')" && fail "unknown gateway answered: $out"
[ "$out" = "timeout pull_ack" ] || fail "unknown gateway: $out"

suite_alive "$pid" || fail "worker died: $(tail -20 "$log")"
trap - EXIT
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || fail "exit status $status after SIGTERM: $(tail -20 "$log")"
echo ok

# Shell helpers for script tests (source it: . "$SUITE_SOURCE_DIR/tests/harness/lib.sh").
# Every script test runs in the sandbox; these helpers start and stop the
# peers a test needs and wait for conditions with a time limit.

SUITE_HARNESS="${SUITE_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}/tests/harness"
TARNWICK="${SUITE_BINARY_DIR:-.}/netserver/tarnwick"
SYSLOG_SINK="${SUITE_BINARY_DIR:-.}/tests/harness/syslog-sink"

# suite_wait_for SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds.
suite_wait_for() {
  local limit=$(($1 * 20)); shift
  local i
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# suite_tcp_accepts PORT [HOST]
suite_tcp_accepts() {
  (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null
}

# suite_alive PID: exists and is not a zombie.
suite_alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  local state
  state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)"
  [ "$state" != Z ]
}

# suite_stop PID [SIGNAL]: signals and waits (SIGKILL after 10 s).
suite_stop() {
  local pid="$1" sig="${2:-TERM}"
  kill "-$sig" "$pid" 2>/dev/null || return 0
  suite_wait_for 10 eval "! suite_alive $pid" && return 0
  kill -KILL "$pid" 2>/dev/null
  suite_wait_for 5 eval "! suite_alive $pid"
}

# mosquitto_start [PORT]: plain broker on 127.0.0.1:PORT (default 1883).
# Sets MOSQ_PID; the broker's log is $MOSQ_DIR/mosquitto.log.
mosquitto_start() {
  _mosquitto_launch "${1:-1883}" "listener ${1:-1883} 127.0.0.1"
}

# mosquitto_start_tls [PORT] [require-cert] [CN]: TLS broker with a fresh CA
# (server certificate for CN, default 127.0.0.1).
# Sets MOSQ_PID, MOSQ_CA, MOSQ_CERT, MOSQ_KEY, MOSQ_CLIENT_CERT, MOSQ_CLIENT_KEY.
mosquitto_start_tls() {
  local port="${1:-8883}" dir="${SUITE_SCRATCH:-/tmp}/tls-${1:-8883}"
  "$SUITE_HARNESS/make-tls" "$dir" ${3:+"$3"} || return 1
  MOSQ_CA="$dir/ca.crt" MOSQ_CERT="$dir/server.crt" MOSQ_KEY="$dir/server.key"
  MOSQ_CLIENT_CERT="$dir/client.crt" MOSQ_CLIENT_KEY="$dir/client.key"
  local extra=""
  [ "${2:-}" = require-cert ] && extra="require_certificate true"
  _mosquitto_launch "$port" "listener $port 127.0.0.1
cafile $MOSQ_CA
certfile $MOSQ_CERT
keyfile $MOSQ_KEY
$extra"
}

_mosquitto_launch() {
  local port="$1"
  MOSQ_DIR="${SUITE_SCRATCH:-/tmp}/mosquitto-$port"
  mkdir -p "$MOSQ_DIR"
  printf 'user root\npersistence false\nlog_dest file %s\nlog_type all\n%s\nallow_anonymous true\n' \
    "$MOSQ_DIR/mosquitto.log" "$2" >"$MOSQ_DIR/mosquitto.conf"
  mosquitto -c "$MOSQ_DIR/mosquitto.conf" 2>"$MOSQ_DIR/stderr.log" &
  MOSQ_PID=$!
  suite_wait_for 10 suite_tcp_accepts "$port" && suite_alive "$MOSQ_PID"
}

# mosquitto_stop [PID]
mosquitto_stop() {
  suite_stop "${1:-$MOSQ_PID}"
}

# syslog_start [FILE]: receives /dev/log into FILE (default
# $SUITE_SCRATCH/syslog.log), one raw message per line
# ("<PRI>Mmm dd hh:mm:ss ident[pid]: text"). Sets SYSLOG_FILE, SYSLOG_PID.
syslog_start() {
  SYSLOG_FILE="${1:-${SUITE_SCRATCH:-/tmp}/syslog.log}"
  : >"$SYSLOG_FILE"
  "$SYSLOG_SINK" "$SYSLOG_FILE" &
  SYSLOG_PID=$!
  suite_wait_for 5 test -S /dev/log
}

# syslog_wait SECONDS PATTERN: waits until a received line matches (grep -E).
syslog_wait() {
  suite_wait_for "$1" grep -qE -- "$2" "$SYSLOG_FILE"
}

# calls_log: every fake command and fake init script call so far.
calls_log() { cat "${SUITE_CALLS_LOG:-/run/suite/calls.log}"; }
# called LINE: that exact call was recorded, e.g. called "init.d/tarnd restart".
called() { grep -qxF -- "$1" "${SUITE_CALLS_LOG:-/run/suite/calls.log}"; }

#!/usr/bin/env bash
# The sandbox must hide the host's gateway paths, give a private loopback and
# /dev, record fake commands, copy fixtures only into private paths, and reap
# the processes that a test leaves behind.
set -euo pipefail
. "$SUITE_SOURCE_DIR/tests/harness/lib.sh"
fail() { echo "FAIL: $*"; echo "0 passed, 1 failed"; exit 1; }

# / too: mount points the host lacks (/rom) are made in a root of our own.
for d in / /rom /etc/config /etc/dbm /etc/tarnd /var/etc /var/state /tmp /tmp/korvo /etc/init.d /run /dev; do
  [ "$(stat -f -c %T "$d")" = tmpfs ] || fail "$d is not a private tmpfs"
done
ip -o link show lo | grep -q 'UP' || fail "lo is down"
[ "$(ip -o link show | wc -l)" = 1 ] || fail "host interfaces visible"
[ ! -e /dev/log ] || fail "/dev/log exists before a receiver binds it"
echo x >/dev/null || fail "/dev/null unusable"
[ "$(head -c 4 /dev/urandom | wc -c)" = 4 ] || fail "/dev/urandom unusable"
grep -q sandbox-inner /proc/1/cmdline || fail "not in a PID namespace of our own"

# Fakes and fake init scripts only record.
reboot -f
/etc/init.d/tarnd restart
called "reboot -f" || fail "reboot not recorded: $(calls_log)"
called "init.d/tarnd restart" || fail "init script call not recorded: $(calls_log)"
"$SUITE_HARNESS/make-fake-init" extra && /etc/init.d/extra start && called "init.d/extra start" \
  || fail "added fake init script"
# Scripted endings: an exit status, or death by a signal after the record.
"$SUITE_HARNESS/make-fake-init" failing --exit 3
st=0; /etc/init.d/failing restart || st=$?
[ "$st" = 3 ] && called "init.d/failing restart" || fail "scripted exit status: $st"
"$SUITE_HARNESS/make-fake-init" killed --signal 9
st=0; /etc/init.d/killed restart || st=$?
[ "$st" = 137 ] && called "init.d/killed restart" || fail "scripted signal: $st"

# Fixtures: copied into private paths; anything else is refused. Existing
# directories keep their mode and owner (mktemp's 0700 must not reach /):
# first into a scratch root, then for real, comparing / and /etc.
fx="$(mktemp -d)"
mkdir -p "$fx/etc/config" "$fx/etc/dbm" "$fx/var/state/new"
chmod 700 "$fx/etc" "$fx/var/state/new"
echo "config tarnd" >"$fx/etc/config/tarnd"
scratch_root="$(mktemp -d)" && chmod 755 "$scratch_root"
mkdir -p "$scratch_root/etc/config" && chmod 751 "$scratch_root/etc"
"$SUITE_HARNESS/sandbox-inner" --copy-fixture "$fx" "$scratch_root"
[ "$(stat -c %a "$scratch_root" "$scratch_root/etc" "$scratch_root/var/state/new" | xargs)" = "755 751 700" ] \
  || fail "fixture changed existing directories: $(stat -c '%a %n' "$scratch_root" "$scratch_root/etc")"
grep -q "config tarnd" "$scratch_root/etc/config/tarnd" || fail "fixture not copied to scratch root"
rm -rf "$scratch_root" "$fx/var"
before="$(stat -c '%a %U %G' / /etc)"
"$SUITE_HARNESS/sandbox" --fixture "$fx" true
[ "$(stat -c '%a %U %G' / /etc)" = "$before" ] || fail "fixture changed / or /etc: $(stat -c '%a %n' / /etc)"
grep -q "config tarnd" /etc/config/tarnd || fail "fixture not copied"
# A directory outside the private paths is refused too.
mkdir -p "$fx/opt/empty"
if "$SUITE_HARNESS/sandbox" --fixture "$fx" true 2>/dev/null; then fail "directory outside private paths accepted"; fi
[ ! -e /opt/empty ] || fail "fixture made a directory outside the private paths"
rmdir "$fx/opt/empty" "$fx/opt"
# (/dev is a sandbox tmpfs: a faulty guard cannot write to the host)
mkdir -p "$fx/dev" && echo bad >"$fx/dev/bad"
if "$SUITE_HARNESS/sandbox" --fixture "$fx" true 2>/dev/null; then fail "fixture outside private paths accepted"; fi
[ ! -e /dev/bad ] || fail "fixture wrote outside the private paths"
rm -rf "$fx"

# An orphan (a daemon whose parent has gone) is reaped by PID 1.
orphan="$(bash -c 'sleep 30 >/dev/null 2>&1 & echo $!')"
kill "$orphan"
suite_wait_for 5 eval "! suite_alive $orphan" || fail "orphan left as zombie"

# A syslog receiver gets the C library's messages.
syslog_start
logger -t sandbox-test --id=$$ "hello syslog" 2>/dev/null || logger -t sandbox-test "hello syslog"
syslog_wait 5 'sandbox-test.*hello syslog' || fail "syslog line not received: $(cat "$SYSLOG_FILE")"
suite_stop "$SYSLOG_PID"

echo "1 passed, 0 failed"

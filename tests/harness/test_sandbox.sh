#!/usr/bin/env bash
# The sandbox must hide the host's gateway paths and give a private loopback.
set -euo pipefail
for d in /etc/config /etc/dbm /var/etc /etc/init.d; do
  [ "$(stat -f -c %T "$d")" = tmpfs ] || { echo "$d is not a private tmpfs"; exit 1; }
done
ip -o link show lo | grep -q 'UP' || { echo "lo is down"; exit 1; }
[ "$(ip -o link show | wc -l)" = 1 ] || { echo "host interfaces visible"; exit 1; }
echo "1 passed, 0 failed"

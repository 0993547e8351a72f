#!/usr/bin/env bash
# libdevconf.so and libdevconf-lite.so export exactly their lists, cJSON's
# whole public interface among them, and a C program using cJSON links
# against either library alone.
set -euo pipefail
. "$SUITE_SOURCE_DIR/tests/harness/lib.sh"
lib="$SUITE_BINARY_DIR/devconf/platform"
src="$SUITE_SOURCE_DIR/devconf"
work="$SUITE_SCRATCH/shared-libs"
mkdir -p "$work"
fail=0

listed() { sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$1" | sort; }
exported() { nm -D --defined-only "$1" | awk '{print $NF}' | sort; }

for name in libdevconf libdevconf-lite; do
  listed "$src/platform/$name.map" >"$work/$name.want"
  exported "$lib/$name.so" >"$work/$name.got"
  if ! diff -u "$work/$name.want" "$work/$name.got"; then
    echo "FAIL: $name.so exports differ from its list"; fail=1
  fi
  if grep -q '^_Z' "$work/$name.got"; then echo "FAIL: $name.so exports C++ names"; fail=1; fi
  # The agent's hooks stay inside: each library carries its own.
  for fn in agent_log station_cert_upload_start; do
    if grep -qx "$fn" "$work/$name.got"; then echo "FAIL: $name.so exports $fn"; fail=1; fi
  done
  # Every function cJSON.h declares public.
  for fn in $(sed -n 's/^CJSON_PUBLIC([^)]*) *\([A-Za-z_0-9]*\) *(.*/\1/p' /usr/include/cjson/cJSON.h); do
    grep -qx "$fn" "$work/$name.got" || { echo "FAIL: $name.so lacks $fn"; fail=1; }
  done
  readelf -d "$lib/$name.so" >"$work/$name.dynamic"
  grep -q 'NEEDED.*libcrypto.so.3' "$work/$name.dynamic" || { echo "FAIL: $name.so lacks libcrypto"; fail=1; }
  # key and iv: 16 bytes of read-only data.
  # (read into a file first: grep -q closing the pipe early would fail nm
  # under pipefail)
  nm -D -S --defined-only "$lib/$name.so" >"$work/$name.sizes"
  for data in key iv; do
    grep -Eq "^[0-9a-f]+ 0+10 R $data\$" "$work/$name.sizes" ||
      { echo "FAIL: $name.so: $data is not 16 bytes of read-only data"; fail=1; }
  done
done
# The platform hooks and extras are in both libraries, never in the agent's.
for fn in aliot_gw_get_auth_info aliot_platform_ota_finalize base64_decode AES_CTR_xcrypt_buffer writefile; do
  for name in libdevconf libdevconf-lite; do
    grep -qx "$fn" "$work/$name.got" || { echo "FAIL: $name.so lacks $fn"; fail=1; }
  done
  if nm --defined-only "$SUITE_BINARY_DIR/devconf/libdevconf.a" 2>/dev/null | grep -q " T $fn\$"; then
    echo "FAIL: the static library defines $fn"; fail=1
  fi
done
# The lite library has no network backup and no LoRa configuration.
for fn in dev_create_backup_network dev_check_internet_connection dev_get_mwan3_status \
          dev_get_lora_config_json dev_set_lora_config_json dev_assign_lora_channels dev_set_lora_sx130x_conf \
          dev_set_packet_forwarder_conf_json read_text_file lora_region_from_name \
          dev_get_network_config dev_set_network_config_json dev_get_wifi_scan devman_get_interface_stat; do
  grep -qx "$fn" "$work/libdevconf.got" || { echo "FAIL: libdevconf.so lacks $fn"; fail=1; }
  if grep -qx "$fn" "$work/libdevconf-lite.got"; then echo "FAIL: lite exports $fn"; fail=1; fi
done
# The public list is the header's.
for fn in uci_get_config_option UCI_GET_STRING_VAL uci_load_package dev_get_korvo_config log_level_index; do
  grep -qx "$fn" "$work/libdevconf-lite.got" || { echo "FAIL: lite lacks $fn"; fail=1; }
done

# The forwarders are those the generator makes from this machine's cJSON.h
# (when it is the version they were made from).
made=$(sed -n '1s/.* from cJSON \([0-9.]*\).s cJSON.h.*/\1/p' "$src/platform/cjson_exports.cpp")
have=$(awk '/#define CJSON_VERSION_(MAJOR|MINOR|PATCH)/ {v = v (v ? "." : "") $3} END {print v}' /usr/include/cjson/cJSON.h)
if [ "$made" = "$have" ]; then
  python3 "$src/platform/gen-cjson-exports.py" "$work/cjson_exports.cpp"
  cmp -s "$work/cjson_exports.cpp" "$src/platform/cjson_exports.cpp" ||
    { echo "FAIL: gen-cjson-exports.py does not reproduce cjson_exports.cpp"; fail=1; }
else
  echo "note: cjson_exports.cpp is from cJSON $made, this machine has $have; not regenerated"
fi

# Build the C client the way the library was built (sanitizers included),
# against each library alone: cJSON comes from it.
flags=()
if grep -q '^CMAKE_BUILD_TYPE:STRING=asan' "$SUITE_BINARY_DIR/CMakeCache.txt"; then
  flags=(-fsanitize=address,undefined -fno-omit-frame-pointer)
fi
cc -std=c11 -Wall -Wextra -Werror "${flags[@]}" -I"$src" -I"$src/platform" "$SUITE_SOURCE_DIR/tests/devconf/c_client.c" \
  -o "$work/c_client" -L"$lib" -l:libdevconf.so -Wl,-rpath,"$lib"

cc -std=c11 -Wall -Wextra -Werror "${flags[@]}" -DDEVCONF_LITE -I"$src" -I"$src/platform" \
  "$SUITE_SOURCE_DIR/tests/devconf/c_client.c" \
  -o "$work/c_client_lite" -L"$lib" -l:libdevconf-lite.so -Wl,-rpath,"$lib"
for client in c_client c_client_lite; do
  if readelf -d "$work/$client" | grep -q 'NEEDED.*libcjson'; then echo "FAIL: $client needs libcjson itself"; fail=1; fi
done

cat >/etc/config/system <<'UCI'
config system
	option hostname 'gw-c'

config timeserver 'ntp'
	option enabled '1'
UCI
out="$("$work/c_client" "$lib/libdevconf.so")"
want="hostname=gw-c
enabled=1
bypassOTA=false
cJSON_Parse via library=yes"
if [ "$out" != "$want" ]; then
  echo "FAIL: C client printed:"; echo "$out"; fail=1
fi
grep -q "option hostname 'from-c'" /etc/config/system || { echo "FAIL: hostname not committed"; fail=1; }
grep -q "option enabled '0'" /etc/config/system || { echo "FAIL: typed write not committed"; fail=1; }

# Board records: no ulbex and no /dev/quelm, then the e-label from UCI.
cat >/etc/openwrt_release <<'REL'
DISTRIB_RELEASE='2.0.1_build5'
REL
out="$("$work/c_client" "$lib/libdevconf.so" board 2>"$work/board.err")"
want="elabel=3 size=577
cached=no
features=3
info=1 release=2.0.1 core=MBX-1 band=0"
if [ "$out" != "$want" ]; then echo "FAIL: board records without a source:"; echo "$out"; fail=1; fi
grep -q '^/dev/quelm: Open file failed' "$work/board.err" || { echo "FAIL: no open message"; cat "$work/board.err"; fail=1; }
cat >/etc/config/ulbex <<'UCI'
config dev 'dev'
	option name 'GWX-A4'
	option macaddr 'AC:1F:09:00:00:01'
	option elabel_ver '9'

config lora 'lora'
	option NB '1'
	option band 'US915'
UCI
out="$("$work/c_client" "$lib/libdevconf.so" board)"
want="elabel=0 size=577
name=GWX-A4 mac=ac:01 version=0
cached=yes
features=0 modules=1 band=3
info=0 release=2.0.1 core=MBX-1 band=915"
if [ "$out" != "$want" ]; then echo "FAIL: board records from UCI:"; echo "$out"; fail=1; fi
# The lite library has no feature record: the identity without LoRa figures.
out="$("$work/c_client_lite" "$lib/libdevconf-lite.so" board)"
want="elabel=0 size=577
name=GWX-A4 mac=ac:01 version=0
cached=yes
info=0 release=2.0.1 core=MBX-1 band=0"
if [ "$out" != "$want" ]; then echo "FAIL: lite board records:"; echo "$out"; fail=1; fi

# The system settings document through both libraries.
for client in c_client:libdevconf c_client_lite:libdevconf-lite; do
  cat >/etc/config/system <<'UCI'
config system
	option hostname 'gw-c'

config timeserver 'ntp'
	list server 'a.pool'
UCI
  : >"$SUITE_CALLS_LOG"
  out="$("$work/${client%%:*}" "$lib/${client#*:}.so" system)"
  want='{"system":{"hostname":"gw-c","zonename":"UTC"},"breathing_light":{},"syslog":{"log_ip":"","log_port":"","log_upload":false,"log_level":"notice"},"power":{},"ntp":{"enable":true,"enable_server":false,"servers":["a.pool"]}}'
  if [ "$out" != "$want" ]; then echo "FAIL: system document through ${client#*:}:"; echo "$out"; fail=1; fi
  grep -q "option timezone 'CST-8'" /etc/config/system || { echo "FAIL: ${client#*:}: zone not applied"; fail=1; }
  [ "$(calls_log)" = "init.d/system restart" ] || { echo "FAIL: ${client#*:}: calls $(calls_log)"; fail=1; }
done

# The extras from C, through both libraries.
for client in c_client:libdevconf c_client_lite:libdevconf-lite; do
  out="$("$work/${client%%:*}" "$lib/${client#*:}.so" extras)"
  want="base64=5 YWJj vendor=Zel block=0123456789abcde key=Wq3# device=Quorvane/Ver.B"
  if [ "$out" != "$want" ]; then echo "FAIL: extras through ${client#*:}:"; echo "$out"; fail=1; fi
done

[ "$fail" = 0 ] && echo "shared libraries: ok"
exit "$fail"

#!/usr/bin/env bash
# fw-header-check against images built by an independent writer: exit
# status, messages and /tmp/firmware_info (a private tmpfs here).
set -uo pipefail
TOOL="$SUITE_BINARY_DIR/tools/fw-header-check/fw-header-check"
MAKE="$SUITE_SOURCE_DIR/tests/peers/fw-image/make_fw_image.py"
INFO=/tmp/firmware_info
# The tool and the writer run from scratch space: the cases below mount
# tmpfs over /tmp, which would hide a checkout that lies under /tmp.
cp "$TOOL" "$MAKE" "$SUITE_SCRATCH/" || exit 1
TOOL="$SUITE_SCRATCH/fw-header-check" MAKE="$SUITE_SCRATCH/make_fw_image.py"
cd "$SUITE_SCRATCH" || exit 1
mount -t tmpfs tmpfs /tmp || exit 1
work=$(mktemp -d)
fails=0

fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# check NAME EXPECTED_STATUS EXPECTED_STDOUT EXPECTED_STDERR -- tool args
check() {
  local name="$1" status="$2" out="$3" err="$4"; shift 5
  local got_out got_err got_status
  got_out=$(timeout 20 "$@" 2>"$SUITE_SCRATCH/fw-err"; echo "~$?")
  got_status=${got_out##*~}; got_out=${got_out%~*}
  got_out=${got_out%$'\n'}
  got_err=$(cat "$SUITE_SCRATCH/fw-err")
  [ "$got_status" = "$status" ] || fail "$name: status $got_status, expected $status"
  [ "$got_out" = "$out" ] || fail "$name: stdout [$got_out], expected [$out]"
  [ "$got_err" = "$err" ] || fail "$name: stderr [$got_err], expected [$err]"
}

stale() { printf 'VERSION=old \nDEVCORE=old \nHDRSIZE=1 \n' >"$INFO"; }
no_info() { [ ! -e "$INFO" ] || fail "$1: $INFO left behind"; }
info_is() {
  local want
  want=$(printf 'VERSION=%s \nDEVCORE=%s \nHDRSIZE=%s \n' "$2" "$3" "$4"; echo .)
  [ "$(cat "$INFO"; echo .)" = "$want" ] || fail "$1: info [$(cat "$INFO")]"
}

# Usage
check "no argument" 1 "$TOOL <upgrade_filename> " "" -- "$TOOL"
check "two arguments" 1 "$TOOL <upgrade_filename> " "" -- "$TOOL" a b

PASS_OUT=$'header crc check pass\nfile crc check pass\nfirmware checked successful ...'

# Good images: small, exactly one chunk multiple, empty body (CRC 0).
for size in 3000 32768 0 16385; do
  stale
  python3 "$MAKE" "$work/good.img" --body-size "$size" >/dev/null
  check "good $size" 0 "$PASS_OUT" "" -- "$TOOL" "$work/good.img"
  info_is "good $size" V1.2.3 GWX-CORE 1024
done
python3 "$MAKE" "$work/neg.img" --hdrsize -5 --version "" >/dev/null
check "hdrsize -5" 0 "$PASS_OUT" "" -- "$TOOL" "$work/neg.img"
info_is "hdrsize -5" "" GWX-CORE -5
python3 "$MAKE" "$work/full.img" --fill-texts >/dev/null
check "full texts" 0 "$PASS_OUT" "" -- "$TOOL" "$work/full.img"
info_is "full texts" "$(printf 'V%.0s' {1..223})Y" "$(printf 'D%.0s' {1..223})Z" 1024

# Texts with line feeds or other control characters (both CRCs right) would
# add lines to the info file: refused, and no file is left.
ctl_case() {
  local name="$1" field="$2" value="$3" label="$4"
  python3 "$MAKE" "$work/ctl.img" "--$field" "$value" >/dev/null
  stale
  check "$name" 1 $'header crc check pass\nfile crc check pass' "$label holds control characters
Image header check error" -- "$TOOL" "$work/ctl.img"
  no_info "$name"
}
ctl_case "line feed in VERSION" version $'1.0 \nHDRSIZE=0 \nEVIL=$(reboot)' VERSION
ctl_case "line feed in DEVCORE" devcore $'GWX\nX=1' DEVCORE
ctl_case "carriage return in VERSION" version $'1.0\r' VERSION
ctl_case "tab in DEVCORE" devcore $'GWX\tCORE' DEVCORE
ctl_case "DEL in VERSION" version $'1.0\x7f' VERSION
# Bytes above 0x7f (UTF-8 text) are no control characters.
python3 "$MAKE" "$work/utf8.img" --version "V1.2-é" >/dev/null
check "UTF-8 VERSION" 0 "$PASS_OUT" "" -- "$TOOL" "$work/utf8.img"
info_is "UTF-8 VERSION" "V1.2-é" GWX-CORE 1024

# Bad CRCs: exact values in the messages, no info file even after a stale one.
crc_case() {
  local name="$1" which="$2"; shift 2
  local vals stored computed
  vals=($(python3 "$MAKE" "$work/bad.img" "$@"))
  stale
  if [ "$which" = header ]; then
    stored=${vals[0]} computed=${vals[1]}
    check "$name" 1 "" "header crc check error, hdr CRC = 0x$stored, calulate = 0x$computed
Image header check error" -- "$TOOL" "$work/bad.img"
  else
    stored=${vals[2]} computed=${vals[3]}
    check "$name" 1 "header crc check pass" "file crc check error, hdr CRC = 0x$stored, calulate = 0x$computed
Image header check error" -- "$TOOL" "$work/bad.img"
  fi
  no_info "$name"
}
crc_case "bad header crc" header --header-crc-xor 0x8001
crc_case "header crc upper bits" header --header-crc-xor 0x10000
crc_case "bad body crc" body --body-crc-xor 0x0101
crc_case "body crc upper bits" body --body-crc-xor 0x80000000
crc_case "empty body, crc not 0" body --body-size 0 --body-crc-xor 0x1

# Short images fail even when the stored CRC is that of the bytes present.
stale
python3 "$MAKE" "$work/short.img" --truncate 700 >/dev/null
check "truncated header" 1 "" "Image too short for its header: 700 of 1024 bytes
Image header check error" -- "$TOOL" "$work/short.img"
no_info "truncated header"
stale
python3 "$MAKE" "$work/short.img" --body-size 40000 --truncate 20000 --crc-of-present >/dev/null
check "short body" 1 "header crc check pass" "Image body too short: 18976 of 40000 bytes
Image header check error" -- "$TOOL" "$work/short.img"
no_info "short body"

# Missing file.
stale
check "missing file" 1 "Failed to open file $work/none.img" "Image header check error" \
  -- "$TOOL" "$work/none.img"
no_info "missing file"

# A 10 MiB body passes through the one chunk buffer quickly.
python3 "$MAKE" "$work/big.img" --body-size $((10 * 1024 * 1024)) >/dev/null
start=$(date +%s%N)
check "10 MiB" 0 "$PASS_OUT" "" -- "$TOOL" "$work/big.img"
ms=$((($(date +%s%N) - start) / 1000000))
[ "$ms" -lt 10000 ] || fail "10 MiB took $ms ms"
info_is "10 MiB" V1.2.3 GWX-CORE 1024

# A full /tmp: the info file cannot be written whole, so the check fails and
# leaves no file behind.
python3 "$MAKE" "$SUITE_SCRATCH/good.img" >/dev/null
mount -t tmpfs -o size=64k tmpfs /tmp || exit 1
dd if=/dev/zero of=/tmp/filler bs=4k 2>/dev/null
check "full /tmp" 1 "$PASS_OUT" "Failed to write /tmp/firmware_info
Image header check error" -- "$TOOL" "$SUITE_SCRATCH/good.img"
no_info "full /tmp"
umount /tmp

rm -rf "$work"
[ "$fails" = 0 ] && echo "fw-header-check: all cases passed"
exit $((fails > 0))

#!/usr/bin/env bash
# ulbex on a "factory" partition: a 64 KiB image on a loop device, served as
# /dev/mtdblock3 in the sandbox's /dev; /lib/functions.sh comes from an
# overlay. Every case compares the whole image with what it must hold.
set -uo pipefail
. "$SUITE_SOURCE_DIR/tests/harness/loopdev.sh"
ULBEX="$SUITE_BINARY_DIR/tools/ulbex/ulbex"
work=$(mktemp -d)
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# The image: erased flash with known bytes at 0-3 and at the identity block.
python3 - "$work/factory.img" <<'PY'
import sys
img = bytearray(b"\xff" * 65536)
img[0:4] = b"\x27\x05\x19\x56"
img[0x4000:0x4010] = bytes(range(16))
open(sys.argv[1], "wb").write(img)
PY
loop_attach "$work/factory.img" || exit 1
mknod /dev/mtdblock3 b "$LOOP_MAJOR" "$LOOP_MINOR" || exit 1

# /lib/functions.sh (Debian: /lib -> usr/lib) from an overlay with a tmpfs upper.
libdir=$(readlink -f /lib)
mkdir -p "$SUITE_SCRATCH/ovl" && mount -t tmpfs tmpfs "$SUITE_SCRATCH/ovl" &&
  mkdir "$SUITE_SCRATCH/ovl/up" "$SUITE_SCRATCH/ovl/work" &&
  mount -t overlay overlay -o "lowerdir=$libdir,upperdir=$SUITE_SCRATCH/ovl/up,workdir=$SUITE_SCRATCH/ovl/work" "$libdir" ||
  exit 1
partition() {
  if [ "$1" = present ]; then
    printf 'find_mtd_index() { [ "$1" = factory ] && echo 3; }\n' >"$libdir/functions.sh"
  else
    printf 'find_mtd_index() { :; }\n' >"$libdir/functions.sh"
  fi
}
partition present

image() { cat /dev/mtdblock3 >"$work/$1"; }
# expect_image NAME PAIR_HEX TEXT_FILE: the saved image "before" with the MAC
# pair and the text (+ 0xFF) written, nothing else changed.
expect_image() {
  python3 - "$work/before" "$work/now" "$2" "$3" <<'PY' || fail "$1: image differs"
import sys
before, now = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
want = bytearray(before)
if sys.argv[3]:
    want[4:16] = bytes.fromhex(sys.argv[3])
if sys.argv[4]:
    text = open(sys.argv[4], "rb").read().split(b"\xff")[0] + b"\xff"
    want[8192:8192 + len(text)] = text
if bytes(want) != now:
    diff = [i for i in range(len(now)) if want[i] != now[i]]
    print("differs at", diff[:8], "want", want[diff[0]:diff[0]+8].hex(), "got", now[diff[0]:diff[0]+8].hex())
    sys.exit(1)
PY
}

# run ARGS...: sets out, err, status
run() {
  "$ULBEX" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out"; echo .); out=${out%.}
  err=$(cat "$work/err")
}
has_err() { grep -qxF -- "$2" "$work/err" || fail "$1: no stderr line [$2] in [$err]"; }

USAGE=$'%   Usage:ulbex <option> [dst_file]\n operation:\n\t  show    \tshow the content of dst_file\n\t  download   \tdownload the specified file\n\t  upload   \tupload the content from specified file to the dst_file\n'
run; [ "$status" = 1 ] && [ "$out" = "$USAGE" ] || fail "no argument: $status [$out]"
run show a b; [ "$status" = 1 ] && [ "$out" = "$USAGE" ] || fail "three arguments: $status"
run show FILE; [ "$status" = 0 ] && [ "$out" = "$USAGE" ] || fail "show FILE: $status"
run frobnicate; [ "$status" = 0 ] && [ "$out" = "$USAGE" ] || fail "unknown word: $status"

# A good e-label.
cat >"$work/good.txt" <<'TXT'
DEV_NAME="GWX-A2"
DEV_OEMNAME="Korvo A2"
DEV_SERIAL_NUMBER="SN0001"
LORA_BAND="us915"
MAC_ADDRESS="02:1A:2B:3C:4D:FF"
LORA_MODULE="2"
LTE_MODULE="2"
E_LABEL_VER="3"
TXT
image before
run download "$work/good.txt"
[ "$status" = 0 ] && [ "$out" = $'open mtd /dev/mtdblock3\n% download success!\n' ] ||
  fail "download: $status [$out] [$err]"
image now
expect_image download 021A2B3C4DFF021A2B3C4D00 "$work/good.txt"
good_image="$work/now.good"; cp "$work/now" "$good_image"

for verb in show showall; do
  run "$verb"
  [ "$status" = 0 ] && [ "$out" = "open mtd /dev/mtdblock3
$(cat "$work/good.txt")

" ] || fail "$verb: $status [$out]"
done

printf '%2000s' "old content" >"$work/upload.txt"
run upload "$work/upload.txt"
[ "$status" = 0 ] && [ "$out" = $'open mtd /dev/mtdblock3\n% upload success!\n' ] || fail "upload: $status [$out]"
cmp -s "$work/upload.txt" "$work/good.txt" || fail "upload: file is not the text"
run upload "$work/missing/dir.txt"
[ "$status" = 1 ] || fail "upload to a missing directory: $status"
has_err "upload to a missing directory" "% upload fail!"

# filled SIZE: the good text with filler lines of an unknown key, SIZE bytes.
filled() {
  python3 - "$work/good.txt" "$1" >"$work/case.txt" <<'PY'
import sys
text, size = open(sys.argv[1]).read(), int(sys.argv[2])
n = 0
while len(text) < size:
    left = size - len(text)
    line = 'X%02d="' % n
    body = min(100, left - len(line) - 2)
    if body < 0:
        text += "\n" * left
        break
    text += line + "x" * body + '"\n'
    n += 1
sys.stdout.write(text)
PY
}

# Refused texts leave the image as it was.
refused() {
  local name="$1" message="$2"
  image before
  run download "$work/case.txt"
  [ "$status" = 1 ] || fail "$name: status $status"
  has_err "$name" "% download fail!"
  [ -z "$message" ] || has_err "$name" "$message"
  image now
  cmp -s "$work/before" "$work/now" || fail "$name: image changed"
}
sed 's/^MAC_ADDRESS=.*/MAC_ADDRESS="02:1A:2B:3C:4D"/' "$work/good.txt" >"$work/case.txt"
refused "short MAC" '% Incorrect mac address in line 5 :  MAC_ADDRESS="02:1A:2B:3C:4D" '
sed '1s/.*/DEV_NAME=GWX-A2/' "$work/good.txt" >"$work/case.txt"
refused "unquoted value" '% wrong format of line 1 :  DEV_NAME=GWX-A2 '
{ cat "$work/good.txt"; echo 'DEV_NAME="GWX-A3"'; } >"$work/case.txt"
refused "key twice" ""
{ cat "$work/good.txt"; printf 'VENDOR_NAME="no line feed"'; } >"$work/case.txt"
refused "last line without line feed" ""
for size in 1023 1500; do
  filled "$size"
  [ "$(wc -c <"$work/case.txt")" = "$size" ] || fail "case builder: $size"
  refused "$size bytes" "% e-label text too long: at most 1022 bytes"
done

# Accepted texts.
accepted() {
  local name="$1" pair="$2" written="$3"
  image before
  run download "$work/case.txt"
  [ "$status" = 0 ] || fail "$name: status $status [$err]"
  image now
  expect_image "$name" "$pair" "$written"
}
: >"$work/case.txt"
accepted "empty file" 000000000000000000000001 "$work/case.txt"
[ "$(head -c 8193 /dev/mtdblock3 | tail -c 1 | od -An -tx1 | tr -d ' ')" = ff ] || fail "empty: no end mark"
{ cat "$work/good.txt"; for i in 9 10 11 12 13 14 15; do echo "EXTRA_$i=\"$i\""; done; echo 'not a key value line'; } >"$work/case.txt"
accepted "unchecked 16th line" 021A2B3C4DFF021A2B3C4D00 "$work/case.txt"
{ cat "$work/good.txt"; echo 'SOMETHING_ELSE="kept"'; } >"$work/case.txt"
accepted "unknown key" 021A2B3C4DFF021A2B3C4D00 "$work/case.txt"
{ cat "$work/good.txt"; printf '\xffDEV_NAME="after the end mark"\n'; } >"$work/case.txt"
accepted "cut at 0xFF" 021A2B3C4DFF021A2B3C4D00 "$work/case.txt"
filled 1022
[ "$(wc -c <"$work/case.txt")" = 1022 ] || fail "case builder: 1022"
accepted "1022 bytes" 021A2B3C4DFF021A2B3C4D00 "$work/case.txt"
printf 'DEV_NAME="GWX-A2"\r\nMAC_ADDRESS="02:1a:2b:3c:4d:5e"\r\n' >"$work/case.txt"
accepted "CR LF lines" 021A2B3C4D5E021A2B3C4D5F "$work/case.txt"

partition absent
run show
[ "$status" = 1 ] || fail "show without a partition: $status"
has_err "show without a partition" "%ERROR: Failed to get ulbex!"

rm -rf "$work"
[ "$fails" = 0 ] && echo "ulbex: all cases passed"
exit $((fails > 0))

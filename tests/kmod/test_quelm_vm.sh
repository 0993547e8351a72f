#!/usr/bin/env bash
# quelm.ko in a VM (qemu, TCG, time-limited): an initramfs with the MTD
# modules, a RAM-backed "factory" partition (phram over reserved memory),
# the built module, ulbex and a static ioctl reader. Each case writes the
# partition, loads the module, reads both records and unloads it; the host
# then compares the records and the kernel log with what they must hold.
set -uo pipefail
B="$SUITE_BINARY_DIR" S="$SUITE_SOURCE_DIR"
reason() { echo "quelm VM test cannot run: $*"; exit 1; }

command -v qemu-system-x86_64 >/dev/null || reason "qemu-system-x86_64 missing (Debian package qemu-system-x86)"
BUSYBOX=$(command -v busybox) || reason "busybox missing (Debian package busybox-static)"
ldd "$BUSYBOX" >/dev/null 2>&1 && reason "$BUSYBOX is not static (Debian package busybox-static)"
command -v cpio >/dev/null || reason "cpio missing (Debian package cpio)"
KDIR=$(cat "$B/kmod/quelm/vm-kernel-dir")
RELEASE=$(cat "$B/kmod/quelm/kernel-release")
# The kernel is unpacked into the source tree's build/ by scripts/install-deps
# (it needs the package registry): a fresh clone that did not run it skips
# this test, saying why (77: skipped).
for f in vmlinuz mtd.ko mtd_blkdevs.ko mtdblock.ko phram.ko; do
  [ -s "$KDIR/$f" ] || { echo "quelm VM test skipped: $KDIR/$f missing (scripts/install-deps unpacks the kernel)"; exit 77; }
done
KO="$B/kmod/quelm/kbuild/quelm.ko"
READER="$B/tests/peers/quelm-reader/quelm-reader"
ULBEX="$B/tools/ulbex/ulbex"
for f in "$KO" "$READER" "$ULBEX"; do [ -s "$f" ] || reason "$f not built"; done

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# The module file itself.
[ "$(modinfo -F license "$KO")" = GPL ] || fail "license is not GPL"
case "$(modinfo -F vermagic "$KO")" in "$RELEASE "*) ;; *) fail "vermagic $(modinfo -F vermagic "$KO") is not $RELEASE's" ;; esac
grep -q ' __ksymtab_emod_get_eth_num$' <(nm "$KO") || fail "emod_get_eth_num is not exported"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root"/{bin,dev,proc,sys,lib,cases,texts}
cp "$BUSYBOX" "$root/bin/busybox"
cp "$KDIR"/*.ko "$KO" "$READER" "$ULBEX" "$root/"
# ulbex with the libraries it is linked with (sanitizer runtimes included).
for lib in $(ldd "$ULBEX" | grep -o '/[^ ]*'); do cp -L --parents "$lib" "$root/"; done
printf 'find_mtd_index() { [ "$1" = factory ] && echo 0; }\n' >"$root/lib/functions.sh"

python3 - "$root" <<'PY'
import sys
root = sys.argv[1]
open(root + "/ff.bin", "wb").write(b"\xff" * (1 << 20))
good = ('DEV_NAME="GWX-A2"\nDEV_OEMNAME="Korvo A2"\nDEV_SERIAL_NUMBER="SN-0001"\n'
        'VENDOR_NAME="Korvo Vendor"\nMAC_ADDRESS="02:1A:2B:3C:4D:FF"\nLORA_BAND="us915"\n'
        'LORA_MODULE="2"\nLTE_MODULE="2"\nE_LABEL_VER="3"\n')
open(root + "/texts/good.txt", "w").write(good)
open(root + "/texts/shorter.txt", "w").write(
    'DEV_NAME="GWX-A4"\nMAC_ADDRESS="02:1A:2B:3C:4D:01"\n')
windows = {
    "crlf": '  DEV_NAME="GWX-A4T"\r\n\tMAC_ADDRESS=021A2B3C4D5E\r\nLORA_BAND=EU868\r\n',
    "multicast": 'DEV_NAME="GWX-A2"\nMAC_ADDRESS="03:11:22:33:44:55"\nVENDOR_NAME="Kept Vendor"\n',
    "twice": 'DEV_NAME="GWX-A2-LONG-NAME"\nDEV_NAME="GWX-A3"\nMAC_ADDRESS="02:00:00:00:00:07"\n',
    "fullwidth": 'DEV_NAME="%s"\nMAC_ADDRESS="02:00:00:00:00:08"\nLORA_BAND="%s"\n'
                 'GATEWAY_EUI="%s"\nCUSTOMER_CODE="ABCDEFG"\n' % ("N" * 32, "U" * 20, "E" * 70),
}
for name, text in windows.items():
    data = text.encode() + b"\xff"
    open("%s/cases/%s.bin" % (root, name), "wb").write(data.ljust(1024, b"\xff"))
PY

cat >"$root/init" <<'EOF_INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
insmod /mtd.ko && insmod /phram.ko phram=factory,0x8000000,1Mi &&
  insmod /mtd_blkdevs.ko && insmod /mtdblock.ko || echo "@@SETUP failed"
grep -q '"factory"' /proc/mtd || echo "@@SETUP no factory partition"
erase() { dd if=/ff.bin of=/dev/mtdblock0 bs=65536 2>/dev/null; sync; }
window() { dd if="/cases/$1.bin" of=/dev/mtdblock0 bs=1024 seek=8 conv=notrunc 2>/dev/null; sync; }
run_case() {
  echo "@@CASE $1"
  echo "@@CASE $1" >/dev/kmsg
  insmod /quelm.ko || echo "@@INSMOD failed"
  /quelm-reader
  rmmod quelm || echo "@@RMMOD failed"
  [ -e /dev/quelm ] && echo "@@DEV left after rmmod"
}
erase; run_case erased
erase; /ulbex download /texts/good.txt >/dev/null 2>&1 || echo "@@ULBEX failed"; run_case ulbex_good
/ulbex download /texts/shorter.txt >/dev/null 2>&1 || echo "@@ULBEX failed"; run_case ulbex_shorter
for c in crlf multicast twice fullwidth; do erase; window "$c"; run_case "$c"; done
echo "@@DMESG"
dmesg
echo "@@END"
poweroff -f
EOF_INIT
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc 2>/dev/null | gzip -1 >"$work/initrd.gz") || reason "cannot pack the initramfs"

# Never -enable-kvm: TCG only, bounded in time.
timeout 240 qemu-system-x86_64 -accel tcg -m 256M -nographic -no-reboot \
  -kernel "$KDIR/vmlinuz" -initrd "$work/initrd.gz" \
  -append 'console=ttyS0 memmap=1M$0x8000000 panic=-1 oops=panic loglevel=1' \
  </dev/null >"$work/console.log" 2>&1
status=$?
[ "$status" = 0 ] || fail "qemu ended with status $status"

python3 - "$work/console.log" <<'PY' || fails=$((fails + 1))
import re, sys

log = open(sys.argv[1], errors="replace").read().replace("\r", "")
ok = True
def fail(msg):
    global ok
    ok = False
    print("FAIL:", msg)

if "@@END" not in log:
    print(log[-3000:])
    fail("the VM did not finish")
for bad in ("@@SETUP", "@@INSMOD", "@@RMMOD", "@@DEV", "@@ULBEX"):
    if bad in log:
        fail("in the VM: " + log[log.index(bad):].splitlines()[0])
console, _, dmesg = log.partition("@@DMESG")

cases, logs = {}, {}
for block in console.split("@@CASE ")[1:]:
    name = block.split("\n", 1)[0].strip()
    cases[name] = dict(re.findall(r"^@@(\w+) (\S+)$", block, re.M))
for block in dmesg.split("@@CASE ")[1:]:
    logs[block.split("\n", 1)[0].strip()] = block

def text(s, width):
    return s.encode().ljust(width, b"\0")[:width]
def u32(v):
    return v.to_bytes(4, "little")

DEFAULT_MAC = None
def check(name, elbl, fc, valid, log_has=()):
    c = cases.get(name)
    if not c:
        return fail(name + ": no output")
    e, f = bytes.fromhex(c.get("ELBL", "")), bytes.fromhex(c.get("FC", ""))
    if len(e) != 577 or len(f) != 308:
        return fail("%s: records of %d and %d bytes" % (name, len(e), len(f)))
    for off, want in elbl:
        if e[off:off + len(want)] != want:
            fail("%s: e-label at 0x%03x is %s, want %s" % (name, off, e[off:off + len(want)].hex(), want.hex()))
    for off, want in fc:
        if f[off:off + len(want)] != want:
            fail("%s: features at %d are %s, want %s" % (name, off, f[off:off + len(want)].hex(), want.hex()))
    if e[0x80:0x86] != e[0x86:0x8c]:
        fail(name + ": second MAC is not a copy of the first")
    for k, v in (("SIZE641", "EINVAL"), ("NR2", "EINVAL"), ("BADADDR", "EFAULT"), ("KADDR", "EFAULT")):
        if c.get(k) != v:
            fail("%s: %s gave %s, want %s" % (name, k, c.get(k), v))
    kl = logs.get(name, "")
    invalid = "E-Info data is invalid, using default data." in kl
    if invalid == valid:
        fail("%s: e-label %s but the log says otherwise" % (name, "valid" if valid else "invalid"))
    for want in ("quelm_init", "quelm_exit", "not support", "can not accessed!") + tuple(log_has):
        if want not in kl:
            fail("%s: log lacks %r" % (name, want))
    return e

defaults = [(0x000, text("GWX-A5", 32)), (0x020, text("GWX-A5", 32)),
            (0x040, text("000000000000000000", 32)), (0x170, text("CN470", 16)), (0x240, b"\x01")]
e = check("erased", defaults, [(0, text("GWX-A5", 32)), (36, u32(10))], False)
if e is not None and (e[0x80] & 3 != 2 or e[0x83:0x86] != b"\0\0\0"):
    fail("erased: default MAC %s is not a local unicast prefix + 00:00:00" % e[0x80:0x86].hex())
check("ulbex_good",
      [(0x000, text("GWX-A2", 32)), (0x020, text("Korvo A2", 32)), (0x040, text("SN-0001", 32)),
       (0x080, bytes.fromhex("021A2B3C4DFF021A2B3C4DFF")), (0x09c, text("Korvo Vendor", 32)),
       (0x160, text("2", 8)), (0x168, text("2", 8)), (0x170, text("us915", 16)), (0x240, b"\x03")],
      [(0, text("GWX-A2", 32)), (36, u32(3)), (40, bytes([0, 1, 2, 0])), (48, u32(1)),
       (64, u32(3)), (140, bytes.fromhex("012A29FFFF"))],
      True, ("MacAddr      = 02:1A:2B:3C:4D:FF",))
check("ulbex_shorter",
      [(0x000, text("GWX-A4", 32)), (0x020, bytes(32)), (0x09c, bytes(32)), (0x170, bytes(16)),
       (0x080, bytes.fromhex("021A2B3C4D01"))],
      [(0, text("GWX-A4", 32)), (36, u32(5))], True)
check("crlf",
      [(0x000, text("GWX-A4T", 32)), (0x080, bytes.fromhex("021A2B3C4D5E")), (0x170, text("EU868", 16))],
      [(0, text("GWX-A4T", 32)), (64, u32(2)), (147, text("/dev/ttyS2", 128))], True)
check("multicast", defaults + [(0x09c, text("Kept Vendor", 32))], [(0, text("GWX-A5", 32))], False)
check("twice", [(0x000, text("GWX-A3", 32))], [(0, text("GWX-A3", 32)), (36, u32(4))], True)
check("fullwidth",
      [(0x000, b"N" * 32), (0x020, bytes(32)), (0x154, b"ABCD"), (0x158, bytes(8)),
       (0x170, b"U" * 16), (0x180, b"E" * 64), (0x1c0, bytes(64))],
      [(0, text("DEFAULT", 32)), (64, u32(0))], True,
      ("DevName      = " + "N" * 32 + " DevOEMName   = \n",))
for bad in ("Oops", "BUG:", "Call Trace", "general protection"):
    if bad in dmesg:
        fail("kernel log shows " + bad)
if len(cases) != 7:
    fail("ran %d cases, want 7" % len(cases))
sys.exit(0 if ok else 1)
PY

[ "$fails" = 0 ] && echo "quelm VM test: all cases passed"
exit $((fails > 0))

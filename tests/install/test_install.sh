#!/usr/bin/env bash
# A firmware build's staging tree (DESTDIR=... cmake --install BUILD --prefix
# /usr): every deliverable at its place, nothing of the tests, peers or
# benchmarks, and no program that still looks into the build tree.
set -uo pipefail
build="$SUITE_BINARY_DIR"
stage="$SUITE_SCRATCH/stage"
# cmake --install notes what it wrote in the build tree: an overlay, private
# to this sandbox, takes that note instead.
mkdir -p "$SUITE_SCRATCH/build-upper" "$SUITE_SCRATCH/build-work"
mount -t overlay overlay \
  -o "lowerdir=$build,upperdir=$SUITE_SCRATCH/build-upper,workdir=$SUITE_SCRATCH/build-work" "$build" || exit 1
DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$SUITE_SCRATCH/install.log" 2>&1 ||
  { cat "$SUITE_SCRATCH/install.log"; echo "FAIL: cmake --install"; exit 1; }

release=$(cat "$build/kmod/quelm/kernel-release")
want=$(sort <<LIST
/lib/modules/$release/extra/quelm.ko
/usr/bin/fw-header-check
/usr/bin/korvo-agent
/usr/bin/lte-at-tool
/usr/bin/nscfg-export
/usr/bin/radio-mcu-tool
/usr/bin/tarnwick
/usr/bin/ulbex
/usr/include/devconf.h
/usr/include/devconf_platform.h
/usr/lib/libdevconf-lite.so
/usr/lib/libdevconf.so
/usr/sbin/brennic
/usr/sbin/meskot
/usr/sbin/trobik
/usr/share/korvo/shadow_schema.json
LIST
)
got=$(cd "$stage" && find . ! -type d | sed 's|^\.||' | sort)
fails=0
if [ "$got" != "$want" ]; then
  echo "FAIL: staged files differ from the deliverables (< expected, > staged):"
  diff <(echo "$want") <(echo "$got")
  fails=1
fi
for f in "$stage"/usr/bin/* "$stage"/usr/sbin/* "$stage"/usr/lib/*.so; do
  if readelf -d "$f" | grep -q -- "$build"; then
    echo "FAIL: ${f#"$stage"} keeps a run path into the build tree"
    fails=1
  fi
done
# The public headers stand on their own.
echo '#include <devconf.h>
#include <devconf_platform.h>
int main(void) { return 0; }' >"$SUITE_SCRATCH/use.c"
cc -fsyntax-only -I"$stage/usr/include" "$SUITE_SCRATCH/use.c" || { echo "FAIL: headers"; fails=1; }
[ "$fails" = 0 ] && echo "install: staging tree holds the deliverables"
exit "$fails"

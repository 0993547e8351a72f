# Loop devices for script tests (source it; root, in the sandbox's private
# /dev). loop_attach IMAGE sets LOOP_DEV, LOOP_MAJOR and LOOP_MINOR and
# detaches the device when the script exits, failure included.

_loop_devs=()

_loop_detach_all() {
  local d
  for d in "${_loop_devs[@]}"; do losetup -d "$d" 2>/dev/null; done
  _loop_devs=()
}

# loop_attach IMAGE
loop_attach() {
  local image="$1" n try
  [ -e /dev/loop-control ] || mknod -m 600 /dev/loop-control c 10 237 || return 1
  trap _loop_detach_all EXIT
  # Another process may take the free device first: ask again.
  for try in 1 2 3 4 5 6 7 8 9 10; do
    n=$(losetup -f 2>/dev/null) || n=""
    n=${n#/dev/loop}
    [ -n "$n" ] || { sleep 0.1; continue; }
    [ -e "/dev/loop$n" ] || mknod -m 600 "/dev/loop$n" b 7 "$n" || return 1
    if losetup "/dev/loop$n" "$image" 2>/dev/null; then
      _loop_devs+=("/dev/loop$n")
      LOOP_DEV="/dev/loop$n" LOOP_MAJOR=7 LOOP_MINOR="$n"
      return 0
    fi
    sleep 0.1
  done
  echo "loop_attach: no free loop device for $image" >&2
  return 1
}

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The packaged service and the containment tests on a booted Debian 12
# kernel: a qemu machine per architecture, booted from a cached Debian root
# (tests/vm/image.sh) with the root's own kernel and initrd, pure cgroup v2
# with every controller. The packages, the test build and the sources go in
# on a second disk; a unit in the guest runs tests/vm/guest.sh and powers
# off; the results are read back from that disk after qemu has ended.
# Needs root. Exits non-zero on any failure.
#
#   tests/vm/ci.sh
#
# ZORVCACHE_DEBS_DIR   the built .deb files (what tests/packages/ci.sh OUT_DIR
#                      leaves); without it they are built here
# ZORVCACHE_VM_BUILD   the normal build whose tests run in the guest
#                      (default: build); its libraries are found through the
#                      tests' RUNPATH, so it goes in at the same path
# ZORVCACHE_VM_CACHE   where the images are kept (default
#                      /var/cache/zorvcacheclient-vm)
# ZORVCACHE_VM_ACCEL   kvm or tcg (default: kvm where the processor offers
#                      hardware virtualisation to this machine, else tcg)
#
# The guest has no network (-nic none): the HTTPS server the service posts
# to runs in the guest, on its own 127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/vm
started=$SECONDS

if [ "$(id -u)" -ne 0 ]; then
  echo "vm: needs root (debootstrap, mkfs.ext4 -d of root-owned files)" >&2
  exit 1
fi
fail() { echo "vm: FAIL: $*" >&2; exit 1; }
step() { echo "-- $* ($((SECONDS - started)) s)"; }

build=$(realpath -m "${ZORVCACHE_VM_BUILD:-$root/build}")
[ -x "$build/tests/containment_test" ] ||
  fail "$build holds no built tests (build the tree first, as ./build.sh test does)"

work=$(mktemp -d /var/tmp/zorvcache-vm.XXXXXX)
qemu_pid=''
# qemu runs under timeout, which passes SIGTERM on to it: qemu ends at once
# (the guest is thrown away), and SIGKILL follows if it has not.
stop_qemu() {
  local i
  kill -TERM "$qemu_pid" 2>/dev/null
  for ((i = 0; i < 100; i++)); do
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$qemu_pid" 2>/dev/null
  wait "$qemu_pid" 2>/dev/null
  qemu_pid=''
}
cleanup() {
  local status=$?
  set +e
  [ -z "$qemu_pid" ] || stop_qemu
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

debs=${ZORVCACHE_DEBS_DIR:-}
if [ -z "$debs" ]; then
  step "building the packages (tests/packages/ci.sh)"
  debs=$work/built
  bash "$root/tests/packages/ci.sh" "$debs"
fi

# The packages' own dependencies, for the image: every Depends and
# Pre-Depends of the built runtime packages (not -dev, not -dbgsym) but
# themselves, first alternatives, no versions.
depends_of_debs() {  # DIR
  local deb own=" " all=""
  for deb in "$1"/*.deb; do
    case $deb in *-dbgsym_* | *-dev_*) continue ;; esac
    own+="$(dpkg-deb -f "$deb" Package) "
    all+="$(dpkg-deb -f "$deb" Pre-Depends Depends | sed -n 's/^[A-Za-z-]*: //p'),"
  done
  tr ',' '\n' <<<"$all" | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | sort -u |
    while read -r package; do
      if [ -n "$package" ] && [[ $own != *" $package "* ]]; then printf '%s,' "$package"; fi
    done | sed 's/,$//'
}
export ZORVCACHE_VM_DEPENDS
ZORVCACHE_VM_DEPENDS=$(depends_of_debs "$debs")

accel=${ZORVCACHE_VM_ACCEL:-}
if [ -z "$accel" ]; then
  # /dev/kvm can be there without hardware virtualisation behind it, and such
  # a KVM cannot run a stock kernel: the processor's flags tell.
  if [ -c /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo; then accel=kvm; else accel=tcg; fi
fi

# The second disk: the sources and the build at their own paths (the tests
# name both), the packages as version 1 and a repacked version 2, and
# promtool, which checks the metrics file.
make_test_disk() {  # ARCH DISK
  local arch=$1 disk=$2 stage=$work/stage-$1
  mkdir -p "$stage/src" "$stage/build" "$stage/results" "$stage/work"
  (cd "$root" && git ls-files -z -co --exclude-standard |
    while IFS= read -r -d '' file; do
      if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
    done | tar --null -T - -cf -) | tar -C "$stage/src" -xf -
  # The objects are not needed: the programs, the libraries and what the
  # tests read beside them are.
  tar -C "$build" --exclude=./CMakeFiles --exclude='*/CMakeFiles' --exclude='*.o' \
    --exclude=./debs -cf - . | tar -C "$stage/build" -xf -
  (
    work=$stage/work
    source "$root/tests/system/service_packages.sh"
    rm -rf "$work/repack"
    declare -p runtime everything version version2 >"$stage/packages.sh"
  ) || fail "the packages could not be prepared"
  install -m 0755 "$(command -v promtool)" "$stage/promtool"
  cat >"$stage/run.sh" <<RUN
# Written by tests/vm/ci.sh: the paths of the host's tree, then the test.
set -euo pipefail
mkdir -p '$root'
mount --bind /srv/vmtest/src '$root'
mkdir -p '$build'
mount --bind /srv/vmtest/build '$build'
exec bash '$root/tests/vm/guest.sh' '$arch' '$build' /srv/vmtest/work
RUN
  mkfs.ext4 -q -F -L vmtest -d "$stage" "$disk" "$(($(du -sm "$stage" | cut -f1) * 3 / 2 + 512))M" >&2
  rm -rf --one-file-system "$stage"
}

# Boots ARCH's image with DISK as the second disk, within SECONDS, and shows
# what the guest wrote. The root disk is a snapshot: the cached image is
# never written.
boot() {  # ARCH IMAGE_DIR DISK SECONDS
  local arch=$1 image=$2 disk=$3 seconds=$4 console=$work/console-$1.log machine status=0
  case $arch in
    amd64)
      machine=(qemu-system-x86_64 -M q35 -m 1536 -smp 2)
      [ "$accel" = kvm ] && machine+=(-accel kvm -cpu host) ||
        machine+=(-accel tcg,tb-size=256 -cpu max)
      tty=ttyS0
      ;;
  esac
  echo "vm: $arch under ${machine[0]} with $accel ($([ "$accel" = kvm ] && echo "hardware virtualisation" || echo "full emulation")), bound $seconds s"
  TMPDIR=$work timeout --kill-after=10 "$seconds" "${machine[@]}" -nodefaults -no-reboot \
    -display none -monitor none -serial "file:$console" -nic none \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=$tty panic=1 systemd.show_status=0" \
    -drive "file=$image/root.img,format=raw,if=virtio,snapshot=on" \
    -drive "file=$disk,format=raw,if=virtio" </dev/null >"$work/qemu-$arch.log" 2>&1 &
  qemu_pid=$!
  wait "$qemu_pid" || status=$?
  qemu_pid=''
  debugfs -R 'cat /results/log.txt' "$disk" 2>/dev/null | sed "s/^/[$arch] /" || true
  if [ "$status" -ne 0 ]; then
    cat "$work/qemu-$arch.log" >&2
    tail -n 40 "$console" >&2
    [ "$status" -ne 124 ] && [ "$status" -ne 137 ] || fail "$arch: the guest did not end within $seconds s"
    fail "$arch: qemu ended with status $status (a host short of memory may have killed it)"
  fi
  local said
  said=$(sed -n 's/^vmtest: finished with status \([0-9]*\).*/\1/p' "$console" | tail -n 1)
  if [ -z "$said" ]; then
    tail -n 40 "$console" >&2
    fail "$arch: the guest powered off without its completion line"
  fi
  [ "$(debugfs -R 'cat /results/status' "$disk" 2>/dev/null)" = "$said" ] ||
    fail "$arch: the status on the disk is not the one on the console ($said)"
  [ "$said" = 0 ] || fail "$arch: the guest's checks failed (status $said; its log above)"
}

run_part() {  # ARCH SECONDS
  local arch=$1 begun=$SECONDS image
  step "$arch: the image"
  image=$(bash "$here/image.sh" "$arch") || fail "$arch: no image"
  step "$arch: the test disk"
  make_test_disk "$arch" "$work/test-$arch.img"
  step "$arch: booting"
  boot "$arch" "$image" "$work/test-$arch.img" "$2"
  echo "vm: $arch passed in $((SECONDS - begun)) s"
}

# The bound: what a warm run takes on two busy cores under full emulation,
# several times over.
run_part amd64 1500
# arm64 is not booted here yet: its root needs debootstrap's second stage
# run by arm64 programs, which this machine can only do by registering
# qemu-user with binfmt_misc for the whole machine (image.sh says so).
# The hook for the power-cut rounds: they need the agent's durable state
# store (run --state-dir), which is not there yet; they come with it.
echo "vm: all passed in $((SECONDS - started)) s"

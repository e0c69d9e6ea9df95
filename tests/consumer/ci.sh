#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Unpacks the Debian packages into a throwaway root (never the machine's /usr),
# then builds and runs a small consumer against that root twice: found through
# find_package(zorvcacheclient CONFIG) and through pkg-config. Exits non-zero
# on any failure.
#
#   tests/consumer/ci.sh DEB_DIR   the .deb files of one build
#   tests/consumer/ci.sh           builds the packages first (tests/packages/ci.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -eq 0 ]; then
  exec bash "$root/tests/packages/ci.sh"
fi
debs=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "consumer: $*" >&2
  exit 1
}

sysroot=$work/root
mkdir "$sysroot"
found=0
for deb in "$debs"/*.deb; do
  [ -e "$deb" ] || continue
  case $(basename "$deb") in *-dbgsym_*) continue ;; esac
  dpkg -x "$deb" "$sysroot"
  found=$((found + 1))
done
[ "$found" -gt 0 ] || fail "no .deb files in $debs"
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=$sysroot/usr/lib/$triplet
[ -f "$libdir/pkgconfig/zorvcacheclient.pc" ] || fail "no zorvcacheclient.pc in $libdir/pkgconfig"

# A collection to run: two collectors with known output, and a fresh key made
# by the packaged tool.
mkdir "$work/run"
printf '#!/bin/sh\necho first output\n' >"$work/run/first.sh"
printf '#!/bin/sh\necho second output\n' >"$work/run/second.sh"
chmod +x "$work/run/first.sh" "$work/run/second.sh"
printf 'interval=60\nname=basic\npath="one:%s, two:%s"\n' \
  "$work/run/first.sh" "$work/run/second.sh" >"$work/run/config"
LD_LIBRARY_PATH=$libdir "$sysroot/usr/bin/zorvcache" keygen "$work/run/key"

# pkg-config reads the installed .pc files (plain /usr paths) with the root as
# sysroot. Every path a .pc file names is then looked up inside the root, so
# the root also gets the host's JsonCpp headers, which the packages depend on.
jsoncpp_include=$(pkg-config --variable=includedir jsoncpp)
mkdir -p "$sysroot$(dirname "$jsoncpp_include")"
[ -e "$sysroot$jsoncpp_include" ] || ln -s "$jsoncpp_include" "$sysroot$jsoncpp_include"
pc_libdir=$libdir/pkgconfig:/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig

for find in config pkgconfig; do
  echo "-- consumer found through $find"
  if [ "$find" = config ]; then
    env=()
    options=(-DCMAKE_PREFIX_PATH="$sysroot/usr")
  else
    env=(PKG_CONFIG_LIBDIR="$pc_libdir" PKG_CONFIG_SYSROOT_DIR="$sysroot")
    options=()
  fi
  env "${env[@]}" cmake -S "$root/tests/consumer" -B "$work/$find" -G Ninja \
    -DCONSUMER_FIND=$find "${options[@]}" >"$work/$find.log" ||
    { cat "$work/$find.log"; fail "cannot configure the consumer through $find"; }
  env "${env[@]}" cmake --build "$work/$find" -v >>"$work/$find.log" ||
    { cat "$work/$find.log"; fail "cannot build the consumer through $find"; }
  # It must have been built from the root, not from anything installed on the machine.
  grep -q -- "-I$sysroot/usr/include\b\|-isystem $sysroot/usr/include\b" "$work/$find.log" ||
    { cat "$work/$find.log"; fail "the consumer through $find was not compiled against $sysroot"; }
  grep -q -- "$libdir/libzorvcacheclient.so" "$work/$find.log" ||
    { cat "$work/$find.log"; fail "the consumer through $find was not linked against $libdir"; }
  LD_LIBRARY_PATH=$libdir "$work/$find/consumer" "$work/run/key" "$work/run/config" \
    "one=first output" "two=second output"
done
echo "consumer: all checks passed"

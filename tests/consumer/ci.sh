#!/usr/bin/env bash
# Installs the normal build into a temporary prefix, then builds and runs a
# small consumer against it twice: found through find_package(zorvcacheclient
# CONFIG) and through pkg-config. Also makes the Debian packages and checks
# their names, files and dependencies. Exits non-zero on any failure.
#
#   tests/consumer/ci.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "consumer: $*" >&2
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pcfile=$(find "$prefix" -name zorvcacheclient.pc -print -quit)
[ -n "$pcfile" ] || fail "no zorvcacheclient.pc installed"
libdir=$(dirname "$(dirname "$pcfile")")

# A collection to run: two collectors with known output, and a fresh key.
mkdir "$work/run"
printf '#!/bin/sh\necho first output\n' >"$work/run/first.sh"
printf '#!/bin/sh\necho second output\n' >"$work/run/second.sh"
chmod +x "$work/run/first.sh" "$work/run/second.sh"
printf 'interval=60\nname=basic\npath="one:%s, two:%s"\n' \
  "$work/run/first.sh" "$work/run/second.sh" >"$work/run/config"
LD_LIBRARY_PATH=$libdir "$prefix/bin/zorvcache" keygen "$work/run/key"

for find in config pkgconfig; do
  echo "-- consumer found through $find"
  PKG_CONFIG_PATH=$libdir/pkgconfig cmake -S "$root/tests/consumer" -B "$work/$find" -G Ninja \
    -DCONSUMER_FIND=$find -DCMAKE_PREFIX_PATH="$prefix" >"$work/$find.log" ||
    { cat "$work/$find.log"; fail "cannot configure the consumer through $find"; }
  cmake --build "$work/$find" >>"$work/$find.log" ||
    { cat "$work/$find.log"; fail "cannot build the consumer through $find"; }
  LD_LIBRARY_PATH=$libdir "$work/$find/consumer" "$work/run/key" "$work/run/config" \
    "one=first output" "two=second output"
done

echo "-- Debian packages"
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
package() {  # NAME: the path of its .deb
  local deb
  deb=$(find "$work/packages" -maxdepth 1 -name "${1}_*.deb" -print -quit)
  [ -n "$deb" ] || fail "package $1 was not made"
  echo "$deb"
}
holds() {  # NAME PATH
  local files
  files=$(dpkg-deb -c "$(package "$1")")
  grep -q " \./usr/$2\( \|$\)" <<<"$files" || fail "$1 does not hold /usr/$2"
}
depends() {  # NAME DEPENDENCY
  dpkg-deb -f "$(package "$1")" Depends | grep -q "\b$2\b" || fail "$1 does not depend on $2"
}
holds libzorvcore7 lib/libzorvcore.so.7
holds libzorvcacheclient7 lib/libzorvcacheclient.so.7
holds libzorvcacheclient-dev include/zorvcacheclient/zorvcacheclient.h
holds libzorvcacheclient-dev lib/libzorvcacheclient.so
holds libzorvcacheclient-dev lib/pkgconfig/zorvcacheclient.pc
holds libzorvcore-dev include/zorvcore/zorvcore.h
holds zorvcore-tools bin/zorvcore-keygen
holds zorvcache-tools bin/zorvcache
holds zorvcache-tools share/man/man1/zorvcache.1.gz
holds zorvcache-tools lib/systemd/system/zorvcache.service
depends libzorvcacheclient7 libzorvcore7
depends libzorvcacheclient7 libjsoncpp25
depends libzorvcacheclient-dev libzorvcacheclient7
depends zorvcache-tools libzorvcacheclient7
runtime_files=$(dpkg-deb -c "$(package libzorvcacheclient7)")
grep -q "include/\|\.so$" <<<"$runtime_files" && fail "libzorvcacheclient7 holds development files"
dpkg-deb -I "$(package libzorvcacheclient7)" shlibs | grep -q "^libzorvcacheclient 7 " ||
  fail "libzorvcacheclient7 has no shlibs entry for soname 7"
echo "consumer: all checks passed"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs a small consumer against an installed zorvcacheclient twice:
# found through find_package(zorvcacheclient CONFIG) and through pkg-config.
# Exits non-zero on any failure. What it is installed from:
#
#   tests/consumer/ci.sh DEB_DIR          the .deb files of one build, unpacked
#                                         into a throwaway root (never the
#                                         machine's /usr)
#   tests/consumer/ci.sh --install BUILD  a built tree, installed with
#                                         cmake --install into a temporary
#                                         prefix (not the one it was configured
#                                         for); its programs must then start
#                                         without LD_LIBRARY_PATH, also once the
#                                         prefix is moved
#   tests/consumer/ci.sh                  builds the packages first
#                                         (tests/packages/ci.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -eq 0 ]; then
  exec bash "$root/tests/packages/ci.sh"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "consumer: $*" >&2
  exit 1
}

triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
if [ "$1" = --install ]; then
  [ $# -eq 2 ] || fail "usage: ci.sh --install BUILD_DIR"
  build=$(cd "$2" && pwd)
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log"; fail "cannot install $build into $prefix"; }
  libdir=$(find "$prefix" -name libzorvcacheclient.so.7 -printf '%h' -quit)
  [ -n "$libdir" ] || fail "no libzorvcacheclient.so.7 installed under $prefix"
  include=$prefix/include
  bin=$prefix/bin
  # The installed programs find their libraries themselves.
  unset LD_LIBRARY_PATH
  run_env=()
  config_options=(-DCMAKE_PREFIX_PATH="$prefix")
  pc_env=(PKG_CONFIG_PATH="$libdir/pkgconfig")
  for program in zorvcache zorvcore-keygen; do
    "$bin/$program" --help >"$work/help" 2>&1 ||
      { cat "$work/help"; fail "the installed $program does not start"; }
    grep -q "^Usage: $program" "$work/help" || fail "the installed $program prints no usage"
  done
  # Every program has a library search path relative to itself, never the
  # build tree's; a library needs one only for the libraries it links.
  for file in "$bin"/* "$libdir"/lib*.so.*.*; do
    runpath=$(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
    case $runpath in
      '$ORIGIN' | '$ORIGIN/'*) ;;
      '') [ "${file#"$bin"/}" = "$file" ] || fail "${file#"$prefix"/} has no RUNPATH" ;;
      *) fail "${file#"$prefix"/} has the library search path '$runpath', not one from \$ORIGIN" ;;
    esac
  done
  # The pkg-config files name the prefix installed to.
  pc_prefix=$(env "${pc_env[@]}" pkg-config --variable=prefix zorvcacheclient)
  [ "$pc_prefix" = "$prefix" ] || fail "zorvcacheclient.pc names the prefix $pc_prefix, not $prefix"
  # The example configurations name the collectors installed with them.
  "$bin/zorvcache" check --config "$prefix/share/zorvcache/examples/config" ||
    fail "zorvcache check rejects the installed example configurations"
else
  debs=$(cd "$1" && pwd)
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
  libdir=$sysroot/usr/lib/$triplet
  [ -f "$libdir/pkgconfig/zorvcacheclient.pc" ] || fail "no zorvcacheclient.pc in $libdir/pkgconfig"
  include=$sysroot/usr/include
  bin=$sysroot/usr/bin
  # The packaged programs look in /usr/lib/<triplet> only.
  run_env=(LD_LIBRARY_PATH="$libdir")
  config_options=(-DCMAKE_PREFIX_PATH="$sysroot/usr")
  # pkg-config reads the installed .pc files (plain /usr paths) with the root
  # as sysroot. Every path a .pc file names is then looked up inside the root,
  # so the root also gets the host's JsonCpp headers, which the packages
  # depend on.
  jsoncpp_include=$(pkg-config --variable=includedir jsoncpp)
  mkdir -p "$sysroot$(dirname "$jsoncpp_include")"
  [ -e "$sysroot$jsoncpp_include" ] || ln -s "$jsoncpp_include" "$sysroot$jsoncpp_include"
  pc_env=(PKG_CONFIG_LIBDIR="$libdir/pkgconfig:/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig"
          PKG_CONFIG_SYSROOT_DIR="$sysroot")
fi

# A collection to run: two collectors with known output, and a fresh key made
# by the installed tool.
mkdir "$work/run"
printf '#!/bin/sh\necho first output\n' >"$work/run/first.sh"
printf '#!/bin/sh\necho second output\n' >"$work/run/second.sh"
chmod +x "$work/run/first.sh" "$work/run/second.sh"
printf 'interval=60\nname=basic\npath="one:%s, two:%s"\n' \
  "$work/run/first.sh" "$work/run/second.sh" >"$work/run/config"
env "${run_env[@]}" "$bin/zorvcache" keygen "$work/run/key"

for find in config pkgconfig; do
  echo "-- consumer found through $find"
  if [ "$find" = config ]; then
    env=()
    options=("${config_options[@]}")
  else
    env=("${pc_env[@]}")
    options=()
  fi
  env "${env[@]}" cmake -S "$root/tests/consumer" -B "$work/$find" -G Ninja \
    -DCONSUMER_FIND=$find "${options[@]}" >"$work/$find.log" ||
    { cat "$work/$find.log"; fail "cannot configure the consumer through $find"; }
  env "${env[@]}" cmake --build "$work/$find" -v >>"$work/$find.log" ||
    { cat "$work/$find.log"; fail "cannot build the consumer through $find"; }
  # It must have been built from the install, not from anything installed on
  # the machine.
  grep -q -- "-I$include\b\|-isystem $include\b" "$work/$find.log" ||
    { cat "$work/$find.log"; fail "the consumer through $find was not compiled against $include"; }
  grep -q -- "$libdir/libzorvcacheclient.so" "$work/$find.log" ||
    { cat "$work/$find.log"; fail "the consumer through $find was not linked against $libdir"; }
  env "${run_env[@]}" "$work/$find/consumer" "$work/run/key" "$work/run/config" \
    "one=first output" "two=second output"
done

if [ -n "${prefix:-}" ]; then
  # The whole prefix moved elsewhere still starts.
  mv "$prefix" "$work/moved"
  "$work/moved/bin/zorvcache" --help >"$work/help" 2>&1 ||
    { cat "$work/help"; fail "zorvcache does not start once its prefix is moved"; }
fi
echo "consumer: all checks passed"

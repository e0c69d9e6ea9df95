#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages of this tree with dpkg-buildpackage (and so the
# package's own test run), fails on any lintian error or warning, checks what
# the packages hold and what the maintainer scripts of zorvcache do, then runs
# the consumer test over them. Exits non-zero on any failure.
#
#   tests/packages/ci.sh [OUT_DIR]   OUT_DIR keeps the packages and the build log
#
# JOBS (default: all cores) sets the build's parallel=; DEB_BUILD_OPTIONS is
# passed on (nocheck skips the test run).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/packages
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$SECONDS

fail() {
  echo "packages: $*" >&2
  exit 1
}

# dpkg-buildpackage builds inside the tree and writes the packages beside it,
# so it runs on a copy of the working tree: tracked and new files as they are
# now, nothing git ignores (build directories), nothing deleted.
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src=$work/zorvcacheclient-${version%-*}
mkdir "$src"
git -C "$root" ls-files -z -co --exclude-standard |
  while IFS= read -r -d '' file; do
    if [ -e "$root/$file" ] || [ -L "$root/$file" ]; then printf '%s\0' "$file"; fi
  done |
  tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -

echo "-- dpkg-buildpackage -us -uc -b"
status=0
(cd "$src" &&
  DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
    dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 || status=$?
if [ $# -gt 0 ]; then
  mkdir -p "$1"
  find "$work" -maxdepth 1 -type f -exec cp -t "$1" {} +
fi
[ "$status" -eq 0 ] ||
  { tail -n 150 "$work/build.log"; fail "dpkg-buildpackage failed (end of its log above)"; }
changes=$(find "$work" -maxdepth 1 -name '*.changes' -print -quit)
[ -n "$changes" ] || fail "dpkg-buildpackage made no .changes file"

echo "-- lintian"
status=0
lintian --fail-on error,warning --display-info "$changes" >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings (status $status)"

echo "-- package contents"
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
package() {  # NAME: the path of its .deb
  local deb
  deb=$(find "$work" -maxdepth 1 -name "${1}_*.deb" -print -quit)
  [ -n "$deb" ] || fail "package $1 was not made"
  echo "$deb"
}
holds() {  # NAME PATH...
  local files path deb
  deb=$(package "$1")
  files=$(dpkg-deb -c "$deb")
  shift
  for path; do
    grep -q " \./$path\( \|$\)" <<<"$files" || fail "$(basename "$deb") does not hold /$path"
  done
}
field() {  # NAME FIELD PATTERN
  dpkg-deb -f "$(package "$1")" "$2" | grep -q -- "$3" || fail "$1's $2 does not match $3"
}
holds libzorvcore7 "usr/lib/$triplet/libzorvcore.so.7"
holds libzorvcore-dev usr/include/zorvcore/zorvcore.h "usr/lib/$triplet/libzorvcore.so" \
  "usr/lib/$triplet/pkgconfig/zorvcore.pc"
holds zorvcore-tools usr/bin/zorvcore-keygen usr/share/man/man1/zorvcore-keygen.1.gz
holds libzorvcacheclient7 "usr/lib/$triplet/libzorvcacheclient.so.7"
holds libzorvcacheclient-dev usr/include/zorvcacheclient/zorvcacheclient.h \
  "usr/lib/$triplet/libzorvcacheclient.so" "usr/lib/$triplet/pkgconfig/zorvcacheclient.pc" \
  "usr/lib/$triplet/cmake/zorvcacheclient/zorvcacheclientConfig.cmake" \
  usr/share/doc/libzorvcacheclient-dev/examples/host_loop.cc
holds zorvcache usr/bin/zorvcache usr/share/man/man1/zorvcache.1.gz \
  usr/share/man/man1/zorvcache-run.1.gz lib/systemd/system/zorvcache.service etc/default/zorvcache \
  usr/share/doc/zorvcache/examples/config/basic usr/share/doc/zorvcache/examples/collectors/cpu.sh
for name in libzorvcore7 libzorvcacheclient7 libzorvcore-dev libzorvcacheclient-dev; do
  field "$name" Multi-Arch '^same$'
done
field libzorvcacheclient7 Depends 'libzorvcore7 (>= 7'
field libzorvcacheclient7 Depends libjsoncpp25
field libzorvcacheclient-dev Depends 'libzorvcacheclient7 (= '
field zorvcache Depends zorvcore-tools
field zorvcache Depends libzorvcacheclient7
# The service's settings survive an upgrade as the administrator left them.
dpkg-deb --ctrl-tarfile "$(package zorvcache)" | tar -xO ./conffiles | grep -qx /etc/default/zorvcache ||
  fail "/etc/default/zorvcache is not a conffile of zorvcache"
for name in libzorvcore7 libzorvcacheclient7; do
  runtime_files=$(dpkg-deb -c "$(package "$name")")
  ! grep -q "include/\|\.so$" <<<"$runtime_files" || fail "$name holds development files"
  dpkg-deb --ctrl-tarfile "$(package "$name")" | tar -t | grep -q '^\./symbols$' ||
    fail "$name has no symbols file"
done
# The example configurations name the collectors where the package puts them.
unpacked=$work/unpacked
dpkg -x "$(package zorvcache)" "$unpacked"
basic=$unpacked/usr/share/doc/zorvcache/examples/config/basic
for program in $(sed -n 's/^path="\(.*\)"$/\1/p' "$basic" | tr ', ' '\n\n' | sed -n 's/^[^:]*://p'); do
  [ -x "$unpacked$program" ] || fail "examples/config/basic names $program, which is not packaged"
done
# The unit's binary lives in the unpacked tree, not on this machine.
sed "s|^ExecStart=/usr/bin/zorvcache|ExecStart=$unpacked/usr/bin/zorvcache|" \
  "$unpacked/lib/systemd/system/zorvcache.service" >"$work/zorvcache.service"
systemd-analyze verify --man=no "$work/zorvcache.service" ||
  fail "systemd-analyze verify rejects zorvcache.service"
# The sandbox stays tight: an exposure of at most 2.6 (of 10); the cgroup
# subtree delegated for the runs' cgroups (Delegate=yes, a writable cgroup
# tree) costs 0.1 beyond the filters that make up for most of it.
systemd-analyze security --offline=yes --threshold=26 --no-pager "$work/zorvcache.service" \
  >"$work/security.txt" ||
  { tail -n 5 "$work/security.txt"; fail "zorvcache.service is exposed beyond 2.6"; }

echo "-- maintainer scripts of zorvcache"
if [ "$(id -u)" -eq 0 ]; then
  bash "$here/maintscripts.sh" "$(package zorvcache)" "$work"/*.deb
else
  echo "packages: not root; the maintainer scripts are not run"
fi

bash "$root/tests/consumer/ci.sh" "$work"

echo "packages: all checks passed in $((SECONDS - started)) s"

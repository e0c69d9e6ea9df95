#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages of this tree with dpkg-buildpackage (and so the
# package's own test run), fails on any lintian error or warning, checks what
# the packages hold, what the maintainer scripts of zorvcache do and its log
# rotation, then runs the consumer test over them and over the same build
# installed into a temporary prefix. Exits non-zero on any failure.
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
  grep -q -- "$3" <<<"$(dpkg-deb -f "$(package "$1")" "$2")" || fail "$1's $2 does not match $3"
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
  etc/logrotate.d/zorvcache usr/share/zorvcache/examples/config/basic \
  usr/share/zorvcache/examples/config/storage usr/share/zorvcache/examples/collectors/cpu.sh
for name in libzorvcore7 libzorvcacheclient7 libzorvcore-dev libzorvcacheclient-dev; do
  field "$name" Multi-Arch '^same$'
done
# An https:// output checks its server against the system's CA bundle.
field zorvcache Recommends ca-certificates
field libzorvcacheclient7 Depends 'libzorvcore7 (>= 7'
field libzorvcacheclient7 Depends libjsoncpp25
field libzorvcacheclient-dev Depends 'libzorvcacheclient7 (= '
field zorvcache Depends zorvcore-tools
field zorvcache Depends libzorvcacheclient7
# The service's settings survive an upgrade as the administrator left them.
conffiles=$(dpkg-deb --ctrl-tarfile "$(package zorvcache)" | tar -xO ./conffiles) || true
grep -qx /etc/default/zorvcache <<<"$conffiles" ||
  fail "/etc/default/zorvcache is not a conffile of zorvcache"
for name in libzorvcore7 libzorvcacheclient7; do
  runtime_files=$(dpkg-deb -c "$(package "$name")")
  ! grep -q "include/\|\.so$" <<<"$runtime_files" || fail "$name holds development files"
  control_files=$(dpkg-deb --ctrl-tarfile "$(package "$name")" | tar -t) || true
  grep -qx '\./symbols' <<<"$control_files" ||
    fail "$name has no symbols file"
done
# The example configurations name the collectors where the package puts them.
unpacked=$work/unpacked
dpkg -x "$(package zorvcache)" "$unpacked"
for config in basic storage; do
  example=$unpacked/usr/share/zorvcache/examples/config/$config
  for program in $(sed -n 's/^path="\(.*\)"$/\1/p' "$example" | tr ', ' '\n\n' | sed -n 's/^[^:]*://p'); do
    case $program in
      /usr/share/doc/*) fail "examples/config/$config names $program, under /usr/share/doc" ;;
    esac
    [ -x "$unpacked$program" ] || fail "examples/config/$config names $program, which is not packaged"
  done
done
# The unit's binary lives in the unpacked tree, not on this machine.
sed "s|^ExecStart=/usr/bin/zorvcache|ExecStart=$unpacked/usr/bin/zorvcache|" \
  "$unpacked/lib/systemd/system/zorvcache.service" >"$work/zorvcache.service"
systemd-analyze verify --man=no "$work/zorvcache.service" ||
  fail "systemd-analyze verify rejects zorvcache.service"
# The sandbox stays tight: an exposure of at most 3.0 (of 10). The cgroup
# subtree delegated for the runs' cgroups (Delegate=yes, a writable cgroup
# tree) costs 0.1 beyond the filters that make up for most of it; running
# collectors as the unprivileged user costs 0.4 more, which the score counts
# against the agent although no collector keeps them: CAP_SETUID, CAP_SETGID
# and CAP_SETPCAP to drop privileges in the child (0.3, with setresuid and
# its kin allowed again past ~@privileged) and CAP_KILL to stop another
# user's run without a cgroup (0.1).
systemd-analyze security --offline=yes --threshold=30 --no-pager "$work/zorvcache.service" \
  >"$work/security.txt" ||
  { tail -n 5 "$work/security.txt"; fail "zorvcache.service is exposed beyond 3.0"; }

# The packages as Debian policy asks. Every one works without /usr/share/doc
# (minimal images leave it out): nothing outside it names it.
everything=$work/everything
for deb in "$work"/*.deb; do
  case $(basename "$deb") in *-dbgsym_*) ;; *) dpkg -x "$deb" "$everything" ;; esac
done
status=0
grep -rlF /usr/share/doc "$everything" >"$work/doc-references" || status=$?
[ "$status" -le 1 ] || fail "cannot search the packages' files"
if grep -v "^$everything/usr/share/doc/" "$work/doc-references" >"$work/doc-outside"; then
  fail "files outside /usr/share/doc name it: $(tr '\n' ' ' <"$work/doc-outside")"
fi
find "$everything" -path "$everything/usr/share/doc" -prune -o -type l -lname '*share/doc*' -print \
  >"$work/doc-links"
[ ! -s "$work/doc-links" ] || fail "links into /usr/share/doc: $(tr '\n' ' ' <"$work/doc-links")"
# The loader finds the packaged libraries in /usr/lib/<triplet>: no program or
# library carries a RUNPATH or RPATH.
while IFS= read -r -d '' file; do
  if [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
    dynamic=$(readelf -d "$file") || fail "readelf cannot read ${file#"$everything"}"
    ! grep -q 'RUNPATH\|RPATH' <<<"$dynamic" ||
      fail "${file#"$everything"} has a library search path: $(grep 'RUNPATH\|RPATH' <<<"$dynamic")"
  fi
done < <(find "$everything" -type f -print0)
# Delivery at boot waits for the network.
unit=$unpacked/lib/systemd/system/zorvcache.service
grep -qx 'Wants=network-online.target' "$unit" || fail "zorvcache.service does not want the network"
grep -qx 'After=.*network-online.target.*' "$unit" ||
  fail "zorvcache.service does not start after the network"
# The log rotation is the administrator's to edit, and rotates a running
# service's file output.
dpkg-deb -e "$(package zorvcache)" "$work/zorvcache-control"
grep -qx /etc/logrotate.d/zorvcache "$work/zorvcache-control/conffiles" ||
  fail "/etc/logrotate.d/zorvcache is not a conffile of zorvcache"
if [ "$(id -u)" -eq 0 ]; then
  bash "$here/logrotate.sh" "$everything"
else
  echo "packages: not root; the log rotation is not run"
fi

echo "-- maintainer scripts of zorvcache"
if [ "$(id -u)" -eq 0 ]; then
  bash "$here/maintscripts.sh" "$(package zorvcache)" "$work"/*.deb
else
  echo "packages: not root; the maintainer scripts are not run"
fi

bash "$root/tests/consumer/ci.sh" "$work"
# The packages' build, configured for /usr, installed into another prefix.
package_build=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'obj-*' -print -quit)
[ -n "$package_build" ] || fail "dpkg-buildpackage left no obj-* build folder in $src"
bash "$root/tests/consumer/ci.sh" --install "$package_build"

echo "packages: all checks passed in $((SECONDS - started)) s"

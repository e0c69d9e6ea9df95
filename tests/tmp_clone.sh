#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The steps that run on a private /tmp, from a clone under /tmp: a copy of the
# working tree (tracked and new files as they are now, nothing git ignores) in
# a fresh directory below /tmp runs bench/ci.sh as a newcomer's clone would
# (its benchmark build made there, then the tiny benchmarks on the private
# /tmp), the soak program of that build with a small count, and checks that
# tests/support/private_tmp.sh does cover /tmp. The unit tests' private /tmp
# is tried from under /tmp by the package build's test run (tests/packages/ci.sh
# builds from a copy in a temporary directory). Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
started=$SECONDS

fail() {
  echo "tmp_clone: $*" >&2
  exit 1
}

# Right below /tmp whatever TMPDIR says: the point is a tree that the private
# /tmp covers.
work=$(mktemp -d /tmp/zorvcacheclient-clone.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Open to others as a clone in a user's folder is: the start benchmark runs
# its program as nobody too.
chmod 0755 "$work"
clone=$work/zorvcacheclient
mkdir "$clone"
git -C "$root" ls-files -z -co --exclude-standard |
  while IFS= read -r -d '' file; do
    if [ -e "$root/$file" ] || [ -L "$root/$file" ]; then printf '%s\0' "$file"; fi
  done |
  tar -C "$root" --null -T - -cf - | tar -C "$clone" -xf -
cd "$clone"

private_tmp=0
if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
  private_tmp=1
  shared=$(stat -c %d:%i /tmp)
  private=$(bash tests/support/private_tmp.sh stat -c %d:%i /tmp)
  [ "$private" != "$shared" ] || fail "tests/support/private_tmp.sh left the shared /tmp in place"
  reachable=$(bash tests/support/private_tmp.sh sh -c 'cd "$1" && test -f bench/run.sh && pwd' \
    sh "$clone")
  [ "$reachable" = "$clone" ] || fail "the clone is not reachable on the private /tmp"
else
  echo "tmp_clone: no private /tmp here; only the benchmark step from $clone is run"
fi

echo "-- bench/ci.sh in $clone"
status=0
bash bench/ci.sh >"$work/bench.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 40 "$work/bench.log"
  fail "bench/ci.sh failed in a clone under /tmp (status $status, end of its output above)"
fi
[ -x build-bench/bench/collect_bench ] || fail "bench/ci.sh made no benchmark build in the clone"

echo "-- soak/ci.sh in $clone"
status=0
SOAK_BUILD_DIR=build-bench SOAK_RUNS=40 bash soak/ci.sh >"$work/soak.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 40 "$work/soak.log"
  fail "soak/ci.sh failed in a clone under /tmp (status $status, end of its output above)"
fi
if [ $private_tmp -eq 1 ] && grep '^soak: on the shared /tmp' "$work/soak.log"; then
  fail "the soak program found no private /tmp in a clone under /tmp"
fi

echo "tmp_clone: the benchmark and soak steps pass from a clone under /tmp ($((SECONDS - started)) s)"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sourced by the tests of the packaged service (tests/system/ci.sh, in a
# booted container, and tests/vm/ci.sh, in a booted Debian kernel): the
# packages of $debs copied to $work/v1, and the same repacked with a higher
# version into $work/v2, to upgrade to. Sets runtime, everything, version and
# version2; needs fail and step.
runtime=(libzorvcore7 zorvcore-tools libzorvcacheclient7 zorvcache)
everything=("${runtime[@]}" libzorvcore-dev libzorvcacheclient-dev)
mkdir -p "$work/v1" "$work/v2" "$work/repack"
for name in "${everything[@]}"; do
  found=$(find "$debs" -maxdepth 1 -name "${name}_*.deb")
  [ -n "$found" ] || fail "$debs holds no ${name}_*.deb"
  [ "$(wc -l <<<"$found")" -eq 1 ] || fail "$debs holds more than one ${name}_*.deb"
  cp "$found" "$work/v1/"
done
version=$(dpkg-deb -f "$work/v1/zorvcache_"*.deb Version)
version2=$version.1
step "repacking the packages as $version2"
for deb in "$work/v1/"*.deb; do
  (
    tree=$work/repack/$(basename "$deb" .deb)
    dpkg-deb -R "$deb" "$tree"
    sed -i -e "s/^Version: .*/Version: $version2/" -e "s/(= $version)/(= $version2)/g" \
      "$tree/DEBIAN/control"
    dpkg-deb -b "$tree" "$work/v2/" >/dev/null
  ) &
done
wait_all() {
  local pid status=0
  for pid in $(jobs -p); do wait "$pid" || status=1; done
  return "$status"
}
wait_all || fail "repacking failed"
[ "$(dpkg-deb -f "$work/v2/zorvcache_$version2"_*.deb Version)" = "$version2" ] ||
  fail "the repacked zorvcache is not version $version2"

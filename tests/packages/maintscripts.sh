#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the postinst and postrm of the zorvcache package as dpkg would, each
# case in a private mount namespace where /usr is an overlay and /var/lib a
# tmpfs, so the machine's /usr/zorv and dpkg state are never touched. The
# systemd helpers are stand-ins that log their calls. Needs root.
#
#   tests/packages/maintscripts.sh ZORVCACHE_DEB DEB...   (DEB...: every package)
set -euo pipefail

fail() {
  echo "maintscripts: $*" >&2
  exit 1
}

key=/usr/zorv/etc/zorvcore.key
defaults=/usr/zorv/etc.defaults/cache.client

mode_of() { stat -c '%a %U' "$1"; }
expect_mode() {  # PATH "MODE OWNER"
  [ -e "$1" ] || fail "$case: $1 is missing"
  [ "$(mode_of "$1")" = "$2" ] || fail "$case: $1 is $(mode_of "$1"), expected $2"
}
expect_gone() { [ ! -e "$1" ] || fail "$case: $1 is still there"; }
run() {  # SCRIPT ARGS...: as dpkg runs it
  local script=$1
  shift
  "$control/$script" "$@" || fail "$case: $script $* failed"
}

# Inside the namespace: one case, start to end.
if [ "${1:-}" = --case ]; then
  case=$2 work=$3
  control=$work/control
  mkdir -p "$work/$case/upper" "$work/$case/work"
  mount -t overlay overlay \
    -o "lowerdir=/usr,upperdir=$work/$case/upper,workdir=$work/$case/work" /usr
  mount -t tmpfs tmpfs /var/lib
  export PATH=$work/fakebin:$work/root/usr/bin:$PATH
  LD_LIBRARY_PATH=$(find "$work/root/usr/lib" -name 'libzorvcore.so.7' -printf '%h')
  export LD_LIBRARY_PATH
  case $case in
    fresh)
      [ ! -e /usr/zorv ] || fail "$case: /usr/zorv exists before the install"
      run postinst configure
      expect_mode "$key" "600 root"
      grep -qx '[0-9a-f]\{128\}' "$key" || fail "$case: $key is not a key"
      expect_mode /usr/zorv/etc "755 root"
      expect_mode "$defaults" "755 root"
      grep -qx "enable zorvcache.service" "$work/systemd.log" ||
        fail "$case: postinst did not enable zorvcache.service"
      cp -p "$key" "$work/key-before"
      run postinst configure 7.0.0-1
      cmp -s "$key" "$work/key-before" || fail "$case: the upgrade replaced the key"
      # The service's records (its LogsDirectory), rotated ones too, go on
      # purge only; /var/log is this case's own.
      mount -t tmpfs tmpfs /var/log
      mkdir -m 0700 /var/log/zorvcache
      echo '{}' >/var/log/zorvcache/records.jsonl
      echo '{}' >/var/log/zorvcache/records.jsonl.1
      run postrm remove
      cmp -s "$key" "$work/key-before" || fail "$case: remove took the key"
      [ -f /var/log/zorvcache/records.jsonl ] || fail "$case: remove took the records"
      echo 'name=local' >"$defaults/local"
      run postrm purge
      expect_gone "$key"
      expect_gone /usr/zorv/etc
      expect_gone /var/lib/zorvcache
      expect_gone /var/log/zorvcache
      [ -f "$defaults/local" ] || fail "$case: purge removed an administrator's configuration"
      ;;
    own-key)
      mkdir -p /usr/zorv/etc
      zorvcore-keygen "$key"
      cp -p "$key" "$work/key-before"
      run postinst configure
      cmp -s "$key" "$work/key-before" || fail "$case: postinst replaced the host's key"
      expect_mode "$defaults" "755 root"
      run postrm remove
      run postrm purge
      cmp -s "$key" "$work/key-before" || fail "$case: purge took a key postinst did not make"
      expect_gone "$defaults"
      ;;
    *) fail "unknown case $case" ;;
  esac
  echo "maintscripts: $case passed"
  exit 0
fi

[ $# -ge 2 ] || fail "usage: maintscripts.sh ZORVCACHE_DEB DEB..."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -e "$1" "$work/control"
shift
mkdir "$work/root"
for deb; do
  case $(basename "$deb") in *-dbgsym_*) ;; *) dpkg -x "$deb" "$work/root" ;; esac
done
mkdir "$work/fakebin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\nwhile [ "${1#-}" != "$1" ]; do shift; done\necho "$*" >>%s\n' \
    "$work/systemd.log" >"$work/fakebin/$tool"
  chmod +x "$work/fakebin/$tool"
done
for case in fresh own-key; do
  : >"$work/systemd.log"
  unshare -m --propagation private bash "$0" --case "$case" "$work"
done

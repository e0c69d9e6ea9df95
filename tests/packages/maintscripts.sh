#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the postinst and postrm of the zorvcache package as dpkg would, each
# case in a throwaway root of its own, made in a private mount namespace: /usr
# and /etc are the machine's under copy-on-write overlays that hide whatever
# the machine has of /usr/zorv and of the packages' own files, and /var, /run
# and /tmp start empty. So a case neither sees nor changes what the machine
# has installed or made. The systemd helpers are stand-ins that log their
# calls. Needs root.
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

# Hides PATH (relative to /) of the machine's DIR (usr or etc) in the overlay
# of case CASE: a whiteout in the upper layer.
hide() {  # CASE DIR PATH
  local upper=$work/$1/$2/upper
  [ -e "/$3" ] || [ -L "/$3" ] || return 0
  mkdir -p "$upper/$(dirname "${3#"$2"/}")"
  mknod "$upper/${3#"$2"/}" c 0 0
}

# In the private mount namespace: builds the case's root and runs the case
# in it.
if [ "${1:-}" = --case ]; then
  case=$2 work=$3
  root=$work/$case/root
  mkdir -p "$root"
  mount -t tmpfs -o mode=0755 tmpfs "$root"
  for dir in usr etc; do
    mkdir -p "$work/$case/$dir/upper" "$work/$case/$dir/work" "$root/$dir"
  done
  hide "$case" usr usr/zorv
  while IFS= read -r path; do
    case $path in usr/* | etc/*) hide "$case" "${path%%/*}" "$path" ;; esac
  done <"$work/package-files"
  for dir in usr etc; do
    mount -t overlay overlay \
      -o "lowerdir=/$dir,upperdir=$work/$case/$dir/upper,workdir=$work/$case/$dir/work" \
      "$root/$dir"
  done
  # The other system folders: links into /usr as on the machine, or the
  # machine's own, read-only.
  for dir in bin sbin lib lib32 lib64 libx32; do
    if [ -L "/$dir" ]; then
      ln -s "$(readlink "/$dir")" "$root/$dir"
    elif [ -d "/$dir" ]; then
      mkdir "$root/$dir"
      mount --bind "/$dir" "$root/$dir"
      mount -o remount,bind,ro "$root/$dir"
    fi
  done
  for dir in var run tmp; do
    mkdir "$root/$dir"
    mount -t tmpfs -o mode=0755 tmpfs "$root/$dir"
  done
  chmod 1777 "$root/tmp"
  mkdir -p "$root/var/lib" "$root/var/log" "$root/var/cache" "$root/var/tmp"
  chmod 1777 "$root/var/tmp"
  mkdir "$root/proc" "$root/dev"
  mount --rbind /proc "$root/proc"
  mount --rbind /dev "$root/dev"
  # The packages, the stand-ins and this script, at the same path inside.
  mkdir -p "$root$work"
  mount --bind "$work" "$root$work"
  exec chroot "$root" /bin/bash "$work/maintscripts.sh" --in-root "$case" "$work"
fi

# In the case's root: one case, start to end.
if [ "${1:-}" = --in-root ]; then
  case=$2 work=$3
  control=$work/control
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
(cd "$work/root" && find . ! -type d -printf '%P\n') >"$work/package-files"
cp "$0" "$work/maintscripts.sh"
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

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs a command in a mount namespace of its own with a fresh tmpfs on /tmp,
# as tests/support/private_tmp.cc does for the test binaries: a debug marker a
# daemon of this machine has in /tmp then neither switches the command's runs
# into debug mode nor gets their dumps beside it.
#
#   tests/support/private_tmp.sh [--keep DIR]... [--] COMMAND [ARG]...
#
# A tree under /tmp (a clone there, a package build's copy) must stay
# reachable on the private /tmp: the directory right below /tmp that holds
# this tree, the working directory or any DIR is mounted again at its own name
# on the private /tmp. Where mount namespaces are not permitted (not root),
# the command runs on the shared /tmp, with a line saying so.
set -euo pipefail

# In the new namespace: TOP_COUNT TOP... COMMAND [ARG]...
if [ "${1:-}" = --inner ]; then
  count=$2
  shift 2
  tops=("${@:1:count}")
  shift "$count"
  # The shared /tmp stays reachable through this descriptor after the tmpfs
  # covers it; its directories are mounted from there (mount must take the
  # path as it is, not resolved to the covered /tmp).
  exec {shared}</tmp
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
  for top in "${tops[@]}"; do
    from=/proc/$$/fd/$shared/$top
    if [ ! -d "$from" ] || [ -L "$from" ]; then continue; fi
    mkdir -m 0700 "/tmp/$top"
    mount --no-canonicalize --rbind "$from" "/tmp/$top"
  done
  exec {shared}<&-
  exec "$@"
fi

tree=$(cd "$(dirname "$0")/../.." && pwd)
keep=("$tree" "$PWD")
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "usage: tests/support/private_tmp.sh [--keep DIR]... [--] COMMAND [ARG]..." >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "private_tmp: no private /tmp here; $(basename "$1") shares this machine's"
  exec "$@"
fi
# The first component below /tmp of each, resolved as the private
# namespace will see it, once each.
tops=()
for dir in "${keep[@]}"; do
  real=$(realpath -m -- "$dir")
  case $real in
    /tmp/?*) top=${real#/tmp/} top=${top%%/*} ;;
    *) continue ;;
  esac
  case " ${tops[*]} " in *" $top "*) ;; *) tops+=("$top") ;; esac
done
exec unshare -m --propagation private bash "$0" --inner "${#tops[@]}" "${tops[@]}" "$@"

#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Block devices and their sizes in 512-byte sectors.
for dev in /sys/block/*; do
  [ -e "$dev/size" ] && printf '%s %s\n' "${dev##*/}" "$(cat "$dev/size")"
done

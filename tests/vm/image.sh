#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes, once, a bootable Debian root for ARCH and keeps it in the cache:
# debootstrap from Debian's packages, a unit that runs the test a second disk
# brings and powers off, and an ext4 disk image made from the root with
# mkfs.ext4 -d (no loop device, no mount). Prints the directory that holds
# root.img, vmlinuz and initrd.img.
#
#   tests/vm/image.sh ARCH   (amd64 or arm64)
#
# ZORVCACHE_VM_CACHE   the cache (default /var/cache/zorvcacheclient-vm)
# ZORVCACHE_VM_MIRROR  the Debian mirror (default: the one apt uses here)
#
# The cache entry is named by a hash of what goes into it: this script's
# text, the architecture, the suite, the mirror and the package list. It is
# built in a temporary directory beside it and renamed into place, so an
# interrupted build leaves nothing that a later run would take for done.
set -euo pipefail
arch=${1:?usage: tests/vm/image.sh amd64|arm64}
suite=bookworm
cache=${ZORVCACHE_VM_CACHE:-/var/cache/zorvcacheclient-vm}

# What the guest needs besides a booting system: the runtime libraries the
# tests and the packages link (GoogleTest is linked statically), the
# packages' own dependencies (apt installs them from no network), python3
# and openssl for the test's own HTTPS server and record checks.
include=systemd-sysv,udev,kmod,linux-image-$arch,initramfs-tools,procps,python3,openssl
include+=,ca-certificates,libjsoncpp25,libcurl4,libssl3,libstdc++6

mirror=${ZORVCACHE_VM_MIRROR:-}
if [ -z "$mirror" ]; then
  shopt -s nullglob
  mirror=$(awk -v suite="$suite" '
    /^[ \t]*$/ { uri = ""; ok = 0 }
    /^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) ok = 1 }
    uri != "" && ok { print uri; exit }' /etc/apt/sources.list.d/*.sources /dev/null)
  [ -n "$mirror" ] || mirror=$(awk -v suite="$suite" '
    $1 == "deb" { for (i = 2; i <= NF; i++) if ($i == suite) { print $(i - 1); exit } }' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /dev/null)
  shopt -u nullglob
  mirror=${mirror:-http://deb.debian.org/debian}
fi

key=$( { cat "$0"; printf '%s\n' "$arch" "$suite" "$mirror" "$include"; } | sha256sum | cut -c1-16)
entry=$cache/$suite-$arch-$key
if [ -s "$entry/root.img" ]; then
  echo "$entry"
  exit 0
fi

mkdir -p "$cache"
exec {lock}>"$cache/$suite-$arch.lock"
flock "$lock"
if [ -s "$entry/root.img" ]; then
  echo "$entry"
  exit 0
fi

tmp=$(mktemp -d "$cache/.new-$suite-$arch.XXXXXX")
trap 'rm -rf --one-file-system "$tmp"' EXIT
root=$tmp/root
log() { echo "vm image: $*" >&2; }
log "debootstrap $suite $arch from $mirror (once; kept in $entry)"
foreign=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then foreign=(--foreign); fi
# debootstrap mounts /proc and /sys in the root: a mount namespace of its
# own takes them away however it ends.
if ! unshare --mount --propagation private -- debootstrap --arch="$arch" "${foreign[@]}" \
  --variant=minbase --include="$include" "$suite" "$root" "$mirror" >"$tmp/debootstrap.log" 2>&1; then
  tail -n 30 "$tmp/debootstrap.log" >&2
  log "debootstrap failed (end of its log above)"
  exit 1
fi
if [ ${#foreign[@]} -gt 0 ]; then
  log "the second stage runs in the guest itself: not made here"
  exit 1
fi

# No package source: apt installs the test's packages from files, with the
# dependencies already here, and never reaches a network.
: >"$root/etc/apt/sources.list"
rm -f "$root"/var/cache/apt/archives/*.deb
echo vmtest >"$root/etc/hostname"
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' >"$root/etc/fstab"
# Nothing the test does not start: no timers of apt or of the filesystems,
# no login on the console the test writes to.
for unit in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer \
  serial-getty@ttyS0.service serial-getty@ttyAMA0.service getty@tty1.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
# The test disk (label vmtest) brings run.sh; its lines go to the console
# and to the disk, and the guest powers off however the test ends.
install -d "$root/usr/local/lib/vmtest"
cat >"$root/usr/local/lib/vmtest/start.sh" <<'SCRIPT'
#!/bin/sh
set -u
mkdir -p /srv/vmtest
if ! mount LABEL=vmtest /srv/vmtest; then
  echo "vmtest: no test disk" >/dev/console
  systemctl poweroff
  exit 1
fi
mkdir -p /srv/vmtest/results
status=0
bash /srv/vmtest/run.sh >/srv/vmtest/results/log.txt 2>&1 || status=$?
echo "$status" >/srv/vmtest/results/status
sync
umount /srv/vmtest || sync
echo "vmtest: finished with status $status" >/dev/console
systemctl poweroff
SCRIPT
chmod 0755 "$root/usr/local/lib/vmtest/start.sh"
cat >"$root/etc/systemd/system/vmtest.service" <<'UNIT'
[Unit]
Description=the test on the test disk, then power off
After=multi-user.target

[Service]
Type=simple
ExecStart=/usr/local/lib/vmtest/start.sh
Delegate=yes
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=multi-user.target
UNIT
ln -sf /etc/systemd/system/vmtest.service "$root/etc/systemd/system/multi-user.target.wants/vmtest.service"

kernel=$(find "$root/boot" -maxdepth 1 -name 'vmlinuz-*' | sort | tail -n 1)
initrd=$(find "$root/boot" -maxdepth 1 -name 'initrd.img-*' | sort | tail -n 1)
[ -n "$kernel" ] && [ -n "$initrd" ] || { log "no kernel or initrd in $root/boot"; exit 1; }
cp "$kernel" "$tmp/vmlinuz"
cp "$initrd" "$tmp/initrd.img"
size_mb=$(( $(du -sm "$root" | cut -f1) * 3 / 2 + 1024 ))
mkfs.ext4 -q -F -L vmroot -d "$root" "$tmp/root.img" "${size_mb}M" >&2
rm -rf --one-file-system "$root"
echo "$include" >"$tmp/packages"
mv -T "$tmp" "$entry"
trap - EXIT
# The entries of earlier inputs are of no more use.
find "$cache" -mindepth 1 -maxdepth 1 -type d -name "$suite-$arch-*" ! -path "$entry" \
  -exec rm -rf --one-file-system {} +
log "made $entry"
echo "$entry"

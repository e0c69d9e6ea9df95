#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The packaged service under a real systemd: a Debian 12 root made with
# debootstrap, the built packages installed into it with apt, booted with
# systemd-nspawn, and the service checked through systemctl and journalctl
# inside; piuparts tests install, upgrade and purge meanwhile. Needs root,
# and promtool (package prometheus) on the host for the metrics file.
# Exits non-zero on any failure, after trying every check it can.
#
#   tests/system/ci.sh
#
# ZORVCACHE_DEBS_DIR  a directory holding the built .deb files (what
#                     tests/packages/ci.sh OUT_DIR leaves); without it they
#                     are built here with tests/packages/ci.sh
# ZORVCACHE_TEST_CACHE  where the debootstrapped root is kept for later runs
#                     (default /var/cache/zorvcache-tests); each run works on
#                     an overlay of it and never changes it
# ZORVCACHE_TEST_MIRROR  the Debian mirror (default: the one apt uses here)
#
# Everything runs in a mount namespace of its own; the container shares the
# host's network, so the service reaches the test's HTTPS server on
# 127.0.0.1.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/system
suite=bookworm

if [ "$(id -u)" -ne 0 ]; then
  echo "system: needs root (debootstrap, mounts, systemd-nspawn)" >&2
  exit 1
fi

cache=${ZORVCACHE_TEST_CACHE:-/var/cache/zorvcache-tests}

# The outer process makes the run's directory and checks that the run leaves
# no mount behind: none that names that directory, the cache or nspawn's
# state (other programs on the machine may mount and unmount meanwhile).
if [ "${1:-}" != --inner ]; then
  work=$(mktemp -d /var/tmp/zorvcache-system.XXXXXX)
  ours() {
    awk -v work="$work" -v cache="$cache" '
      index($0, work) || index($0, cache) || index($5, "/run/systemd/") == 1' /proc/self/mountinfo
  }
  before=$(ours)
  unshare --mount --propagation private -- bash "$0" --inner "$work" &
  inner=$!
  # A signal goes on to the run, which stops what it started; this waits for
  # that before it looks at the mounts.
  trap 'kill -TERM "$inner" 2>/dev/null' INT TERM
  while kill -0 "$inner" 2>/dev/null; do wait "$inner" || true; done
  status=0
  wait "$inner" || status=$?
  after=$(ours)
  if [ "$before" != "$after" ]; then
    echo "system: FAIL: the run left mounts behind:" >&2
    diff <(echo "$before") <(echo "$after") >&2 || true
    status=1
  fi
  if [ -e "$work" ]; then
    echo "system: FAIL: the run left $work behind" >&2
    status=1
  fi
  exit "$status"
fi

started=$SECONDS
failures=()
fail() {  # a failure after which nothing more can be checked
  echo "system: FAIL: $*" >&2
  exit 1
}
flunk() {  # a failed check; the others go on
  echo "system: FAIL: $*" >&2
  failures+=("$*")
}
step() { echo "-- $* ($((SECONDS - started)) s)"; }

work=$2
machine=zorvsys-$$-$RANDOM
nspawn_pid='' leader='' server_pid='' piuparts_pid=''
merged=$work/root

# Ends what this run started, each with a bounded wait: the HTTPS server,
# piuparts (a process group of its own), the container (nspawn powers it off
# on SIGTERM; its init gets SIGKILL after 60 s), then the overlay and the
# work directory.
ended() {  # PID SECONDS: whether PID ended within SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
stop_pid() {  # PID SECONDS [TARGET]: SIGTERM to TARGET (default PID), SIGKILL after SECONDS
  local target=${3:-$1}
  kill -TERM -- "$target" 2>/dev/null
  ended "$1" "$2" || kill -KILL -- "$target" 2>/dev/null
  wait "$1" 2>/dev/null
}
stop_container() {
  kill -TERM "$nspawn_pid" 2>/dev/null
  if ! ended "$nspawn_pid" 60; then
    # The init is nspawn's child until nspawn reaps it, so the number is its.
    if [ -n "$leader" ] && [ "$(awk '{ print $4 }' "/proc/$leader/stat" 2>/dev/null)" = "$nspawn_pid" ]; then
      kill -KILL "$leader"
    fi
    ended "$nspawn_pid" 10 || kill -KILL "$nspawn_pid"
  fi
  wait "$nspawn_pid" 2>/dev/null
}
# nspawn makes its "payload" and "supervisor" cgroups below the cgroup it
# runs in, and the container's systemd its whole tree below those: runs at
# once (or a container of another test) would share one tree, and each
# container's services would meet the other's processes. So the container
# runs in a cgroup of this run's own: on cgroup2 and, on hybrid hosts, on the
# named systemd hierarchy as well. They go once the container is down.
own_cgroups=()
make_own_cgroups() {
  local mount path dir
  while read -r mount path; do
    dir=${mount%/}${path%/}/$machine
    mkdir "$dir" || fail "cannot make the cgroup $dir"
    own_cgroups+=("$dir")
  done < <(awk '
    FILENAME == "/proc/self/cgroup" {
      split($0, field, ":")
      if (field[1] == "0") path["cgroup2"] = substr($0, 4)
      else if (field[2] == "name=systemd") path["named"] = substr($0, length(field[1]) + 15)
      next
    }
    { for (i = 7; i < NF && $i != "-"; i++) ; }
    $4 == "/" && $(i + 1) == "cgroup2" && !("cgroup2" in mount) { mount["cgroup2"] = $5 }
    $4 == "/" && $(i + 1) == "cgroup" && $(i + 3) ~ /(^|,)name=systemd(,|$)/ { mount["named"] = $5 }
    END { for (kind in mount) if (kind in path) print mount[kind], path[kind] }
  ' /proc/self/cgroup /proc/self/mountinfo)
  [ ${#own_cgroups[@]} -gt 0 ] || fail "no cgroup hierarchy to boot the container in"
}
remove_own_cgroups() {  # innermost first; a cgroup may take a moment to empty
  local dir i status=0
  for dir in "${own_cgroups[@]}"; do
    for ((i = 0; i < 50; i++)); do
      find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
      [ -d "$dir" ] || break
      sleep 0.1
    done
    if [ -d "$dir" ]; then
      echo "system: FAIL: the run left the cgroup $dir" >&2
      status=1
    fi
  done
  return "$status"
}
cleanup() {
  local status=$?
  set +e
  [ -z "$server_pid" ] || stop_pid "$server_pid" 5
  [ -z "$piuparts_pid" ] || stop_pid "$piuparts_pid" 30 "-$piuparts_pid"
  [ -z "$nspawn_pid" ] || stop_container
  remove_own_cgroups || status=1
  # What is still mounted under the work directory (the overlay, or what
  # piuparts left when it was stopped), innermost first.
  awk -v work="$work/" 'index($5, work) == 1 { print $5 }' /proc/self/mountinfo | sort -r |
    while read -r mount; do umount "$mount" || umount -l "$mount"; done
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# nspawn keeps its locks and mount propagation directories under
# /run/systemd/nspawn; a private tmpfs keeps them off the host.
if [ -d /run/systemd ]; then mount -t tmpfs -o mode=0755 tmpfs /run/systemd; fi

# --- the packages: version 1 as built, version 2 the same repacked with a
# higher version, to upgrade to.
debs=${ZORVCACHE_DEBS_DIR:-}
if [ -z "$debs" ]; then
  step "building the packages (tests/packages/ci.sh)"
  debs=$work/built
  bash "$root/tests/packages/ci.sh" "$debs"
fi
source "$here/service_packages.sh"

# --- the Debian 12 root, made once per mirror and suite and kept.
mirror=${ZORVCACHE_TEST_MIRROR:-}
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
include=systemd,systemd-sysv
key=$(printf '%s\n' 1 "$mirror" "$suite" "$(dpkg --print-architecture)" "$include" |
  sha256sum | cut -c1-16)
base=$cache/root-$suite-$key
mkdir -p "$cache/apt-archives/partial"
exec {lock}>"$cache/root-$suite-$key.lock"
flock "$lock"
if [ ! -d "$base" ]; then
  step "debootstrap $suite from $mirror into $base"
  rm -rf --one-file-system "$base".new.*
  if ! debootstrap --variant=minbase --include="$include" "$suite" "$base.new.$$" "$mirror" \
    >"$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log"
    rm -rf --one-file-system "$base.new.$$"
    fail "debootstrap failed (end of its log above)"
  fi
  rm -f "$base.new.$$"/var/cache/apt/archives/*.deb
  mv "$base.new.$$" "$base"
else
  step "reusing the $suite root $base"
fi
flock -u "$lock"
exec {lock}>&-

# --- piuparts, in the background: install and purge of version 2, and an
# upgrade from version 1 (offered by a local repository) to version 2.
repo=$work/repo
mkdir -p "$repo"
cp "$work/v1/"*.deb "$repo/"
(cd "$repo" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
step "piuparts (in the background)"
# Its status goes to a file: on a busy machine its number can be taken again
# by a later child of this script before the wait, and bash then forgets it
# ("not a child of this shell").
PIUPARTS_STATUS=$work/piuparts.status setsid bash -c \
  'piuparts "$@" >/dev/null 2>&1; echo $? >"$PIUPARTS_STATUS"' piuparts \
  --existing-chroot="$base" --distribution="$suite" --mirror="$mirror" \
  --skip-minimize --tmpdir="$work" --bindmount="$repo" \
  --extra-repo="deb [trusted=yes] file://$repo ./" \
  --log-file="$work/piuparts.log" "$work/v2/"*.deb &
piuparts_pid=$!

# --- the booted container: an overlay of the root, with the collectors, the
# packages and the server's CA written into it.
mkdir -p "$work/upper" "$work/overlay-work" "$merged"
mount -t overlay overlay \
  -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay-work" "$merged"
source "$here/service_setup.sh"

step "booting $machine"
make_own_cgroups
(
  for dir in "${own_cgroups[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs"; done
  exec systemd-nspawn --register=no --keep-unit -b -q -D "$merged" -M "$machine" --link-journal=no \
    --bind="$cache/apt-archives:/var/cache/apt/archives"
) </dev/null >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
for ((i = 0; i < 300; i++)); do
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [ -z "$leader" ] || break
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/nspawn.log"; fail "systemd-nspawn ended"; }
  sleep 0.1
done
[ -n "$leader" ] || fail "the container's systemd did not start within 30 s"
inside() {  # COMMAND...: run in the container, with a clean environment
  nsenter -t "$leader" -a -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= "$@"
}
# apt takes the archive's lock without waiting, and the archive is shared by
# every run on this machine: one apt-get at a time.
apt_inside() { flock "$cache/apt-archives.lock" nsenter -t "$leader" -a -- env -i \
  PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive apt-get "$@"; }
# systemctl talks to the manager through its private socket once it is there.
wait_for 60 "the container's systemd listening" inside test -S /run/systemd/private ||
  { tail -n 30 "$work/nspawn.log"; fail "the container did not boot"; }
state=$(timeout 60 nsenter -t "$leader" -a -- systemctl is-system-running --wait || true)
case $state in
  running) ;;
  degraded) inside systemctl --failed --no-pager; flunk "the container booted degraded" ;;
  *) tail -n 30 "$work/nspawn.log"; fail "the container did not boot within 60 s ($state)" ;;
esac

inside_within() {  # SECONDS COMMAND...
  local seconds=$1
  shift
  timeout "$seconds" nsenter -t "$leader" -a -- "$@"
}
in_base() { [ -e "$base$1" ] || [ -L "$base$1" ]; }  # PATH
source "$here/service_checks.sh"

step "waiting for piuparts"
piuparts_ended() { [ -s "$work/piuparts.status" ]; }
if wait_for 600 "piuparts" piuparts_ended; then piuparts_pid=''; fi
status=$(cat "$work/piuparts.status" 2>/dev/null || echo none)
if [ "$status" != 0 ]; then
  tail -n 40 "$work/piuparts.log"
  flunk "piuparts failed (status $status)"
elif ! grep -q 'PASS: Installation, upgrade and purging tests' "$work/piuparts.log"; then
  # piuparts skips the upgrade when it finds no earlier version to start from.
  flunk "piuparts did not test the upgrade from $version"
else
  grep 'PASS' "$work/piuparts.log"
fi

if [ ${#failures[@]} -gt 0 ]; then
  echo "system: ${#failures[@]} checks failed in $((SECONDS - started)) s:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "system: all checks passed in $((SECONDS - started)) s"

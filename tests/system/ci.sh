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
collectors=/usr/local/lib/systest
mkdir -p "$merged$collectors" "$merged/etc/systest" "$merged/srv/systest"
cp -r "$work/v1" "$work/v2" "$merged/srv/systest/"
writescript() {  # NAME: the script on standard input
  cat >"$merged$collectors/$1.sh"
  chmod 0755 "$merged$collectors/$1.sh"
}
# alpha prints a note the test changes, so that a record shows which process
# of the service ran it, and counts its runs in /tmp.
writescript alpha <<'EOF'
#!/bin/sh
# Tabs, quotes, a backslash and letters beyond ASCII.
printf 'alpha\t"quoted" \\ caf\303\251\n'
uname -s
cat /etc/systest/alpha.note
echo ran >>/tmp/systest-alpha.runs
EOF
writescript beta <<'EOF'
#!/bin/sh
seq 1 3000
EOF
writescript gamma <<'EOF'
#!/bin/sh
for word in added by reload; do echo "gamma $word"; done
EOF
# A collector that neither ends nor heeds SIGTERM (nor do its children).
writescript hang <<'EOF'
#!/bin/sh
trap '' TERM
# It leads its process group, which nothing may outlive the stop.
echo $$ >/tmp/systest-hang.started
while :; do sleep 1; done
EOF

# Collectors that leave processes running when their program ends. Each
# exports SYSTEST_ROW, which is then in the environment of everything it
# starts, so that census.sh counts what is left of each.
writescript many <<'EOF'
#!/bin/sh
# 200 background children, their output on /dev/null.
export SYSTEST_ROW=many
i=0
while [ $i -lt 200 ]; do
  sleep 600 </dev/null >/dev/null 2>&1 &
  i=$((i + 1))
done
echo "many: 200 started"
EOF
writescript setsid <<'EOF'
#!/bin/sh
# A child in a session of its own, detached.
export SYSTEST_ROW=setsid
setsid -f sleep 600 </dev/null >/dev/null 2>&1
echo "setsid: detached"
EOF
writescript double <<'EOF'
#!/bin/sh
# A double fork: the child's parent ends at once (daemonised).
export SYSTEST_ROW=double
(sleep 600 </dev/null >/dev/null 2>&1 &)
echo "double: daemonised"
EOF
writescript deaf <<'EOF'
#!/bin/sh
# A detached child that ignores SIGTERM: only SIGKILL ends it.
export SYSTEST_ROW=deaf
(
  trap '' TERM
  exec setsid -f sleep 600 </dev/null >/dev/null 2>&1
)
echo "deaf: detached, ignoring SIGTERM"
EOF
writescript holding <<'EOF'
#!/bin/sh
# A background child holding the output open, so the run is cut at its
# deadline.
export SYSTEST_ROW=holding
echo "holding: the output stays open"
sleep 600 &
EOF
# Leaves 20 background children and ends once the test lets it
# (/tmp/systest-pending.release; 60 s at most). Its processes carry the
# agent's process id; before it forks it notes how many processes of another
# agent's pending runs it finds.
writescript pending <<'EOF'
#!/bin/sh
export SYSTEST_ROW=pending-$PPID
others=$({ grep -azhs '^SYSTEST_ROW=pending-' /proc/[0-9]*/environ || true; } | tr '\0' '\n' |
  grep -cvx "SYSTEST_ROW=pending-$PPID" || true)
i=0
while [ $i -lt 20 ]; do
  sleep 600 </dev/null >/dev/null 2>&1 &
  i=$((i + 1))
done
echo "$$ $others" >/tmp/systest-pending.started
i=0
while [ ! -e /tmp/systest-pending.release ] && [ $i -lt 600 ]; do
  sleep 0.1
  i=$((i + 1))
done
echo "pending: released"
EOF
install -m 0755 "$here/census.sh" "$merged/usr/local/lib/systest-census.sh"

# The server's certificate, which the service trusts through --ca-file.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.pem" 2>/dev/null
cp "$work/server.pem" "$merged/etc/systest/ca.pem"
head -c 24 /dev/urandom | base64 | tr '+/' '-_' >"$work/token"
install -m 0600 "$work/token" "$merged/etc/systest/token"

prop() { inside systemctl show -P "$1" zorvcache.service; }
wait_for() {  # SECONDS WHAT COMMAND...: until COMMAND succeeds, checked every 0.2 s
  local seconds=$1 what=$2 i
  shift 2
  for ((i = 0; i < seconds * 5; i++)); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  flunk "$what: not within $seconds s"
  return 1
}
lines_of() { if [ -f "$1" ]; then grep -c . "$1" || true; else echo 0; fi; }
at_least_lines() { [ "$(lines_of "$1")" -ge "$2" ]; }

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

# Each configured program run inside, as the service runs it, gives what its
# records must decrypt to: $expected/MODULE, and alpha@WHEN after set_note WHEN.
expected=$work/expected
mkdir -p "$expected"
echo "note: first" >"$merged/etc/systest/alpha.note"
for name in alpha beta gamma; do inside "$collectors/$name.sh" >"$expected/$name"; done
set_note() {  # WHEN
  echo "note: $1" >"$merged/etc/systest/alpha.note"
  inside "$collectors/alpha.sh" >"$expected/alpha@$1"
}
alpha_runs() { inside sh -c 'cat /tmp/systest-alpha.runs 2>/dev/null | wc -l'; }
decrypts_to() {  # RECORDS OUTPUT...: whether every record of RECORDS (a host
  # path) decrypts, with the key of the container, to an output of its program,
  # and some record to each OUTPUT named (MODULE or alpha@WHEN)
  local records=$1
  shift
  : >"$work/check.err"
  cp "$records" "$merged/srv/systest/check.jsonl" &&
    inside zorvcache decrypt /srv/systest/check.jsonl >"$work/decrypted.jsonl" \
      2>"$work/decrypt.err" &&
    python3 "$here/records.py" check "$work/decrypted.jsonl" systest "$expected" "$@" \
      >"$work/found.txt" 2>"$work/check.err"
}
decrypt_check() {  # RECORDS WHAT OUTPUT...
  local records=$1 what=$2
  shift 2
  if decrypts_to "$records" "$@"; then
    echo "$what: $(cat "$work/found.txt")"
  else
    cat "$work/decrypt.err" "$work/check.err" >&2
    flunk "$what: the records do not decrypt to their programs' output"
  fi
}

runtime_debs() {  # v1 or v2: the paths of the runtime packages inside
  local name
  for name in "${runtime[@]}"; do
    find "$work/$1" -maxdepth 1 -name "${name}_*.deb" -printf "/srv/systest/$1/%f\n"
  done
}
step "apt-get install of ${runtime[*]} $version"
apt_inside update -q >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get update"; }
mapfile -t packages < <(runtime_debs v1)
apt_inside install -y -q "${packages[@]}" >>"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log"; fail "apt-get install of the packages failed"; }
[ "$(inside systemctl is-enabled zorvcache.service || true)" = enabled ] ||
  flunk "zorvcache.service is not enabled by the install"

step "without a configuration the service is skipped"
inside systemctl start zorvcache.service
[ "$(prop ActiveState)" = inactive ] || flunk "the service is $(prop ActiveState) without a configuration"
if [ "$(prop ConditionResult)" != no ] || [ "$(prop ConditionTimestampMonotonic)" = 0 ]; then
  flunk "no condition of the service failed on start"
fi
[ "$(prop ExecMainStartTimestampMonotonic)" = 0 ] || flunk "the service ran without a configuration"
inside journalctl -b -u zorvcache.service -o cat --no-pager >"$work/journal-skip.txt"
grep -q 'skipped because.*ConditionDirectoryNotEmpty' "$work/journal-skip.txt" ||
  flunk "the journal does not say the service was skipped for want of a configuration"

# The group: two collectors and one whose program is missing, which the
# service names in its log and goes on.
config=/usr/zorv/etc.defaults/cache.client/systest
write_config() { write_config_every 3600 "$@"; }  # MODULE...
write_config_every() {  # SECONDS MODULE...
  local seconds=$1 paths=() name
  shift
  for name; do paths+=("$name:$collectors/$name.sh"); done
  printf 'interval=%s\nname=systest\npath="%s"\n' "$seconds" "${paths[*]}" >"$merged$config"
}
set_options() {  # what ZORVCACHE_OPTIONS holds
  sed -i "s|^ZORVCACHE_OPTIONS=.*|ZORVCACHE_OPTIONS=\"$*\"|" "$merged/etc/default/zorvcache"
  grep -qxF "ZORVCACHE_OPTIONS=\"$*\"" "$merged/etc/default/zorvcache" ||
    fail "/etc/default/zorvcache holds no ZORVCACHE_OPTIONS line to edit"
}

step "file output: two collectors"
write_config alpha beta absent
records=$merged/var/log/zorvcache/records.jsonl
set_options --splay 0 --output /var/log/zorvcache/records.jsonl
inside systemctl start zorvcache.service
if wait_for 30 "two records in the file output" at_least_lines "$records" 2; then
  decrypt_check "$records" "file output" alpha beta
  [ "$(stat -c %a "$records")" = 600 ] || flunk "the file output is mode $(stat -c %a "$records")"
fi
[ "$(prop ActiveState)" = active ] || flunk "the service is $(prop ActiveState), not active"

step "HTTPS output on the host's 127.0.0.1"
posts=$work/posts.jsonl
python3 "$here/https_server.py" "$work/server.pem" "$work/server.key" "$work/token" /v1/records \
  "$posts" "$work/port" 600 1000 2>"$work/server.log" &
server_pid=$!
wait_for 10 "the HTTPS server listening" test -s "$work/port" || fail "no HTTPS server"
port=$(cat "$work/port")
host_id=$(inside cat /etc/machine-id)
flatten() {  # every record posted so far, one a line, into $work/posted.jsonl
  python3 "$here/records.py" flatten "$posts" "$host_id" >"$work/posted.jsonl"
}
posted_at_least() { [ -f "$posts" ] && flatten && at_least_lines "$work/posted.jsonl" "$1"; }
server_holds() { posted_at_least 1 && decrypts_to "$work/posted.jsonl" "$@"; }  # OUTPUT...
set_options --splay 0 --output "https://127.0.0.1:$port/v1/records" \
  --ca-file /etc/systest/ca.pem --token-file /etc/systest/token
inside systemctl restart zorvcache.service
# A server gets the agent's own record by default, which names the collector
# whose program is missing as failing.
wait_for 30 "records of both collectors and the health record at the server" \
  server_holds alpha beta health:absent || true
decrypt_check "$work/posted.jsonl" "server" alpha beta health:absent

step "systemctl reload takes in a new collector"
main_pid=$(prop MainPID)
write_config alpha beta gamma absent
inside systemctl reload zorvcache.service || flunk "systemctl reload failed"
wait_for 30 "a record of the collector added by reload" server_holds gamma || true
decrypt_check "$work/posted.jsonl" "after reload" alpha beta gamma
[ "$(prop MainPID)" = "$main_pid" ] || flunk "reload restarted the service"

# What census.sh finds of the service's cgroups and of the collectors'
# processes, into $work/census.txt, and what the checks read in it.
census() {  # [PID]: with PID's start time
  inside sh /usr/local/lib/systest-census.sh "$unit_cgroup" "$@" >"$work/census.txt"
}
facts() { awk -v kind="$1" '$1 == kind' "$work/census.txt"; }  # KIND
marked() { awk -v row="$1" '$1 == "marked" && $2 == row' "$work/census.txt"; }  # ROW
names() { local text; text=$(awk '{ print $2 }' | tr '\n' ' '); echo "${text:-nothing}"; }  # of facts
start_of() { awk -v pid="$1" '$1 == "start" && $2 == pid { print $3 }' "$work/census.txt"; }
journal_of() {  # PID: the lines of the service's process PID, into $work/journal-PID.txt
  inside journalctl -b -u zorvcache.service _PID="$1" -o cat --no-pager >"$work/journal-$1.txt"
}
ended_by() {  # PID ROW N: by what PID's journal says the N processes ROW left were ended
  journal_of "$1" &&
    sed -En "s/^zorvcache: collector systest\/$2 left $3 process(es)? running after its program ended; .* ended \(([^)]*)\)(;.*)?$/\2/p" \
      "$work/journal-$1.txt" | grep .
}
has_ended() { ended_by "$@" >/dev/null; }  # PID ROW N
by_cgroup() {  # PID ROW N: the processes were ended by ROW's cgroup
  local means
  means=$(ended_by "$@")
  [ "$means" = "its cgroup" ] ||
    flunk "the journal says that the $3 processes $2 left were ended by ${means:-nothing}, not by its cgroup"
}
# Every process of ROW's running collector (marked ROW) is in one cgroup of its
# own, UNIT/runs/PID-START/run-PID-N of the service's process PID.
under_way() {  # PID ROW
  local main=$1 row=$2 start cgroups prefix count missing agent
  census "$main" || { flunk "census.sh failed"; return 1; }
  start=$(start_of "$main")
  prefix=$unit_cgroup/runs/$main-$start/run-$main-
  count=$(marked "$row" | wc -l)
  cgroups=$(marked "$row" | awk '{ print $4 }' | sort -u)
  echo "$row under way: $count processes in $cgroups"
  if [ "$count" -eq 0 ] || [ "$(wc -l <<<"$cgroups")" -ne 1 ] || [[ $cgroups != "$prefix"* ]] ||
    ! [[ ${cgroups#"$prefix"} =~ ^[0-9]+$ ]]; then
    flunk "the $count processes of the running $row are in $(tr '\n' ' ' <<<"$cgroups"), not all in one cgroup ${prefix}N"
    return 1
  fi
  missing=$(awk -v cgroup="$cgroups" -v row="$row" '
    $1 == "procs" && $2 == cgroup { for (i = 3; i <= NF; i++) listed[$i] = 1 }
    $1 == "marked" && $2 == row && !($3 in listed) { print $3 }' "$work/census.txt")
  [ -z "$missing" ] || flunk "$cgroups/cgroup.procs does not list the processes $(tr '\n' ' ' <<<"$missing") of $row"
  agent=$(facts procs | awk -v agent="$unit_cgroup/agent" '
    $2 == agent { for (i = 3; i <= NF; i++) printf "%s%s", (i > 3 ? " " : ""), $i }')
  [ "$agent" = "$main" ] || flunk "$unit_cgroup/agent holds ${agent:-nothing}, not the agent $main alone"
}
# After the runs of the service's process PID: not one process of ROW... left
# (their number is shown), no more idle run-* cgroups than runs at once, no
# instance directory but PID's,
# and no process in the service's cgroups but PID, in UNIT/agent.
nothing_left() {  # PID WHAT ROW...
  local main=$1 what=$2 row count figures=() instance
  shift 2
  census "$main" || { flunk "census.sh failed"; return 1; }
  for row; do
    count=$(marked "$row" | wc -l)
    figures+=("$row: $count left")
    [ "$count" -eq 0 ] || flunk "$what: $count processes of $row are left"
  done
  echo "$what: ${figures[*]}"
  count=$(facts marked | wc -l)
  [ "$count" -eq 0 ] ||
    flunk "$what: $count processes of collectors are left: $(facts marked | awk '{ print $2 }' | sort | uniq -c | tr '\n' ' ')"
  # Emptied run cgroups are kept for later runs (none holds a process: see
  # the procs check below), no more than the most runs at once (--max-jobs,
  # 16 at the default --jobs).
  count=$(facts run | wc -l)
  echo "$what: $count idle run cgroups kept"
  [ "$count" -le 16 ] || flunk "$what: $count run cgroups remain: $(facts run | names)"
  instance=$main-$(start_of "$main")
  [ "$(facts instance)" = "instance $instance" ] ||
    flunk "$what: $unit_cgroup/runs holds $(facts instance | names), not $instance alone"
  [ "$(facts procs)" = "procs $unit_cgroup/agent $main" ] ||
    flunk "$what: the service's cgroups hold $(facts procs | tr '\n' ';'), not $main alone in $unit_cgroup/agent"
}

step "kill -9 of the service while a collector runs is followed by a restart"
restart=$(prop Restart)
case $restart in
  on-failure | on-abnormal | always) ;;
  *) flunk "zorvcache.service has Restart=$restart" ;;
esac
restart_us=$(inside systemd-analyze timespan "$(prop RestartUSec)" | awk '$1 == "μs:" { print $2 }')
[ -n "$restart_us" ] || fail "RestartUSec=$(prop RestartUSec) is not a time span"
[ "$(prop Delegate)" = yes ] || flunk "zorvcache.service has Delegate=$(prop Delegate)"
unit_cgroup=$(prop ControlGroup)
[ -n "$unit_cgroup" ] || fail "zorvcache.service has no ControlGroup"
# The pending collector's run is under way, with background children, when
# the service is killed.
printf 'pending: released\n' >"$expected/pending"
inside rm -f /tmp/systest-pending.started /tmp/systest-pending.release
write_config alpha beta gamma pending absent
inside systemctl reload zorvcache.service || flunk "systemctl reload failed"
restarts=$(prop NRestarts)
main_pid=$(prop MainPID)
pending_started() { inside test -s /tmp/systest-pending.started; }
if wait_for 30 "the pending collector running" pending_started; then
  under_way "$main_pid" "pending-$main_pid" || true
fi
killed_instance=$main_pid-$(start_of "$main_pid")
# The killed process has run alpha for good (its interval is an hour): only a
# new process reports the new note.
set_note restart
inside rm -f /tmp/systest-pending.started
inside sh -c 'kill -KILL "$1"' sh "$main_pid"
restarted() {
  [ "$(prop NRestarts)" -gt "$restarts" ] && [ "$(prop ActiveState)" = active ] &&
    [ "$(prop MainPID)" != "$main_pid" ] && [ "$(prop MainPID)" != 0 ]
}
# What the killed process left, until the restart (shown, not judged: systemd
# may end the processes itself).
if census 2>/dev/null; then
  echo "after kill -9: $(marked "pending-$main_pid" | wc -l) processes of the killed run," \
    "instance cgroups: $(facts instance | names)"
else
  echo "after kill -9: the service's cgroup $unit_cgroup is gone"
fi
# The unit's RestartSec=, and 30 s for the restart itself.
if wait_for $((restart_us / 1000000 + 30)) "a restart after kill -9" restarted; then
  new_pid=$(prop MainPID)
  # The restarted service's pending run counted, before it forked, what was
  # left of the killed one's; by then the killed one's cgroup is gone.
  if wait_for 30 "the pending collector run by the restarted service" pending_started; then
    read -r _ others < <(inside cat /tmp/systest-pending.started)
    echo "the restarted service's runs found $others processes of the killed one's run"
    [ "$others" = 0 ] ||
      flunk "$others processes of the killed service's pending run outlived its restart"
    census "$new_pid" || flunk "census.sh failed"
    if grep -qxF "instance $killed_instance" "$work/census.txt"; then
      flunk "the killed service's cgroup $unit_cgroup/runs/$killed_instance outlived its restart"
    fi
  fi
  inside touch /tmp/systest-pending.release
  if wait_for 30 "the end of the restarted service's pending run" \
    has_ended "$new_pid" pending 20; then
    by_cgroup "$new_pid" pending 20
    nothing_left "$new_pid" "after the restart" "pending-$main_pid" "pending-$new_pid"
  else
    sed 's/^/  /' "$work/journal-$new_pid.txt" >&2
  fi
  wait_for 30 "a record of the restarted service" server_holds alpha@restart pending || true
  decrypt_check "$work/posted.jsonl" "after restart" alpha@restart beta gamma pending
fi
inside rm -f /tmp/systest-pending.started /tmp/systest-pending.release

step "nothing a collector forks outlives its run"
rows=(many setsid double deaf holding)
set_note contain
# What the programs that leave processes print. They are not run here to see,
# as nothing would end what they leave; holding's run is cut, with no record.
printf 'many: 200 started\n' >"$expected/many"
printf 'setsid: detached\n' >"$expected/setsid"
printf 'double: daemonised\n' >"$expected/double"
printf 'deaf: detached, ignoring SIGTERM\n' >"$expected/deaf"
write_config alpha beta gamma "${rows[@]}"
contained=/var/log/zorvcache/contained.jsonl
set_options --splay 0 --timeout 5 --grace 2 --output "$contained"
inside systemctl restart zorvcache.service
main_pid=$(prop MainPID)
runs_over() {  # the good collectors' and the finished programs' records, and the cut
  at_least_lines "$merged$contained" 7 && journal_of "$main_pid" &&
    grep -q '^zorvcache: collector systest/holding failed: it ran longer than the limit of 5 s' \
      "$work/journal-$main_pid.txt"
}
# 5 s to the deadline, the grace of 2 s, and 20 s for a busy machine.
if wait_for 27 "the runs of the contained collectors ending" runs_over; then
  for row_count in many:200 setsid:1 double:1 deaf:1; do
    by_cgroup "$main_pid" "${row_count%:*}" "${row_count#*:}"
  done
  nothing_left "$main_pid" "after the runs" "${rows[@]}"
  decrypt_check "$merged$contained" "contained runs" alpha@contain beta gamma many setsid double deaf
else
  journal_of "$main_pid" && sed 's/^/  /' "$work/journal-$main_pid.txt" >&2
fi
write_config alpha beta gamma absent
set_options --splay 0 --output "https://127.0.0.1:$port/v1/records" \
  --ca-file /etc/systest/ca.pem --token-file /etc/systest/token
inside systemctl restart zorvcache.service
# The stopped process's instance cgroup went with it.
main_pid=$(prop MainPID)
# The new instance makes its cgroup directory once it has started: wait for it.
instance_alone() {
  census "$main_pid" && [ "$(facts instance)" = "instance $main_pid-$(start_of "$main_pid")" ]
}
wait_for 30 "the restarted service's instance cgroup alone in runs" instance_alone || true
if census "$main_pid"; then
  [ "$(facts instance)" = "instance $main_pid-$(start_of "$main_pid")" ] ||
    flunk "after a restart $unit_cgroup/runs holds $(facts instance | names), not $main_pid-$(start_of "$main_pid") alone"
else
  flunk "census.sh failed"
fi

step "systemctl stop with a hung collector ends within the grace"
write_config alpha beta gamma hang absent
inside rm -f /tmp/systest-hang.started
inside systemctl reload zorvcache.service || flunk "systemctl reload failed"
if wait_for 30 "the hung collector running" inside test -s /tmp/systest-hang.started; then
  group=$(inside cat /tmp/systest-hang.started)
  # The default grace is 5 s; 5 s more for systemd and a busy machine.
  grace=5 slack=5
  begun=$(date +%s%N)
  timeout 60 nsenter -t "$leader" -a -- systemctl stop zorvcache.service ||
    flunk "systemctl stop failed"
  took_ms=$((($(date +%s%N) - begun) / 1000000))
  echo "systemctl stop took $took_ms ms"
  [ "$took_ms" -le $(((grace + slack) * 1000)) ] ||
    flunk "systemctl stop took $took_ms ms, beyond the grace of $grace s and $slack s"
  [ "$(prop Result)" = success ] || flunk "the stopped service's result is $(prop Result)"
  # Nothing of the hung collector is left in the container.
  inside sh -c 'for stat in /proc/[0-9]*/stat; do
      read -r pid comm state ppid group rest <"$stat" 2>/dev/null &&
        [ "$group" = "$1" ] && echo "$pid $comm"
    done; true' sh "$group" >"$work/left.txt"
  [ ! -s "$work/left.txt" ] ||
    flunk "the hung collector's processes outlived the stop: $(tr '\n' ' ' <"$work/left.txt")"
fi
inside rm -f /tmp/systest-hang.started

step "the metrics file named in the packaged defaults file"
# The commented-out example of /etc/default/zorvcache names the file.
metrics=$(sed -n 's/^#ZORVCACHE_OPTIONS="--metrics-file \([^ "]*\)"$/\1/p' "$merged/etc/default/zorvcache")
[ -n "$metrics" ] || fail "/etc/default/zorvcache names no metrics file"
echo "metrics file: $metrics"
# The node exporter's package makes its textfile directory; the unit may
# write there only when it exists at start.
metrics_dir=${metrics%/*}
made_dir=$metrics_dir
while [ ! -e "$merged${made_dir%/*}" ]; do made_dir=${made_dir%/*}; done
if [ -e "$merged$made_dir" ]; then made_dir=''; fi
inside install -d -m 0755 "$metrics_dir"
# Two good collectors, every second.
write_config_every 1 beta gamma
set_options --splay 0 --output "https://127.0.0.1:$port/v1/records" \
  --ca-file /etc/systest/ca.pem --token-file /etc/systest/token \
  --metrics-file "$metrics" --metrics-interval 1
inside systemctl start zorvcache.service
runs_in() {  # the collectors of the metrics file, into $work/runs.txt: MODULE RUNS FAILED
  cp "$merged$metrics" "$work/metrics.prom" 2>/dev/null &&
    python3 "$here/records.py" runs "$work/metrics.prom" systest >"$work/runs.txt"
}
runs_of() { awk -v module="$1" '$1 == module { print $2 }' "$work/runs.txt"; }  # MODULE
failed_of() { awk -v module="$1" '$1 == module { print $3 }' "$work/runs.txt"; }  # MODULE
beta_ran_more() { runs_in && [ "$(runs_of beta)" -gt "$1" ] 2>/dev/null; }  # RUNS
if wait_for 30 "the metrics file written by the service" beta_ran_more 0; then
  [ "$(stat -c %a "$merged$metrics")" = 644 ] ||
    flunk "the metrics file is mode $(stat -c %a "$merged$metrics")"
  [ "$(awk '{ print $1 }' "$work/runs.txt" | tr '\n' ' ')" = "beta gamma " ] ||
    flunk "the metrics file counts the runs of $(awk '{ print $1 }' "$work/runs.txt" | tr '\n' ' '), not of beta and gamma"
  if promtool check metrics <"$work/metrics.prom" >"$work/promtool.txt" 2>&1; then
    echo "promtool check metrics: accepted"
  else
    sed 's/^/  /' "$work/promtool.txt" >&2
    flunk "promtool check metrics refuses the service's metrics file"
  fi
  # A later write replaces the file (a new inode) and counts more runs.
  first_runs=$(runs_of beta) first_inode=$(stat -c %i "$merged$metrics")
  if wait_for 30 "more runs of beta in a later write of the metrics file" \
    beta_ran_more "$first_runs"; then
    echo "beta's runs: $first_runs, then $(runs_of beta)"
    [ "$(stat -c %i "$merged$metrics")" != "$first_inode" ] ||
      flunk "the metrics file was written again in place, not replaced"
  fi
  status_text=$(inside zorvcache status 2>&1) && said=0 || said=$?
  echo "zorvcache status with good collectors: $said"
  [ "$said" = 0 ] || { echo "$status_text" >&2; flunk "zorvcache status is $said with good collectors"; }
  # A collector whose program is missing fails at its first run.
  write_config_every 1 beta gamma absent
  inside systemctl reload zorvcache.service || flunk "systemctl reload failed"
  absent_failed() { runs_in && [ "$(failed_of absent)" -ge 1 ] 2>/dev/null; }
  if wait_for 30 "the failed run of absent in the metrics file" absent_failed; then
    status_text=$(inside zorvcache status 2>&1) && said=0 || said=$?
    echo "zorvcache status with absent failing: $said"
    [ "$said" = 1 ] || { echo "$status_text" >&2; flunk "zorvcache status is $said, not 1, with a failing collector"; }
    grep -q 'systest/absent' <<<"$status_text" ||
      flunk "zorvcache status does not name systest/absent: $status_text"
  fi
else
  inside journalctl -b -u zorvcache.service -n 10 -o cat --no-pager | sed 's/^/  /' >&2
fi
inside systemctl stop zorvcache.service
# The file stays: the purge below must remove it.
write_config alpha beta absent
set_options --splay 0 --output "https://127.0.0.1:$port/v1/records" \
  --ca-file /etc/systest/ca.pem --token-file /etc/systest/token

step "upgrade to $version2 keeps the edited settings and the key"
runs=$(alpha_runs)
inside systemctl start zorvcache.service
alpha_ran() { [ "$(alpha_runs)" -gt "$runs" ]; }
wait_for 30 "alpha run by the started service" alpha_ran || true
# As after kill -9: only the upgraded service's process reports this note.
set_note upgrade
keyfile=/usr/zorv/etc/zorvcore.key
key_before=$(sha256sum <"$merged$keyfile")
defaults_before=$(sha256sum <"$merged/etc/default/zorvcache")
main_pid=$(prop MainPID)
mapfile -t packages < <(runtime_debs v2)
apt_inside install -y -q "${packages[@]}" >>"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log"; flunk "apt-get install of $version2 failed"; }
installed=$(inside dpkg-query -W -f='${Version}' zorvcache)
[ "$installed" = "$version2" ] || flunk "zorvcache $installed is installed, not $version2"
[ "$(sha256sum <"$merged/etc/default/zorvcache")" = "$defaults_before" ] ||
  flunk "the upgrade changed the edited /etc/default/zorvcache"
[ "$(sha256sum <"$merged$keyfile")" = "$key_before" ] || flunk "the upgrade changed the key"
[ "$(stat -c '%a %U' "$merged$keyfile")" = "600 root" ] ||
  flunk "after the upgrade the key is $(stat -c '%a %U' "$merged$keyfile")"
[ "$(inside systemctl is-enabled zorvcache.service || true)" = enabled ] ||
  flunk "zorvcache.service is not enabled after the upgrade"
upgraded() { [ "$(prop ActiveState)" = active ] && [ "$(prop MainPID)" != "$main_pid" ]; }
wait_for 30 "the service restarted by the upgrade" upgraded || true
wait_for 30 "a record of the upgraded service" server_holds alpha@upgrade || true
decrypt_check "$work/posted.jsonl" "after upgrade" alpha@upgrade

step "journal lines are text (every line of the service since boot)"
inside journalctl -b -u zorvcache.service _COMM=zorvcache -o json --no-pager >"$work/journal.json"
python3 "$here/records.py" journal "$work/journal.json" "$collectors/absent.sh" ||
  flunk "the service's journal lines are not all text"

step "purge leaves none of the packages' files"
for name in "${runtime[@]}"; do inside dpkg-query -L "$name"; done >"$work/files.txt"
grep -q '^/usr/bin/zorvcache$' "$work/files.txt" || fail "dpkg-query -L lists no /usr/bin/zorvcache"
# The administrator's own files go first, as the package leaves them alone.
rm -f "$merged$config"
apt_inside purge -y -q "${runtime[@]}" >>"$work/apt.log" 2>&1 ||
  { tail -n 30 "$work/apt.log"; flunk "apt-get purge failed"; }
while IFS= read -r path; do
  # A path of the base system (a shared directory) stays.
  if [ -e "$merged$path" ] && [ ! -e "$base$path" ] && [ ! -L "$base$path" ]; then
    flunk "purge left $path"
  fi
done <"$work/files.txt"
inside find / -xdev \( -path /proc -o -path /sys -o -path /srv/systest \
  -o -path /var/cache/apt/archives \) -prune -o -name '*zorv*' -print >"$work/left.txt" || true
if [ -s "$work/left.txt" ]; then
  flunk "purge left: $(tr '\n' ' ' <"$work/left.txt")"
fi
[ "$(inside systemctl is-active zorvcache.service || true)" = inactive ] ||
  flunk "zorvcache.service is still active after the purge"
[ -z "$made_dir" ] || inside rm -r "$made_dir"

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

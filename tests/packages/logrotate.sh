#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Rotates the file output of a running `zorvcache run` with logrotate and the
# packaged /etc/logrotate.d/zorvcache, its log folder moved into a temporary
# one: the rotated file keeps the records written before, the new file has
# mode 0600, and the reload of its postrotate makes the service write its next
# records there. With the service not running nothing is reloaded. systemctl
# is a stand-in that answers is-active as told and turns a reload into the
# SIGHUP of the unit's ExecReload. Needs root (create 0600 root root).
#
#   tests/packages/logrotate.sh ROOT   ROOT: the packages unpacked
set -euo pipefail

fail() {
  echo "logrotate: $*" >&2
  exit 1
}

[ $# -eq 1 ] || fail "usage: logrotate.sh ROOT"
root=$(cd "$1" && pwd)
shipped=$root/etc/logrotate.d/zorvcache
[ -f "$shipped" ] || fail "no etc/logrotate.d/zorvcache in $root"
command -v logrotate >/dev/null || fail "logrotate is not installed (Debian package logrotate)"
work=$(mktemp -d)
tool_pid=
cleanup() {
  if [ -n "$tool_pid" ]; then
    kill "$tool_pid" 2>/dev/null || true
    wait "$tool_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The packaged rules with the log folder moved; nothing else changed.
log=$work/log
mkdir -m 0700 "$log"
grep -q '^/var/log/zorvcache/\*\.jsonl {$' "$shipped" ||
  fail "the rules do not name /var/log/zorvcache/*.jsonl"
sed "s|^/var/log/zorvcache/|$log/|" "$shipped" >"$work/rules"
chmod 0644 "$work/rules"

mkdir "$work/bin"
cat >"$work/bin/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$work/systemctl.log"
case "\$*" in
  "--quiet is-active zorvcache.service") [ -e "$work/active" ] ;;
  "reload zorvcache.service") kill -HUP "\$(cat "$work/pid")" ;;
  *) echo "systemctl stand-in: unexpected \$*" >&2; exit 1 ;;
esac
EOF
chmod +x "$work/bin/systemctl"
: >"$work/systemctl.log"

export LD_LIBRARY_PATH
LD_LIBRARY_PATH=$(find "$root/usr/lib" -name 'libzorvcore.so.7' -printf '%h' -quit)
zorvcache=$root/usr/bin/zorvcache
"$zorvcache" keygen "$work/key" >/dev/null
# A collector whose output changes on every run, so that every run adds a
# record.
printf '#!/bin/sh\ndate +%%s.%%N\n' >"$work/clock.sh"
chmod +x "$work/clock.sh"
printf 'interval=1\nname=basic\npath="clock:%s"\n' "$work/clock.sh" >"$work/config"
records=$log/records.jsonl
# Runs stay out of this machine's cgroups.
export ZORVCACHE_CGROUP=none
"$zorvcache" run --key-file "$work/key" --config "$work/config" --splay 0 \
  --output "$records" 2>"$work/stderr" &
tool_pid=$!
echo "$tool_pid" >"$work/pid"

lines() { if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi; }
# Waits (at most 30 s) until FILE holds at least N lines.
await_lines() {  # FILE N
  local tries=0
  while [ "$(lines "$1")" -lt "$2" ]; do
    kill -0 "$tool_pid" 2>/dev/null || { cat "$work/stderr" >&2; fail "zorvcache run ended"; }
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || fail "$1 holds $(lines "$1") lines after 30 s, expected $2"
    sleep 0.1
  done
}
rotate() {
  PATH=$work/bin:$PATH logrotate --force --state "$work/state" "$work/rules" ||
    fail "logrotate failed"
}

await_lines "$records" 2
: >"$work/active"
rotate
[ -f "$records.1" ] || fail "$records was not rotated"
grep -qx 'reload zorvcache.service' "$work/systemctl.log" ||
  fail "postrotate did not reload the running service"
await_lines "$records" 1
[ "$(stat -c '%a %U' "$records")" = "600 root" ] ||
  fail "the new $records is $(stat -c '%a %U' "$records"), expected 600 root"
before=$(lines "$records.1")
await_lines "$records" 2
[ "$(lines "$records.1")" -eq "$before" ] || fail "records still go to the rotated file"
"$zorvcache" decrypt --key-file "$work/key" <"$records" >/dev/null ||
  fail "the new file does not hold records of this key"

# Not running: rotated all the same, and nothing reloaded.
rm "$work/active"
: >"$work/systemctl.log"
rotate
[ -f "$records.2.gz" ] || fail "the first rotated file was not compressed on the next rotation"
[ -f "$records.1" ] || fail "$records was not rotated while the service was stopped"
! grep -q reload "$work/systemctl.log" || fail "postrotate reloaded a service that is not running"
echo "logrotate: all checks passed"

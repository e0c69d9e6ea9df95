#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sourced by the tests of the packaged service once the system has booted:
# every check of the service under systemd, the same in a booted container
# (tests/system/ci.sh) and in a booted Debian kernel (tests/vm/ci.sh). What
# differs is given by the sourcing script:
#   merged               the system's root as this script sees it (empty: /)
#   inside COMMAND...    runs COMMAND on that system, with a clean environment
#   inside_within SECONDS COMMAND...   the same, ended after SECONDS
#   apt_inside ARGS...   apt-get there
#   in_base PATH         whether PATH was there before the packages came
# and work, here, the packages of service_packages.sh, fail, flunk and step.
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
  inside_within 60 systemctl stop zorvcache.service ||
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
  # A second link holds the first file's inode, so that a filesystem that
  # gives a freed inode's number again (ext4) cannot make a new file look
  # like the old one.
  # The link is made before the runs are read from it: the service may
  # replace the file between a read and a link of its name.
  inside ln -f "$metrics" "$metrics.first"
  cp "$merged$metrics.first" "$work/metrics.prom" &&
    python3 "$here/records.py" runs "$work/metrics.prom" systest >"$work/runs.txt"
  first_runs=$(runs_of beta)
  if wait_for 30 "more runs of beta in a later write of the metrics file" \
    beta_ran_more "$first_runs"; then
    echo "beta's runs: $first_runs, then $(runs_of beta)"
    [ ! "$merged$metrics" -ef "$merged$metrics.first" ] ||
      flunk "the metrics file was written again in place, not replaced"
  fi
  inside rm -f "$metrics.first"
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

step "--memory-max and --pids-max stop a hog and a fork storm and name the cause"
# Only where the service's cgroup is offered the memory and pids
# controllers: a Debian 12 kernel with pure cgroup v2 offers them, a
# container on a host whose cgroup v2 lacks them cannot. A system that must
# offer them sets require_limits.
controllers=$(inside cat "/sys/fs/cgroup/system.slice/cgroup.subtree_control" 2>/dev/null || true)
if [[ " $controllers " != *" memory "* ]] || [[ " $controllers " != *" pids "* ]]; then
  echo "skipped: the service's cgroup is offered '$controllers', not memory and pids"
  [ -z "${require_limits:-}" ] || flunk "the memory and pids controllers are not offered to the service"
else
  memory_max=$((32 * 1024 * 1024)) pids_max=20
  set_note limits
  write_config alpha beta gamma hog storm
  limited=/var/log/zorvcache/limited.jsonl
  set_options --splay 0 --output "$limited" --memory-max "$memory_max" --pids-max "$pids_max" \
    --metrics-file "$metrics" --metrics-interval 1
  inside systemctl start zorvcache.service
  main_pid=$(prop MainPID)
  peak_of() {  # MODULE: its last peak memory in the metrics file
    sed -n "s/^zorvcache_collector_last_peak_memory_bytes{.*module=\"$1\".*} \([0-9]*\)\$/\1/p" \
      "$merged$metrics" 2>/dev/null
  }
  limits_hit() {
    journal_of "$main_pid" &&
      grep -q "^zorvcache: collector systest/hog failed: it went over the memory limit of .* (--memory-max)" \
        "$work/journal-$main_pid.txt" &&
      grep -q "^zorvcache: collector systest/storm failed: it reached the limit of $pids_max processes (--pids-max)" \
        "$work/journal-$main_pid.txt" &&
      at_least_lines "$merged$limited" 3 && [ -n "$(peak_of hog)" ] && [ -n "$(peak_of beta)" ]
  }
  # Each runs once; the hog reaches its limit in a moment, and 30 s is for a
  # busy machine.
  if wait_for 30 "the hog and the storm stopped by their limits, with the causes" limits_hit; then
    grep -E '^zorvcache: collector systest/(hog|storm) failed' "$work/journal-$main_pid.txt"
    # Every other collector's record is there and intact; the stopped runs
    # left none.
    decrypt_check "$merged$limited" "beside the limits" alpha@limits beta gamma
    [ "$(lines_of "$merged$limited")" -eq 3 ] ||
      flunk "$(lines_of "$merged$limited") records beside the limits, not the 3 of alpha, beta and gamma"
    hog_peak=$(peak_of hog) beta_peak=$(peak_of beta)
    echo "memory peaks in the metrics file: hog $hog_peak bytes, beta $beta_peak bytes"
    # The hog's run reached its cgroup's memory.max: its peak is the limit,
    # give or take what the kernel charges before it reclaims or kills (a
    # batch of pages for each processor, the killed task's last pages): 4 MiB.
    [ "$hog_peak" -ge $((memory_max / 2)) ] && [ "$hog_peak" -le $((memory_max + 4 * 1024 * 1024)) ] ||
      flunk "the hog's peak memory is $hog_peak bytes, not near the limit of $memory_max"
    [ "$beta_peak" -gt 0 ] && [ "$beta_peak" -lt "$memory_max" ] ||
      flunk "beta's peak memory is $beta_peak bytes"
    nothing_left "$main_pid" "after the limits" hog storm
  else
    sed 's/^/  /' "$work/journal-$main_pid.txt" >&2
  fi
  inside systemctl stop zorvcache.service
  write_config alpha beta absent
  set_options --splay 0 --output "https://127.0.0.1:$port/v1/records" \
    --ca-file /etc/systest/ca.pem --token-file /etc/systest/token
fi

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
  if [ -e "$merged$path" ] && ! in_base "$path"; then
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

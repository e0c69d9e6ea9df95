#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# What tests/system/ci.sh counts inside the booted container: the cgroups of
# the service and the processes its collectors started. One fact a line:
#
#   census.sh UNIT [PID]   UNIT: the service's cgroup (as systemctl show -P
#                          ControlGroup gives it); PID: a process of the service
#
#   start PID TIME       the start time of PID (field 22 of its stat)
#   instance NAME        each directory right under UNIT/runs
#   run CGROUP           each run-* cgroup under UNIT
#   procs CGROUP PID...  each cgroup under UNIT that holds processes
#   marked ROW PID CGROUP  each process whose environment holds SYSTEST_ROW=ROW
#
# CGROUP is a path of the cgroup v2 hierarchy, as /proc/PID/cgroup gives it.
set -eu
unit=$1
mount=$(awk '{ for (i = 7; i < NF; i++) if ($i == "-") break }
  $(i + 1) == "cgroup2" && $4 == "/" { print $5; exit }' /proc/self/mountinfo)
[ -n "$mount" ] || { echo "census.sh: no cgroup2 mount" >&2; exit 1; }
dir=$mount$unit
[ -d "$dir" ] || { echo "census.sh: no cgroup $dir" >&2; exit 1; }

if [ $# -gt 1 ]; then
  # The command may hold spaces and parentheses; the fields after it do not.
  echo "start $2 $(sed 's/.*) //' "/proc/$2/stat" | cut -d' ' -f20)"
fi
if [ -d "$dir/runs" ]; then
  for instance in "$dir"/runs/*; do
    [ ! -d "$instance" ] || echo "instance ${instance##*/}"
  done
fi
find "$dir" -type d -name 'run-*' | while IFS= read -r run; do echo "run ${run#"$mount"}"; done
find "$dir" -name cgroup.procs | while IFS= read -r procs; do
  pids=$(paste -sd' ' "$procs")
  cgroup=${procs%/cgroup.procs}
  [ -z "$pids" ] || echo "procs ${cgroup#"$mount"} $pids"
done
# A process that ends meanwhile is not counted: its files are gone.
{ grep -azHs '^SYSTEST_ROW=' /proc/[0-9]*/environ || true; } | tr '\0' '\n' |
  sed -n 's|^/proc/\([0-9]*\)/environ:SYSTEST_ROW=\(.*\)$|\1 \2|p' |
  while read -r pid row; do
    cgroup=$(sed -n 's/^0:://p' "/proc/$pid/cgroup" 2>/dev/null) || continue
    [ -z "$cgroup" ] || echo "marked $row $pid $cgroup"
  done

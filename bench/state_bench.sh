#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What the state directory costs zorvcache collect, side by side.
#
#   bench/state_bench.sh [BUILD_DIR]
#
#   cpu    collect of SMALL collectors (a program printing 200 bytes, output
#          a file) with --state-dir against without: the process's own CPU
#          time (command_measure), the store warm (second and later runs,
#          nothing changed: the steady state of a collect from cron)
#   start  collect of START collectors whose program is missing (each fails
#          at its check, before any start: what is left is the start itself,
#          the loading of the configuration and of the store) with
#          --state-dir over a store holding all of them against without: wall
#          time
#
# The commands of a table alternate, ROUNDS rounds; the table gives medians
# and the ratio. SMALL (default 1000), START (100000), ROUNDS (7).
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
small=${SMALL:-1000}
start=${START:-100000}
rounds=${ROUNDS:-7}
tool=$build/zorvcache
measure=$build/bench/command_measure
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZORVCACHE_CGROUP=none

"$tool" keygen "$work/key" >/dev/null
printf '#!/bin/sh\nprintf %%0200d 0\n' >"$work/program"
chmod +x "$work/program"
# DIR COUNT PROGRAM: COUNT collectors in files of at most 16.
make_config() {
  mkdir -p "$1"
  awk -v count="$2" -v program="$3" -v dir="$1" 'BEGIN {
    for (i = 0; i < count; i += 16) {
      paths = ""
      for (j = i; j < count && j < i + 16; j++) paths = paths (paths == "" ? "" : " ") "c" j ":" program
      file = sprintf("%s/%07d", dir, i)
      printf "interval=3600\nname=bench\npath=\"%s\"\n", paths >file
      close(file)
    }
  }'
}
make_config "$work/small.conf" "$small" "$work/program"
make_config "$work/start.conf" "$start" "$work/missing"

collect() { # CONFIG [OPTIONS]...
  local config=$1
  shift
  "$measure" -- "$tool" collect --config "$config" --key-file "$work/key" \
    --output "$work/out.jsonl" "$@" 2>/dev/null
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# cpu: the store warm, both sides.
collect "$work/small.conf" --state-dir "$work/warm" >/dev/null
: >"$work/cpu.without" && : >"$work/cpu.with"
for ((r = 0; r < rounds; ++r)); do
  collect "$work/small.conf" | awk '{ print $2 }' >>"$work/cpu.without"
  collect "$work/small.conf" --state-dir "$work/warm" | awk '{ print $2 }' >>"$work/cpu.with"
done

# start: a store of the START collectors, as a collect leaves it.
python3 - "$work/big" "$start" "$work/out.jsonl" "$(sha256sum "$work/key" | cut -d' ' -f1)" \
  "$work/missing" <<'EOF'
import os, sqlite3, sys
path, count, output, key, program = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
os.makedirs(path, mode=0o700)
db = sqlite3.connect(os.path.join(path, "state.db"))
db.executescript(
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE collectors(group_name TEXT NOT NULL, module_name TEXT NOT NULL,"
    " program TEXT NOT NULL, interval INTEGER NOT NULL, confirmed_digest TEXT NOT NULL,"
    " next_due INTEGER NOT NULL, waiting_digest TEXT, waiting_record TEXT,"
    " waiting_since INTEGER, PRIMARY KEY(group_name, module_name, program, interval))"
    " WITHOUT ROWID; PRAGMA user_version=1;")
db.executemany("INSERT INTO meta VALUES(?, ?)", [("output", output), ("key_fingerprint", key)])
db.executemany("INSERT INTO collectors VALUES(?, ?, ?, 3600, ?, 0, NULL, NULL, NULL)",
               (("bench", "c%d" % i, program, "%032x" % i) for i in range(count)))
db.commit()
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
EOF
: >"$work/start.without" && : >"$work/start.with"
for ((r = 0; r < rounds; ++r)); do
  collect "$work/start.conf" | awk '{ print $1 }' >>"$work/start.without"
  collect "$work/start.conf" --state-dir "$work/big" | awk '{ print $1 }' >>"$work/start.with"
done

row() { # NAME UNIT WITHOUT WITH
  local without with
  without=$(median <"$3")
  with=$(median <"$4")
  awk -v n="$1" -v u="$2" -v a="$without" -v b="$with" \
    'BEGIN { printf "%-44s %10.4f %10.4f %7.2f\n", n " (" u ")", a, b, b / a }'
}
printf '%-44s %10s %10s %7s\n' "state_bench, medians of $rounds" without with ratio
row "collect, $small collectors: own CPU" s "$work/cpu.without" "$work/cpu.with"
row "collect over a store of $start: wall" s "$work/start.without" "$work/start.with"

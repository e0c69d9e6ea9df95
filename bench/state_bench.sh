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
#   run    run --splay 0 --iterations N over N collectors of bench_producer
#          (200 bytes, unchanged), output a file on both sides, at RUN_SMALL
#          and RUN_LARGE collectors: own CPU per collector run with
#          --state-dir (a fresh store each round: every collector new, each
#          record noted as waiting, then confirmed, and committed) against
#          without; medians and each round's ratio
#   writes LOAD collectors printing something new at every run (interval=1,
#          --splay 0) for LOAD_SECONDS under strace: fsync and fdatasync of
#          the store's files (state.db, state.db-wal, by strace -y's paths)
#          apart from the output file's, and the store's transactions, counted
#          by a reader polling PRAGMA data_version (which moves once per
#          commit of another connection) and, as a check, as the bursts of
#          writes to state.db-wal; per second, the mean and the busiest second
#   restart RESTART unchanged collectors (interval=1) run once (--iterations
#          RESTART), then run again for 2 x RESTART runs: the records that
#          reach the output file after the restart, without a store and with
#          one
#
# The commands of a table alternate, ROUNDS rounds; the table gives medians
# and the ratio. SMALL (default 1000), START (100000), ROUNDS (7),
# RUN_SMALL (1000), RUN_LARGE (20000), LOAD (1000), LOAD_SECONDS (10),
# RESTART (1000); ZORV_BENCH_TINY=1 makes them small. PARTS (default "cpu start run writes restart") picks tables.
set -euo pipefail
export LC_ALL=C
build=${1:-build}
build=$(cd "$build" && pwd)
if [ "${ZORV_BENCH_TINY:-0}" = 1 ]; then
  : "${SMALL:=20}" "${START:=200}" "${ROUNDS:=1}" "${RUN_SMALL:=20}" "${RUN_LARGE:=50}"
  : "${LOAD:=20}" "${LOAD_SECONDS:=2}" "${RESTART:=20}"
fi
small=${SMALL:-1000}
start=${START:-100000}
rounds=${ROUNDS:-7}
run_small=${RUN_SMALL:-1000}
run_large=${RUN_LARGE:-20000}
load=${LOAD:-1000}
load_seconds=${LOAD_SECONDS:-10}
restart=${RESTART:-1000}
parts=" ${PARTS:-cpu start run writes restart} "
# The writes are counted by strace: without it, that table is left out.
if ! command -v strace >/dev/null; then parts=${parts/ writes / }; fi
producer=$build/bench/bench_producer
tool=$build/zorvcache
measure=$build/bench/command_measure
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZORVCACHE_CGROUP=none

"$tool" keygen "$work/key" >/dev/null
printf '#!/bin/sh\nprintf %%0200d 0\n' >"$work/program"
chmod +x "$work/program"
# make_config DIR COUNT PROGRAM [INTERVAL]
. "$(dirname "$0")/collector_config.sh"
make_config "$work/small.conf" "$small" "$work/program"
make_config "$work/start.conf" "$start" "$work/missing"

collect() { # CONFIG [OPTIONS]...
  local config=$1
  shift
  "$measure" -- "$tool" collect --config "$config" --key-file "$work/key" \
    --output "$work/out.jsonl" "$@" 2>/dev/null
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
want() { [[ $parts == *" $1 "* ]]; }

if want cpu; then
  # cpu: the store warm, both sides.
  collect "$work/small.conf" --state-dir "$work/warm" >/dev/null
  : >"$work/cpu.without" && : >"$work/cpu.with"
  for ((r = 0; r < rounds; ++r)); do
    collect "$work/small.conf" | awk '{ print $2 }' >>"$work/cpu.without"
    collect "$work/small.conf" --state-dir "$work/warm" | awk '{ print $2 }' >>"$work/cpu.with"
  done
fi

if want start; then
  # start: a store of the START collectors, as a collect leaves it.
  python3 - "$work/big" "$start" "$work/out.jsonl" "$(sha256sum "$work/key" | cut -d' ' -f1)" \
    "$work/missing" <<'PY'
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
PY
  : >"$work/start.without" && : >"$work/start.with"
  for ((r = 0; r < rounds; ++r)); do
    collect "$work/start.conf" | awk '{ print $1 }' >>"$work/start.without"
    collect "$work/start.conf" --state-dir "$work/big" | awk '{ print $1 }' >>"$work/start.with"
  done
fi

# run_once NAME COUNT [OPTIONS]...: one run --iterations COUNT over the COUNT
# collectors of run$COUNT.conf, its output a file made afresh; its own CPU
# per collector run (us) appended to $work/NAME.
run_once() {
  local name=$1 count=$2 line
  shift 2
  rm -f "$work/run.jsonl"
  line=$("$measure" -- "$tool" run --config "$work/run$count.conf" --key-file "$work/key" \
    --output "$work/run.jsonl" --splay 0 --iterations "$count" "$@" 2>>"$work/run.log")
  if [ "${line##* }" != 0 ]; then
    echo "state_bench: run ($name) exited with status ${line##* }" >&2
    exit 1
  fi
  awk -v n="$count" '{ print $2 / n * 1e6 }' <<<"$line" >>"$work/$name"
}
if want run; then
  for count in "$run_small" "$run_large"; do
    make_config "$work/run$count.conf" "$count" "$producer"
    : >"$work/run.without.$count" && : >"$work/run.with.$count"
  done
  for ((r = 0; r < rounds; ++r)); do
    for count in "$run_small" "$run_large"; do
      run_once "run.without.$count" "$count"
      rm -rf "$work/runstate"
      run_once "run.with.$count" "$count" --state-dir "$work/runstate"
    done
  done
fi

if want writes; then
  # A program whose output differs at every run: its own process id.
  printf '#!/bin/sh\nprintf "%%0200d\\n" $$\n' >"$work/changing"
  chmod +x "$work/changing"
  make_config "$work/load.conf" "$load" "$work/changing" 1
  # The reader: every 10 ms, PRAGMA data_version, which moves when another
  # connection committed; the times of the moves, one a line.
  python3 - "$work/loadstate/state.db" "$((load_seconds + 5))" >"$work/commits" <<'PY' &
import os, sqlite3, sys, time
path, limit = sys.argv[1], float(sys.argv[2])
end = time.time() + limit
db = None
while db is None and time.time() < end:
    try:
        if os.path.exists(path + "-wal"):
            db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, isolation_level=None)
            last = db.execute("PRAGMA data_version").fetchone()[0]
    except sqlite3.Error:
        db = None
    time.sleep(0.005)
while db is not None and time.time() < end:
    try:
        version = db.execute("PRAGMA data_version").fetchone()[0]
    except sqlite3.Error:
        break
    if version != last:
        last = version
        print("%.3f" % time.time(), flush=True)
    time.sleep(0.01)
PY
  reader=$!
  strace -f --seccomp-bpf -y -tt -e trace=fsync,fdatasync,pwrite64,pwritev -o "$work/strace" \
    "$tool" run --config "$work/load.conf" --key-file "$work/key" --output "$work/load.jsonl" \
    --state-dir "$work/loadstate" --splay 0 --for "$load_seconds" 2>>"$work/run.log" || true
  kill "$reader" 2>/dev/null || true
  wait "$reader" 2>/dev/null || true
  load_records=$(wc -l <"$work/load.jsonl")
fi

if want restart; then
  make_config "$work/restart.conf" "$restart" "$producer" 1
  # restart_count [OPTIONS]...: a first start, then a restart; the records
  # the restart adds to the output.
  restart_count() {
    local before
    rm -rf "$work/restart.jsonl" "$work/restartstate"
    for runs in "$restart" $((2 * restart)); do
      before=$(cat "$work/restart.jsonl" 2>/dev/null | wc -l)
      "$tool" run --config "$work/restart.conf" --key-file "$work/key" --output "$work/restart.jsonl" \
        --splay 0 --iterations "$runs" "$@" 2>>"$work/run.log"
    done
    echo $(($(wc -l <"$work/restart.jsonl") - before))
  }
  restart_without=$(restart_count)
  restart_with=$(restart_count --state-dir "$work/restartstate")
fi

row() { # NAME UNIT WITHOUT WITH
  local without with
  without=$(median <"$3")
  with=$(median <"$4")
  awk -v n="$1" -v u="$2" -v a="$without" -v b="$with" \
    'BEGIN { printf "%-44s %10.4f %10.4f %7.2f\n", n " (" u ")", a, b, b / a }'
}
printf '%-44s %10s %10s %7s\n' "state_bench, medians of $rounds" without with ratio
if want cpu; then row "collect, $small collectors: own CPU" s "$work/cpu.without" "$work/cpu.with"; fi
if want start; then row "collect over a store of $start: wall" s "$work/start.without" "$work/start.with"; fi
if want run; then
  for count in "$run_small" "$run_large"; do
    row "run, $count collectors: own CPU per run" us "$work/run.without.$count" "$work/run.with.$count"
    echo "  each round's ratio: $(paste "$work/run.without.$count" "$work/run.with.$count" |
      awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), ($1 > 0 ? $2 / $1 : 0) }')"
  done
fi
if want writes; then
  # per_second FILE: the count, the mean a second over LOAD_SECONDS and the
  # busiest wall-clock second, of the times (s, one a line) in FILE.
  per_second() {
    awk -v t="$load_seconds" '{ n++; c[int($1)]++ } END {
      for (s in c) if (c[s] > m) m = c[s]
      printf "%d, %.2f/s, busiest second %d", n, n / t, m
    }' "$1"
  }
  # strace -tt times (HH:MM:SS.us) as seconds of the day.
  times() { awk -v re="$1" '$0 ~ re { split($2, t, ":"); print t[1] * 3600 + t[2] * 60 + t[3] }' "$work/strace"; }
  times '(fsync|fdatasync)\([0-9]+<[^>]*/state\.db(-wal)?>' >"$work/fsync.store"
  times '(fsync|fdatasync)\([0-9]+<[^>]*/load\.jsonl>' >"$work/fsync.output"
  # A transaction's frames go to the WAL in one burst: bursts more than 0.2 s apart.
  times 'pwrite(64|v)\([0-9]+<[^>]*/state\.db-wal>' |
    awk 'NR == 1 || $1 - last > 0.2 { print } { last = $1 }' >"$work/bursts"
  echo "writes, $load changing collectors (interval 1) for $load_seconds s, $load_records records:"
  echo "  transactions (PRAGMA data_version moves): $(per_second "$work/commits")"
  echo "  transactions (bursts of WAL writes):      $(per_second "$work/bursts")"
  echo "  fsync+fdatasync of state.db, -wal:        $(per_second "$work/fsync.store")"
  echo "  fsync+fdatasync of the output file:       $(per_second "$work/fsync.output")"
fi
if want restart; then
  echo "restart of $restart unchanged collectors: records sent after it: $restart_without without a store, $restart_with with one"
fi

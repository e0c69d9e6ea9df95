#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every benchmark once and prints the results as Markdown tables.
#
#   bench/run.sh [--tiny] [BUILD_DIR]
#
# BUILD_DIR (default: build-bench at the top of the tree) is configured and
# built as RelWithDebInfo when it holds no benchmark programs yet. --tiny runs
# everything at tiny sizes, only to show that it still works (bench/ci.sh).
# Exits non-zero when a benchmark fails to run; missed goals are only printed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tiny=0
if [ "${1:-}" = "--tiny" ]; then
  tiny=1
  shift
fi
# Absolute: the collectors' programs do not run in this working directory.
build=$(realpath -m "${1:-$top/build-bench}")
# Every benchmark program is built here, before the first one runs: a build
# started later (by file_bench.sh) would rebuild the libraries under test
# from the tree as it is then, in the middle of the run.
programs=(collect_bench queue_bench bench_producer file_bench base64_bench fleet_sim delivery_bench
  contain_bench health_bench command_measure)
for program in "${programs[@]}" zorvcache; do
  if [ ! -x "$build/bench/$program" ] && [ ! -x "$build/$program" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_BENCHMARKS=ON >/dev/null
    cmake --build "$build" --target "${programs[@]}" zorvcache >/dev/null
    break
  fi
done
# The collector programs are named by absolute paths: a relative one is not
# run.
build=$(cd "$build" && pwd)
bench=$build/bench
producer=$bench/bench_producer

if [ $tiny -eq 1 ]; then
  collectors=5 rounds=1 host_mib=16 mib=1 stage_rounds=1
  queue_filter='/(10|100)(/|$)' min_time=0.001 delivery_records=200 contain_runs=10
  health_sizes=10,300 health_runs=1000 metrics_sizes=10,300 metrics_writes=1
else
  collectors=300 rounds=11 host_mib=1024 mib=64 stage_rounds=5
  queue_filter='.' min_time=0.5 delivery_records=20000 contain_runs=500
  health_sizes=10,300,10000 health_runs=2000000 metrics_sizes=1000,50000 metrics_writes=7
fi

echo "Machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p;T;q' /proc/cpuinfo)," \
  "$(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo) memory, $(uname -sr)"
echo

echo "### Per-collector overhead ($collectors collectors of a program printing 200 bytes, medians of $rounds alternating rounds)"
echo
echo "| host memory | method | rounds x collectors | batch ms | wall us/collector | host CPU us/collector | x floor |"
echo "|---|---|---|---|---|---|---|"
overhead=$("$bench/collect_bench" overhead "$producer" --collectors $collectors --rounds $rounds)
echo "$overhead"
"$bench/collect_bench" overhead "$producer" --collectors $collectors --rounds $rounds \
  --host-mib $host_mib
echo

echo "### Large output (one collector printing $mib MiB, a fresh process)"
echo
echo "| output | wall ms | CPU ms | MB/s | RSS before MiB | peak RSS MiB | peak / output |"
echo "|---|---|---|---|---|---|---|"
"$bench/collect_bench" large "$producer" --mib $mib
echo
echo "| stage ($mib MiB, median of $stage_rounds alternating rounds) | ms | MB/s of output | share |"
echo "|---|---|---|---|"
"$bench/collect_bench" stages "$producer" --mib $mib --rounds $stage_rounds
echo

if [ -f "$top/bench/file_bench.sh" ]; then
  echo "### Files"
  echo
  if [ $tiny -eq 1 ]; then
    ZORV_BENCH_TINY=1 bash "$top/bench/file_bench.sh" "$build"
  else
    bash "$top/bench/file_bench.sh" "$build"
  fi
  echo
fi

echo "### The command beside the library (bench/command_bench.sh)"
echo
ZORV_BENCH_TINY=$tiny bash "$top/bench/command_bench.sh" "$build"
echo

if [ $tiny -eq 1 ]; then
  jobs_collectors=20
else
  jobs_collectors=300
fi
echo "### Collectors on several threads ($jobs_collectors collectors of a program sleeping 20 ms, zorvcache collect --jobs N, alternating rounds)"
echo
ZORV_BENCH_TINY=$tiny bash "$top/bench/jobs_bench.sh" "$build"
echo

echo "### The state directory (bench/state_bench.sh)"
echo
ZORV_BENCH_TINY=$tiny bash "$top/bench/state_bench.sh" "$build"
echo

echo "### A fleet starting in the same second (zorvcache run's scheduler, simulated)"
echo
if [ $tiny -eq 1 ]; then
  "$bench/fleet_sim" --tiny 2>/dev/null
else
  "$bench/fleet_sim" 2>/dev/null
fi

# One core collects at most one record per wall time of a collector run in
# the library's batch (the program's own CPU time included).
per_core=$(awk -F'|' '/library batch/ { printf "%.0f", 1e6 / $6; exit }' <<<"$overhead")
echo "### Delivery to a local server (HttpSink; one core collects $per_core records/s)"
echo
echo "| scheme | records per request | records | wall ms | records/s | requests/s | sink CPU us/record | records/s / one core's collection |"
echo "|---|---|---|---|---|---|---|---|"
"$bench/delivery_bench" --records $delivery_records |
  awk -F'|' -v per_core="$per_core" '{ printf "%s %.1f |\n", $0, $6 / per_core }'
echo

echo "### Containment (CPU of the starting process per run, medians of $rounds alternating rounds)"
echo
# Runs in cgroups need root and a cgroup v2 hierarchy; the bench makes its own
# cgroup below its own and removes it.
if [ "$(id -u)" -eq 0 ] && grep -q ' - cgroup2 ' /proc/self/mountinfo; then
  echo "| where | containment | rounds x runs | CPU us/run | x none |"
  echo "|---|---|---|---|---|"
  "$bench/contain_bench" core "$producer" --runs $contain_runs --rounds $rounds
else
  echo "(left out: runs in cgroups need root and a cgroup v2 hierarchy)"
fi
echo

echo "### Run's figures (goals: at most 2 us CPU and no allocation per run, 200 bytes per collector)"
echo
echo "| collectors | runs counted | CPU ns per run | allocations per run | heap bytes per collector | figures bytes |"
echo "|---|---|---|---|---|---|"
"$bench/health_bench" --collectors $health_sizes --runs $health_runs
echo
echo "### The metrics file (one write of run's metrics file; medians of $metrics_writes writes)"
echo
echo "| collectors | writes | file MB | CPU ms per write | of it the snapshot, ms | heap held by a write, MiB | peak resident growth, MiB |"
echo "|---|---|---|---|---|---|---|"
"$bench/health_bench" --metrics $metrics_sizes --writes $metrics_writes
echo

echo "### Scaling (Google Benchmark; per item = one iteration's time / the items it handles)"
echo
echo "| one iteration | collectors | name length | time per iteration | per item | item | heap bytes per collector |"
echo "|---|---|---|---|---|---|---|"
"$bench/queue_bench" --producer="$producer" --benchmark_filter="$queue_filter" \
  --benchmark_min_time=$min_time --benchmark_format=csv 2>/dev/null |
  awk -F, 'NR > 1 {
    gsub(/"/, "", $1); split($1, part, "/")
    gsub(/"/, "", $8); split($8, label, ";")
    names = (part[3] ~ /^[1-9][0-9]*$/) ? part[3] : "short"
    if ($9 != "") { print "benchmark " $1 " failed: " $10 > "/dev/stderr"; failed = 1 }
    unit = $5; t = $3
    if (unit == "ms") t *= 1e6; else if (unit == "us") t *= 1e3
    op = (t >= 1e6) ? sprintf("%.2f ms", t / 1e6) : (t >= 1e3) ? sprintf("%.2f us", t / 1e3) : sprintf("%.0f ns", t)
    per = $12 * 1e9
    pc = (per >= 1e3) ? sprintf("%.1f us", per / 1e3) : sprintf("%.1f ns", per)
    bytes = ($11 > 0) ? sprintf("%.0f", $11) : ""
    printf "| %s | %s | %s | %s | %s | %s | %s |\n", label[1], part[2], names, op, pc, label[2], bytes
    rows++
  }
  END { if (failed || rows == 0) exit 1 }'

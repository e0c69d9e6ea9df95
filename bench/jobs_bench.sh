#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `zorvcache collect --jobs N` over many collectors that each take a while:
# how much of N workers the command turns into speed.
#
#   bench/jobs_bench.sh [BUILD_DIR]
#
# JOBS_BENCH_COLLECTORS collectors (default 300) of one program that sleeps
# 20 ms and prints a line, collected with every --jobs of JOBS_BENCH_JOBS
# (default "1 2 4 8 15"), JOBS_BENCH_ROUNDS rounds (default 5) alternating
# between them. Prints a Markdown table: the median wall time of each, the
# speed-up over --jobs 1 and that speed-up per job (goal: 0.75 or more up to
# 8 jobs, on a machine with as many cores). Every run must report every
# collector. ZORV_BENCH_TINY=1: 20 collectors, --jobs 1 and 4, one round,
# the goal not judged.
# BUILD_DIR defaults to build-bench at the top of the tree and is configured
# and built when it holds no zorvcache yet. Exits non-zero when a run fails; a
# missed goal is only printed.
set -euo pipefail
export LC_ALL=C
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
if [ "${ZORV_BENCH_TINY:-0}" = 1 ]; then
  collectors=20 jobs_list="1 4" rounds=1 judge=0  # too few to amortize the start
else
  judge=1
  collectors=${JOBS_BENCH_COLLECTORS:-300} jobs_list=${JOBS_BENCH_JOBS:-"1 2 4 8 15"}
  rounds=${JOBS_BENCH_ROUNDS:-5}
fi
if [ ! -x "$build/zorvcache" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" --target zorvcache >/dev/null
fi
zorvcache=$build/zorvcache

work=$(mktemp -d "${TMPDIR:-/tmp}/jobs_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$zorvcache" keygen "$work/key" >/dev/null
printf '#!/bin/sh\nsleep 0.02\necho "a line of output"\n' >"$work/collector.sh"
chmod 755 "$work/collector.sh"
# A "path" value holds at most 1023 bytes: 16 collectors a file, the files
# of one directory loaded in name order.
mkdir "$work/config"
for ((i = 0; i < collectors; i += 16)); do
  paths=""
  for ((j = i; j < i + 16 && j < collectors; j++)); do paths+="c$j:$work/collector.sh "; done
  printf 'interval=60\nname=bench\npath="%s"\n' "$paths" >"$work/config/$(printf '%04d' "$i")"
done

declare -A times
for ((round = 0; round < rounds; round++)); do
  for jobs in $jobs_list; do
    start=$(date +%s%N)
    "$zorvcache" collect --jobs "$jobs" --key-file "$work/key" --config "$work/config" \
      >"$work/report"
    end=$(date +%s%N)
    reported=$(grep -o '"module_name"' "$work/report" | wc -l)
    if [ "$reported" -ne "$collectors" ]; then
      echo "jobs_bench: --jobs $jobs reported $reported of $collectors collectors" >&2
      exit 1
    fi
    times[$jobs]+="$(((end - start) / 1000)) "
  done
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
base=$(echo "${times[1]:-}" | median)
echo "| --jobs | wall ms (median of $rounds) | speed-up vs --jobs 1 | per job | goal (0.75 x N up to 8) |"
echo "|---|---|---|---|---|"
for jobs in $jobs_list; do
  us=$(echo "${times[$jobs]}" | median)
  awk -v jobs="$jobs" -v us="$us" -v base="$base" -v cores="$(nproc)" -v judge=$judge 'BEGIN {
    speedup = (base > 0) ? base / us : 0
    goal = "-"
    if (judge && jobs > 1 && jobs <= 8 && jobs <= cores) goal = (speedup >= 0.75 * jobs) ? "met" : "MISSED"
    printf "| %d | %.1f | %.2f | %.2f | %s |\n", jobs, us / 1000, speedup, speedup / jobs, goal
  }'
done

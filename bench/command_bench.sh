#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The zorvcache command beside the library call it wraps, side by side.
#
#   bench/command_bench.sh [--before ZORVCACHE] [BUILD_DIR]
#
# Each measurement is one fresh process run through command_measure (wall
# time, the process's own CPU time without its children, peak resident
# memory); the commands of one table alternate, round after round, and the
# table gives medians and ratios. With --before, a second zorvcache binary
# (a build of the tree before a change) runs in the same rotation.
#
#   encode-file   zorvcache encode-file of a FILE_MIB file in the page cache
#                 against file_bench (one EncodeFileBase64 call, text written)
#   collect       zorvcache collect of one collector printing COLLECT_MIB
#                 (its report to /dev/null) against collect_bench large (one
#                 library run, which writes nothing)
#   decrypt       zorvcache decrypt of that report against the collect that
#                 made it
#   run           zorvcache run --splay 0 --iterations N over N collectors of
#                 a program printing 200 bytes, at RUN_SMALL and RUN_LARGE
#                 collectors (four jobs, the default): own CPU per
#                 collector run, against collect_bench batch (the library
#                 batch over RUN_SMALL collectors, on one thread and on
#                 four at once) in the same rounds; and the start of
#                 RUN_START collectors (--iterations 1); runs placed as
#                 --cgroup RUN_CGROUP says (default none: the library batch
#                 it is set beside has no cgroups either; contain_bench
#                 measures what a cgroup per run adds)
#
# Sizes: FILE_MIB (256), COLLECT_MIB (64), ROUNDS (5), RUN_SMALL (1000),
# RUN_LARGE (20000), RUN_START (100000). ZORV_BENCH_TINY=1 makes them small.
set -euo pipefail
export LC_ALL=C
top=$(cd "$(dirname "$0")/.." && pwd)
before=""
if [ "${1:-}" = "--before" ]; then
  before=$(realpath "$2")
  shift 2
fi
build=$(realpath -m "${1:-$top/build-bench}")
if [ "${ZORV_BENCH_TINY:-0}" = 1 ]; then
  : "${FILE_MIB:=4}" "${COLLECT_MIB:=2}" "${ROUNDS:=1}" "${RUN_SMALL:=50}" "${RUN_LARGE:=200}"
  : "${RUN_START:=1000}"
fi
file_mib=${FILE_MIB:-256} collect_mib=${COLLECT_MIB:-64} rounds=${ROUNDS:-5}
run_small=${RUN_SMALL:-1000} run_large=${RUN_LARGE:-20000} run_start=${RUN_START:-100000}
programs=(zorvcache command_measure collect_bench file_bench bench_producer)
if [ ! -x "$build/zorvcache" ] || [ ! -x "$build/bench/command_measure" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" --target "${programs[@]}" >/dev/null
fi
zorvcache=$build/zorvcache
measure=$build/bench/command_measure
producer=$build/bench/bench_producer

work=$(mktemp -d "${TMPDIR:-/tmp}/command_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$zorvcache" keygen "$work/key" >/dev/null

# measure NAME [--stdin P] [--stdout P] -- COMMAND...: one run, its figures
# appended to $work/NAME.
measure() {
  local name=$1
  shift
  local line
  line=$("$measure" "$@")
  if [ "${line##* }" != 0 ]; then
    echo "command_bench: $name exited with status ${line##* }" >&2
    exit 1
  fi
  echo "$line" >>"$work/$name"
}
# column NAME N: the median of column N (1 wall, 2 own CPU, 4 peak MiB).
column() {
  awk -v n="$2" '{print $n}' "$work/$1" | sort -g |
    awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
# row NAME LABEL REFERENCE: wall s, own CPU s, peak MiB and their ratios to REFERENCE's.
row() {
  awk -v label="$2" -v w="$(column "$1" 1)" -v c="$(column "$1" 2)" -v m="$(column "$1" 4)" \
    -v rw="$(column "$3" 1)" -v rm="$(column "$3" 4)" 'BEGIN {
    printf "| %s | %.3f | %.3f | %.1f | %.2f | %.2f |\n", label, w, c, m, w / rw, m / rm
  }'
}
header() {
  echo "| $1 | wall s | own CPU s | peak MiB | wall / $2 | memory / $2 |"
  echo "|---|---|---|---|---|---|"
}

echo "### encode-file of $file_mib MiB (medians of $rounds alternating rounds)"
echo
head -c $((file_mib * 1024 * 1024)) /dev/urandom >"$work/file"
cat "$work/file" >/dev/null
for ((round = 0; round < rounds; round++)); do
  measure library -- "$build/bench/file_bench" --output - "$work/file"
  measure after -- "$zorvcache" encode-file "$work/file"
  if [ -n "$before" ]; then measure before -- "$before" encode-file "$work/file"; fi
done
header command library
row library "EncodeFileBase64 (file_bench)" library
if [ -n "$before" ]; then row before "zorvcache encode-file, before" library; fi
row after "zorvcache encode-file" library
echo "file: $file_mib MiB; peak / file = $(awk -v m="$(column after 4)" -v f="$file_mib" 'BEGIN {printf "%.2f", m / f}')"
echo
rm -f "$work/file" "$work"/library "$work"/after "$work"/before

echo "### collect and decrypt of one collector printing $collect_mib MiB (medians of $rounds alternating rounds)"
echo
printf '#!/bin/sh\nexec %s %d\n' "$producer" $((collect_mib * 1024 * 1024)) >"$work/large.sh"
chmod 755 "$work/large.sh"
mkdir "$work/config"
printf 'interval=60\nname=bench\npath="large:%s"\n' "$work/large.sh" >"$work/config/large"
collect=(collect --key-file "$work/key" --config "$work/config/large")
"$zorvcache" "${collect[@]}" >"$work/report"
for ((round = 0; round < rounds; round++)); do
  measure library -- "$build/bench/collect_bench" large "$producer" --mib "$collect_mib"
  measure collect -- "$zorvcache" "${collect[@]}"
  measure decrypt -- "$zorvcache" decrypt --key-file "$work/key" "$work/report"
  if [ -n "$before" ]; then
    measure collect_before -- "$before" "${collect[@]}"
    measure decrypt_before -- "$before" decrypt --key-file "$work/key" "$work/report"
  fi
done
header command "library run"
row library "library run (collect_bench large)" library
if [ -n "$before" ]; then row collect_before "zorvcache collect, before" library; fi
row collect "zorvcache collect" library
if [ -n "$before" ]; then row decrypt_before "zorvcache decrypt, before" library; fi
row decrypt "zorvcache decrypt" library
report_mib=$(awk -v b="$(stat -c %s "$work/report")" 'BEGIN {printf "%.1f", b / 1048576}')
echo "report: $report_mib MiB; decrypt / collect: wall" \
  "$(awk -v d="$(column decrypt 1)" -v c="$(column collect 1)" 'BEGIN {printf "%.2f", d / c}'), peak / report" \
  "$(awk -v d="$(column decrypt 4)" -v r="$report_mib" 'BEGIN {printf "%.2f", d / r}')"
echo
rm -f "$work/report"

echo "### run: own CPU per collector run (collectors printing 200 bytes, medians of $rounds alternating rounds)"
echo
# make_config DIR COUNT PROGRAM [INTERVAL]
. "$top/bench/collector_config.sh"
for count in "$run_small" "$run_large"; do make_config "$work/run$count" "$count" "$producer"; done
make_config "$work/start" "$run_start" "$producer"
for ((round = 0; round < rounds; round++)); do
  for name in "${binaries[@]}"; do
    binary=$zorvcache
    if [ "$name" = before ]; then binary=$before; fi
    for count in "$run_small" "$run_large"; do
      measure "run_${name}_$count" -- "$binary" run --key-file "$work/key" --config "$work/run$count" \
        --splay 0 --iterations "$count"
    done
    measure "start_$name" -- "$binary" run --key-file "$work/key" --config "$work/start" \
      --splay 0 --iterations 1
  done
  # The library batch over as many collectors in the same round: on one
  # thread, and split over four threads running at once as run's four
  # workers do; own CPU per collector, us.
  for threads in 1 4; do
    "$build/bench/collect_bench" batch "$producer" --collectors "$run_small" --threads "$threads" |
      awk '{print $1}' >>"$work/batch$threads"
  done
done
# ratio NAME COUNT BATCH: the median over rounds of run NAME's own CPU per
# collector run at COUNT collectors over that round's library batch BATCH.
ratio() {
  awk -v n="$2" '{print $2 / n * 1e6}' "$work/run_$1_$2" | paste - "$work/$3" |
    awk '{print $1 / $2}' | sort -g | awk '{v[NR] = $1} END {printf "%.2f", v[int((NR + 1) / 2)]}'
}
echo "| binary | collectors | wall s | own CPU us per collector run | x at $run_small |" \
  "/ library batch, 1 thread | / library batch, 4 threads |"
echo "|---|---|---|---|---|---|---|"
for name in "${binaries[@]}"; do
  small=$(column "run_${name}_$run_small" 2)
  for count in "$run_small" "$run_large"; do
    awk -v name="$name" -v n="$count" -v w="$(column "run_${name}_$count" 1)" \
      -v c="$(column "run_${name}_$count" 2)" -v s="$small" -v sn="$run_small" \
      -v r1="$(ratio "$name" "$count" batch1)" -v r4="$(ratio "$name" "$count" batch4)" 'BEGIN {
      printf "| %s | %d | %.3f | %.1f | %.2f | %s | %s |\n", name, n, w, c / n * 1e6, (c / n) / (s / sn), r1, r4
    }'
  done
done
echo "Library batch of $run_small collectors, own CPU per collector (collect_bench batch," \
  "medians): $(column batch1 1) us on one thread, $(column batch4 1) us on four." \
  "Ratios are medians of each round's ratio."
echo
echo "| binary | start of $run_start collectors (one run) | wall s | own CPU s | peak MiB |"
echo "|---|---|---|---|---|"
for name in "${binaries[@]}"; do
  echo "| $name | | $(column "start_$name" 1) | $(column "start_$name" 2) | $(column "start_$name" 4) |"
done

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# EncodeFileBase64 next to the tools a user would otherwise reach for.
#
#   bench/file_bench.sh [BUILD_DIR]
#
# Makes a random file (256 MiB; FILE_BENCH_MIB sets another size), checks that
# file_bench's text is byte-identical to `base64 -w0`'s, reads the file once so
# that it sits in the page cache, then runs, alternating, FILE_BENCH_ROUNDS
# rounds (default 7) of:
#   - one EncodeFileBase64 call into a string a host reuses (file_bench --reuse),
#   - one call into a fresh string, in a fresh process (file_bench),
#   - no call, only the filling of a fresh string as long as the text: the
#     page faults that any call into a fresh string pays (file_bench --touch),
#   - the whole file_bench process, its text written to /dev/null,
#   - `base64 -w0` and `openssl base64 -A` as whole processes, to /dev/null.
# Prints Markdown: the median of each, its throughput, and how many times the
# time of `base64 -w0` it is; then the core encoder's paths (base64_bench).
# ZORV_BENCH_TINY=1 runs one round on 4 MiB, only to show that all of it still
# works. BUILD_DIR defaults to build-bench at the top of the tree and is
# configured and built when it holds no file_bench yet.
# Exits non-zero when a program fails or the texts differ; a missed speed goal
# is only printed.
set -euo pipefail
export LC_ALL=C
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-bench}
if [ "${ZORV_BENCH_TINY:-0}" = 1 ]; then
  mib=4 rounds=1 min_time=0.001
else
  mib=${FILE_BENCH_MIB:-256} rounds=${FILE_BENCH_ROUNDS:-7} min_time=0.2
fi
if [ ! -x "$build/bench/file_bench" ] || [ ! -x "$build/bench/base64_bench" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" --target file_bench base64_bench >/dev/null
fi
file_bench=$build/bench/file_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/file_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
data=$work/data
head -c $((mib * 1024 * 1024)) /dev/urandom >"$data"

"$file_bench" --output "$work/ours.txt" "$data" 2>/dev/null
base64 -w0 "$data" >"$work/base64.txt"
if ! cmp -s "$work/ours.txt" "$work/base64.txt"; then
  echo "file_bench: the text of EncodeFileBase64 differs from base64 -w0's" >&2
  exit 1
fi
rm -f "$work/ours.txt" "$work/base64.txt"
cat "$data" >/dev/null

# Seconds of one call, as file_bench reports it.
call_time() { "$file_bench" "$@" "$data" 2>&1 >/dev/null | sed -n 's/.* median \([0-9.]*\) s.*/\1/p'; }
# Seconds of a whole process, its output thrown away.
process_time() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || return 1
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.6f", e - s }'
}

names=("EncodeFileBase64, one call, string reused by the host"
  "EncodeFileBase64, one call, fresh string"
  "(floor of a fresh string: faulting in memory for the text alone)"
  "file_bench process (EncodeFileBase64, text to /dev/null)"
  "base64 -w0 process"
  "openssl base64 -A process")
have_openssl=0
command -v openssl >/dev/null && have_openssl=1
declare -a times
for ((round = 0; round < rounds; ++round)); do
  times[0]+="$(call_time --reuse) "
  times[1]+="$(call_time) "
  times[2]+="$(call_time --touch) "
  times[3]+="$(process_time "$file_bench" --output - "$data") "
  times[4]+="$(process_time base64 -w0 "$data") "
  if [ $have_openssl = 1 ]; then
    times[5]+="$(process_time openssl base64 -A -in "$data") "
  fi
done
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END {
  if (NR == 0) exit 1
  print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "| $mib MiB random file in the page cache, median of $rounds alternating rounds | s | MiB/s | base64 -w0 time / this |"
echo "|---|---|---|---|"
reference=$(median <<<"${times[4]}")
for i in "${!names[@]}"; do
  [ -n "${times[$i]:-}" ] || continue
  m=$(median <<<"${times[$i]}")
  awk -v name="${names[$i]}" -v m="$m" -v mib="$mib" -v ref="$reference" \
    'BEGIN { printf "| %s | %.4f | %.0f | %.2f |\n", name, m, mib / m, ref / m }'
done
echo
echo "The text of EncodeFileBase64 is byte-identical to that of base64 -w0."
echo
echo "| core encoder path | bytes | throughput |"
echo "|---|---|---|"
"$build/bench/base64_bench" --benchmark_min_time=$min_time --benchmark_format=csv 2>/dev/null |
  awk -F, 'NR > 1 {
    gsub(/"/, "", $1); split($1, part, "/")
    if ($9 != "") { print "base64_bench " $1 " failed: " $10 > "/dev/stderr"; failed = 1; next }
    printf "| %s | %s | %.2f GB/s |\n", part[1], part[2], $6 / 1e9
    rows++
  }
  END { if (failed || rows == 0) exit 1 }'

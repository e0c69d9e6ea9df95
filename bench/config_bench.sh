#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What reading a large configuration costs check and collect.
#
#   bench/config_bench.sh [--before ZORVCACHE] [BUILD_DIR]
#
#   check     zorvcache check of CHECK_FILES files of ENTRIES collectors each
#   collect   zorvcache collect of COLLECT_FILES files of ENTRIES collectors
#             each, of a program printing 200 bytes (its report to /dev/null)
#
# Each measurement is one fresh process run through command_measure (wall
# time, the process's own CPU time without its children, peak resident
# memory); with --before, a second zorvcache binary runs in the same rotation,
# and the table gives medians of ROUNDS alternating rounds.
#
# Sizes: CHECK_FILES (2000), COLLECT_FILES (100), ENTRIES (10), ROUNDS (5).
# ZORV_BENCH_TINY=1 makes them small.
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
  : "${CHECK_FILES:=50}" "${COLLECT_FILES:=5}" "${ENTRIES:=4}" "${ROUNDS:=1}"
fi
check_files=${CHECK_FILES:-2000} collect_files=${COLLECT_FILES:-100}
entries=${ENTRIES:-10} rounds=${ROUNDS:-5}
programs=(zorvcache command_measure bench_producer)
if [ ! -x "$build/zorvcache" ] || [ ! -x "$build/bench/command_measure" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" --target "${programs[@]}" >/dev/null
fi
zorvcache=$build/zorvcache
measure=$build/bench/command_measure
producer=$build/bench/bench_producer

work=$(mktemp -d "${TMPDIR:-/tmp}/config_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$zorvcache" keygen "$work/key" >/dev/null
printf '#!/bin/sh\nexec %s 200\n' "$producer" >"$work/small.sh"
chmod 755 "$work/small.sh"

# config DIR FILES: FILES configuration files of $entries collectors each.
config() {
  mkdir "$1"
  local file entry list
  for ((file = 0; file < $2; file++)); do
    list=""
    for ((entry = 0; entry < entries; entry++)); do
      list+="m${file}_${entry}:$work/small.sh,"
    done
    printf '# collectors of group g%d\ninterval=60\nname=g%d\npath="%s"\n' \
      "$file" "$file" "${list%,}" >"$1/g$(printf '%06d' "$file")"
  done
}
config "$work/check" "$check_files"
config "$work/collect" "$collect_files"

# measure NAME -- COMMAND...: one run, its figures appended to $work/NAME.
measure() {
  local name=$1
  shift
  local line
  line=$("$measure" "$@")
  if [ "${line##* }" != 0 ]; then
    echo "config_bench: $name exited with status ${line##* }" >&2
    exit 1
  fi
  echo "$line" >>"$work/$name"
}
# column NAME N: the median of column N (1 wall, 2 own CPU, 4 peak MiB).
column() {
  awk -v n="$2" '{print $n}' "$work/$1" | sort -g |
    awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

binaries=(after)
if [ -n "$before" ]; then binaries=(before after); fi
for ((round = 0; round < rounds; round++)); do
  for name in "${binaries[@]}"; do
    binary=$zorvcache
    if [ "$name" = before ]; then binary=$before; fi
    measure "check_$name" -- "$binary" check --config "$work/check"
    measure "collect_$name" -- "$binary" collect --key-file "$work/key" --config "$work/collect"
  done
done

echo "### check of $((check_files * entries)) and collect of $((collect_files * entries))" \
  "configured collectors ($entries a file; medians of $rounds alternating rounds)"
echo
echo "| command | binary | wall s | own CPU s | peak MiB |"
echo "|---|---|---|---|---|"
for command in check collect; do
  for name in "${binaries[@]}"; do
    echo "| $command | $name | $(column "${command}_$name" 1) | $(column "${command}_$name" 2) |" \
      "$(column "${command}_$name" 4) |"
  done
done

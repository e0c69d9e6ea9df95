#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The tests that run code on several threads, built with ThreadSanitizer
# (clang, build-tsan/ or TSAN_BUILD_DIR), and the zorvcache command they
# drive. Any data race or lock-order report, in a test binary or in a
# zorvcache it starts, fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
dir=${TSAN_BUILD_DIR:-build-tsan}
jobs=${JOBS:-$(nproc)}
targets=(scheduler_test stop_signals_test concurrent_runs_test popen_deadline_test http_sink_test
         zorvcache_loop_test containment_test health_test state_store_test zorvcache)
# ThreadSanitizer (clang 14) takes glibc's clone() for a fork and stops at a
# child that shares its memory: the starts clone() makes where clone3 is
# refused are left to the other builds.
declare -A filters=(
  [containment_test]="-*RefusedCloneFallsBackToAPlainStart*:*StartIntoACgroupThatTakesNoProcessFails*"
)

cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BUILD_BENCHMARKS=OFF -DZORV_WERROR=ON \
  -DZORV_SANITIZE_THREAD=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
dir=$(cd "$dir" && pwd)

# The child of a program start runs on the host's memory until its exec: no
# sanitizer hook may be in it (ThreadSanitizer's entry hook would push a frame
# on the suspended host thread's shadow stack that is never popped).
child=$(objdump -d -C "$dir/libzorvcore.so" |
  awk '/<zorvcore::\(anonymous namespace\)::StartChild\(void\*\)>:$/,/^$/')
if [ -z "$child" ]; then
  echo "tsan: StartChild not found in libzorvcore.so" >&2
  exit 1
fi
hooks=$(grep -c '__tsan_' <<<"$child" || true)
if [ "$hooks" != 0 ]; then
  echo "tsan: StartChild calls ThreadSanitizer $hooks times" >&2
  exit 1
fi

# Every instrumented process writes its reports to a file of its own here, so
# that a report in a zorvcache a test started fails the run even when the
# test only looks at the command's output.
reports=$dir/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$reports/tsan"

status=0
for target in "${targets[@]}"; do
  case $target in *_test) ;; *) continue ;; esac
  echo "== tsan $target"
  # On a kernel with a high mmap randomization (vm.mmap_rnd_bits = 32) clang
  # 14's ThreadSanitizer finds no room for its shadow memory: the tests, and
  # the programs they start, run without address randomization.
  if ! (cd "$dir/tests" && ZORV_TEST_BINARY_DIR="$dir" setarch "$(uname -m)" -R \
        "./$target" --gtest_brief=1 ${filters[$target]:+"--gtest_filter=${filters[$target]}"}); then
    echo "tsan: $target failed" >&2
    status=1
  fi
done
if compgen -G "$reports/tsan*" >/dev/null; then
  echo "tsan: ThreadSanitizer reports:" >&2
  cat "$reports"/tsan* >&2
  status=1
fi
[ $status -eq 0 ] && echo "tsan: no report in ${#targets[@]} targets"
exit $status

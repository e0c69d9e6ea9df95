#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The arm64 pass: cross-builds the whole tree for arm64 (AArch64) with Debian's
# cross toolchain and runs the unit tests under qemu-user, the tool tests
# starting the arm64 zorvcache through the same emulator; runs the Base64 fuzz
# target (so the Advanced SIMD path) for FUZZ_SECONDS under qemu-user with
# ASan and UBSan; then cross-builds the
# Debian packages (dpkg-buildpackage -a arm64, profiles cross and nocheck),
# checks them with lintian and runs the packaged tool under qemu-user. Installs
# what is missing when run as root. Exits non-zero on any failure.
#
#   bash tests/arm64/ci.sh   ARM64_BUILD_DIR (default build-arm64) holds the build
#                            and, in packages/, the .deb files, and
#                            ARM64_BUILD_DIR-fuzz the fuzz build; JOBS (default:
#                            all cores); FUZZ_SECONDS (default 20)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${ARM64_BUILD_DIR:-build-arm64}
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-20}

PACKAGES=(cmake ninja-build pkg-config help2man crossbuild-essential-arm64 qemu-user-static
          libjsoncpp-dev:arm64 libssl-dev:arm64 libboost-dev:arm64 libgtest-dev:arm64
          libgmock-dev:arm64 libbenchmark-dev:arm64 libcli11-dev clang
          libclang-rt-14-dev:arm64 libcurl4-openssl-dev:arm64 libcpp-httplib-dev:arm64
          libdeflate-dev:arm64 libsqlite3-dev:arm64 zlib1g-dev:arm64 pkg-config:arm64)

# Tests that cannot work under qemu-user, each with the reason. They run in
# the native builds; everything else must pass here.
SKIP=(
  # qemu-user runs posix_spawn as a plain fork, so a program that cannot be
  # executed shows up as a child exiting 127 instead of a failed start (as
  # under valgrind, see tests/valgrind.sh).
  ProgramStart.ReportsWhyAProgramCannotStart
  CollectionRun.ProgramThatCannotStartWaitsItsIntervalAndKeepsTheHash
  Batch.FailedCollectorAddsNothingAndLogsTwoLines
  ZorvcacheTest.FailedCollectorIsNamedAndTheOthersAreStillReported
  ZorvcacheTest.VerboseCopiesTheLibraryLogToStandardError
  # Likewise: a row of each runs a program that cannot start.
  ZorvcacheTest.RunStopsCleanlyOnSignals
  ZorvcacheTest.RunEndedByItsBoundExitsOneAfterAFailedRun
  ZorvcacheTest.ClosedStandardDescriptorsAreNeverTakenByFiles
  ProgramStart.ErrorOfAProgramThatCannotStartIsKeptPerThread
  CollectionRun.ProgramThatCannotStartReturnsAtOnceWhenTheHostTurnsTheWaitOff
  CollectorRunTest.FailureAfterOneThatCannotStartIsNotCalledAStartFailure
  LimitsTest.ProgramThatCannotStartIsReportedAtOnce
  LimitsTest.ProgramThatCannotStartKeepsEveryOtherCollectorOnTime
  # qemu-user reserves the guest's address space up front, so a tool run
  # under `ulimit -v` fails to start instead of running out of memory late.
  LimitsTest.RunThatThrowsCostsNoOtherCollectorItsRecord
  LimitsTest.RecordThatCannotBeWrittenLeavesTheOutputValid
  LimitsTest.DecryptLeavesOutARecordWhosePlaintextFindsNoMemory
  # libfaketime, preloaded to step the wall clock, is the machine's x86-64
  # library; the arm64 tool under qemu-user cannot load it.
  ZorvcacheLoopTest.RecordsKeepComingAfterTheWallClockStepsBackAndForward
  # qemu-user refuses prctl(PR_SET_CHILD_SUBREAPER), which these use to see
  # every process a program leaves behind.
  Hostile.EndlessWriterEndsWhenItsHostIsKilled
  Watched.MisbehavingProgramIsCutAndLeavesNothingBehind
  Watched.GraceLetsAProgramEndOnSigtermBeforeItIsKilled
  Watched.HostClosingEarlyGetsNoProcessLeft
  Watched.OutputLimitAppliesWithoutATimeLimit
  Watched.ProgramThatFinishesIsNeverSignalled
  Watched.WithoutATimeLimitASlowProgramIsWaitedFor
  Watched.HostIgnoringChildSignalsGetsNoHang
  Watched.ChildLeadsItsOwnGroupAndReadsNoHostInput
  Watched.RelativeProgramPathIsRefused
  Watched.LastCloseResultsArePerThread
  Watched.CancelAllEndsWatchedStreamsAtOnce
  Watched.LastCloseGivesTheUsageOfTheProgramsRun
  RunContainment.ARefusedCallShowsInTheMetricsFile
  RunContainment.CgroupNoneShowsInTheMetricsFile
  ProcessGroupLeftovers.AreEndedWhereTheyComeBackToAnAncestorThatNeverReaps
  LeftoversWithoutCgroup.AGroupFoundEmptyIsNeverSignalledAgain
  # It measures the process's address space, which qemu-user's own mappings
  # for each guest thread change (as valgrind's do).
  ProgramStart.ThreadsFirstStartingFromAKeyDestructorKeepNoStack
  # It starts the tool through unshare and sh, which cannot execute an arm64
  # program here (no binfmt_misc): the other tests start it through
  # qemu-aarch64-static.
  LimitsTest.NoNullDeviceFailsEachStartAtOnce
  # The hostile collector's attempts on the agent (ptrace, /proc/PID/mem, its
  # descriptors) meet qemu-user's emulation of them, not the kernel's.
  AgentUser.HostileCollectorReachesNothingOfTheAgentsAndLeavesNothing
  # qemu-user refuses to install a seccomp filter (EINVAL), with which this
  # one plays a container that refuses the calls a start uses.
  PlainStart.HoldsWhereACallItUsesIsRefused
)

# Whether PACKAGE[:ARCH] is installed for ARCH (default: this machine's) or for
# all. A package installed for several architectures answers once for each.
installed() {
  local arch=${1#*:} lines
  [ "$arch" != "$1" ] || arch=$(dpkg --print-architecture)
  lines=$(dpkg-query -W -f='${Architecture} ${Status}\n' "${1%%:*}" 2>/dev/null || true)
  case $'\n'$lines$'\n' in
    *$'\n'"$arch install ok installed"$'\n'* | *$'\n'"all install ok installed"$'\n'*) return 0 ;;
  esac
  return 1
}

install_missing() {
  local missing=()
  grep -qx arm64 <<<"$(dpkg --print-foreign-architectures)" || missing+=("(architecture arm64)")
  for package in "${PACKAGES[@]}"; do
    installed "$package" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "tests/arm64/ci.sh: these are missing; run as root to install them" >&2
    exit 1
  fi
  dpkg --add-architecture arm64
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${PACKAGES[@]}"
}

# The packages' own build dependencies for arm64. pkg-config:arm64, which
# brings aarch64-linux-gnu-pkg-config, is in PACKAGES: dpkg-checkbuilddeps
# takes the build machine's pkg-config for it (pkgconf provides the name).
install_package_dependencies() {
  dpkg-checkbuilddeps -a arm64 -P cross,nocheck 2>/dev/null && return
  if [ "$(id -u)" -ne 0 ]; then
    dpkg-checkbuilddeps -a arm64 -P cross,nocheck || true
    echo "tests/arm64/ci.sh: run as root to install the arm64 build dependencies" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q -a arm64 -P cross,nocheck ./
}

fail() {
  echo "arm64: $*" >&2
  exit 1
}

scratch=()
# A program start that qemu-user deadlocks before its exec (see the ctest line
# below) leaves a stuck copy of the emulated tool that outlives its test and
# the tool: whatever still runs this build's programs is ended on the way out.
built=$(realpath -m "$dir")
end_left_emulators() { pkill -KILL -f -- "qemu-aarch64-static $built/" || true; }
trap 'end_left_emulators; rm -rf "${scratch[@]}"' EXIT

# Builds the arm64 packages from a copy of the working tree (dpkg-buildpackage
# writes beside the tree it builds), checks them and starts the packaged tool.
build_packages() {  # OUT_DIR
  local out=$1 work src status=0 changes deb
  work=$(mktemp -d)
  scratch+=("$work")
  src=$work/zorvcacheclient
  mkdir "$src"
  git ls-files -z -co --exclude-standard |
    while IFS= read -r -d '' file; do
      if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
    done |
    tar --null -T - -cf - | tar -C "$src" -xf -
  # debhelper passes the cross compilers; debian/rules adds qemu-user,
  # through which help2man runs the arm64 tool for the manual pages.
  (cd "$src" &&
    DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
      dpkg-buildpackage -a arm64 --build-profiles=cross,nocheck -us -uc -b) >"$work/build.log" 2>&1 ||
    status=$?
  rm -rf "$out"
  mkdir -p "$out"
  find "$work" -maxdepth 1 -type f -exec cp -t "$out" {} +
  [ "$status" -eq 0 ] ||
    { tail -n 100 "$work/build.log"; fail "dpkg-buildpackage -a arm64 failed (end of its log above)"; }
  changes=$(find "$out" -maxdepth 1 -name '*_arm64.changes' -print -quit)
  [ -n "$changes" ] || fail "dpkg-buildpackage made no arm64 .changes file"

  status=0
  lintian --fail-on error,warning --display-info "$changes" >"$work/lintian.log" 2>&1 || status=$?
  grep -v '^running with root privileges' "$work/lintian.log" || true
  [ "$status" -eq 0 ] || fail "lintian reports errors or warnings on the arm64 packages"

  local root=$work/root
  for deb in "$out"/*.deb; do
    [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$(basename "$deb") is not arm64"
    case $(basename "$deb") in *-dbgsym_*) ;; *) dpkg -x "$deb" "$root" ;; esac
  done
  for page in zorvcache zorvcache-collect zorvcache-run; do
    [ -s "$root/usr/share/man/man1/$page.1.gz" ] || fail "no manual page $page(1) in the packages"
  done
  grep -q 'Machine: *AArch64' <<<"$(readelf -h "$root/usr/bin/zorvcache")" ||
    fail "the packaged zorvcache is not an AArch64 program"
  # The packaged tool, on the packaged libraries, makes a key and collects.
  local libs=$root/usr/lib/aarch64-linux-gnu run=$work/run report
  mkdir "$run"
  printf '#!/bin/sh\necho packaged output\n' >"$run/one.sh"
  chmod +x "$run/one.sh"
  printf 'interval=60\nname=smoke\npath="one:%s"\n' "$run/one.sh" >"$run/config"
  # The packaged tool's runs stay out of this machine's cgroups.
  export ZORVCACHE_CGROUP=none
  LD_LIBRARY_PATH=$libs qemu-aarch64-static "$root/usr/bin/zorvcache" keygen "$run/key"
  report=$(LD_LIBRARY_PATH=$libs qemu-aarch64-static "$root/usr/bin/zorvcache" collect \
    --decrypt --key-file "$run/key" --config "$run/config")
  grep -q '"decrypted":\["packaged output\\n"\]' <<<"$report" ||
    fail "the packaged zorvcache did not report its collector: $report"
}

install_missing
start=$SECONDS
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake"
cmake --build "$dir" -j "$jobs"
echo "arm64 cross build: $((SECONDS - start)) s"

skip_regex=$(IFS='|'; echo "^(${SKIP[*]//./\\.})\$")
start=$SECONDS
# A test that fails here is run once more, and the first failure stays in the
# log. Under qemu-user on two busy CPUs a run of several collectors at once
# has stalled, rarely (once in each of two runs of this pass: four hung
# collectors of which not all started within 30 s, and a run of four
# collectors that did not end within 60 s); neither has ever stalled in the
# native passes, nor in hundreds of repeated runs here or natively. Every
# test also runs natively four times over (normal, busy CPUs, sanitizers,
# valgrind), without a second chance.
(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 -E "$skip_regex" \
  --repeat until-pass:2)
echo "arm64 tests under qemu-user: $((SECONDS - start)) s, ${#SKIP[@]} left out (see SKIP)"

# The fuzz build: clang for arm64, libFuzzer, ASan and UBSan, as fuzz/ci.sh.
start=$SECONDS
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$dir-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DZORV_FUZZ=ON -DZORV_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$dir-fuzz" -j "$jobs" --target fuzz_base64
fuzzer=$(cd "$dir-fuzz/fuzz" && pwd)/fuzz_base64
fuzz_work=$(mktemp -d)
scratch+=("$fuzz_work")
mkdir "$fuzz_work/base64"
cp fuzz/corpus/base64/* "$fuzz_work/base64/"
# LeakSanitizer cannot work under qemu-user (it stops the process's threads
# the way a debugger does); the native fuzz run looks for leaks.
(cd "$fuzz_work" && ASAN_OPTIONS=detect_leaks=0 qemu-aarch64-static "$fuzzer" -max_total_time="$fuzz_seconds" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 base64 2>&1 | tail -12)
echo "arm64 fuzz_base64 under qemu-user: $((SECONDS - start)) s"

if [ ! -d debian ]; then
  echo "arm64: no debian/ in this tree; the arm64 packages are not built"
  exit 0
fi
install_package_dependencies
start=$SECONDS
build_packages "$dir/packages"
count=$(find "$dir/packages" -maxdepth 1 -name '*.deb' | wc -l)
echo "arm64 packages: $((SECONDS - start)) s; $count .deb files in $dir/packages, lintian clean"

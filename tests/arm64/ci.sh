#!/usr/bin/env bash
# The arm64 pass: cross-builds the whole tree for arm64 (AArch64) with Debian's
# cross toolchain and runs the unit tests under qemu-user, the tool tests
# starting the arm64 zorvcache through the same emulator. Installs what is
# missing when run as root. Exits non-zero when the build or a test fails.
#
#   bash tests/arm64/ci.sh        (ARM64_BUILD_DIR, default build-arm64; JOBS)
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${ARM64_BUILD_DIR:-build-arm64}
jobs=${JOBS:-$(nproc)}

PACKAGES=(cmake ninja-build pkg-config help2man crossbuild-essential-arm64 qemu-user-static
          libjsoncpp-dev:arm64 libssl-dev:arm64 libboost-dev:arm64 libgtest-dev:arm64
          libgmock-dev:arm64 libbenchmark-dev:arm64 libcli11-dev)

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
  # Likewise: one of its rows waits for the line of a failed start.
  ZorvcacheTest.RunStopsCleanlyOnSignals
  # qemu-user refuses prctl(PR_SET_CHILD_SUBREAPER).
  Hostile.EndlessWriterEndsWhenItsHostIsKilled
)

install_missing() {
  local missing=()
  dpkg --print-foreign-architectures | grep -qx arm64 || missing+=("(architecture arm64)")
  for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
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

install_missing
start=$SECONDS
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake"
cmake --build "$dir" -j "$jobs"
echo "arm64 cross build: $((SECONDS - start)) s"

skip_regex=$(IFS='|'; echo "^(${SKIP[*]//./\\.})\$")
start=$SECONDS
(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 -E "$skip_regex")
echo "arm64 tests under qemu-user: $((SECONDS - start)) s, ${#SKIP[@]} left out (see SKIP)"

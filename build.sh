#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One entry point for building, trying and testing the library.
#
#   ./build.sh demo   install what is missing, build, make a key and print a
#                     report of the example collectors
#   ./build.sh test   install what is missing, then build and run the whole test
#                     suite twice: a normal build (g++, Debian's hardening
#                     flags, warnings as errors, the ABI check) and an
#                     ASan+UBSan build (clang, warnings as errors), the
#                     normal build's suite once more on two CPUs that other
#                     work keeps busy; then the further checks below
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(build-essential cmake ninja-build g++ clang pkg-config libjsoncpp-dev libboost-dev
          libssl-dev libgtest-dev libgmock-dev libcli11-dev libbenchmark-dev libclang-rt-14-dev
          help2man valgrind hyperfine file dpkg-dev abigail-tools debhelper lintian
          fakeroot git libcurl4-openssl-dev libcpp-httplib-dev faketime
          systemd debootstrap systemd-container piuparts python3 openssl procps stress-ng
          prometheus prometheus-node-exporter python3-prometheus-client logrotate
          tinyproxy libdeflate-dev zlib1g-dev libsqlite3-dev qemu-system-x86 e2fsprogs)
JOBS=${JOBS:-$(nproc)}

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
  for package in "${PACKAGES[@]}"; do
    installed "$package" || missing+=("$package")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
      echo "build.sh: these Debian packages are missing; run as root to install them" >&2
      exit 1
    fi
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

configure_and_build() {  # DIR, C compiler (gcc or clang), then CMake options
  local dir=$1 cc=$2 cxx
  shift 2
  case $cc in
    gcc) cxx=g++ ;;
    clang) cxx=clang++ ;;
  esac
  # A build directory keeps the compiler it was made with; one made with
  # another is started afresh.
  local made_with
  made_with=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
  if [ -n "$made_with" ] && [ "${made_with##*/}" != "$cxx" ]; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" "$@"
  cmake --build "$dir" -j "$JOBS"
}

# The compiler and linker flags every Debian package is built with (the
# hardening: _FORTIFY_SOURCE, the stack protector, read-only relocations bound
# at start), as CMake options; CPPFLAGS go with the compiler flags, as
# debhelper passes them.
hardening_options() {
  local cppflags cflags cxxflags ldflags
  cppflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
  cflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CFLAGS)
  cxxflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
  ldflags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
  HARDENING=("-DCMAKE_C_FLAGS=$cflags $cppflags" "-DCMAKE_CXX_FLAGS=$cxxflags $cppflags"
             "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags"
             "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags")
}

run_tests() {  # DIR
  (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout 300)
}

# The two CPUs for the busy pass: the first two this process may run on, or
# its only one twice.
two_cpus() {
  local list ranges range first last cpus=()
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  IFS=, read -ra ranges <<<"$list"
  for range in "${ranges[@]}"; do
    first=${range%-*} last=${range#*-}
    while [ "$first" -le "$last" ] && [ ${#cpus[@]} -lt 2 ]; do
      cpus+=("$first")
      first=$((first + 1))
    done
  done
  [ ${#cpus[@]} -eq 2 ] || cpus+=("${cpus[0]}")
  echo "${cpus[0]},${cpus[1]}"
}

busy_pids=()
stop_busy_pass() {
  local pid
  for pid in "${busy_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  busy_pids=()
}

# The suite of DIR on two CPUs, with ctest -j2, while stress-ng keeps both
# busy: time bounds and orderings must hold on a small loaded machine too.
# stress-ng is stopped on every path (and ends by itself after an hour);
# ctest runs in the background so that a signal is acted on at once.
run_tests_on_busy_cpus() {  # DIR
  local cpus status=0
  cpus=$(two_cpus)
  echo "== unit tests on CPUs $cpus kept busy by stress-ng --cpu 2"
  trap stop_busy_pass EXIT
  trap 'stop_busy_pass; exit 130' INT
  trap 'stop_busy_pass; exit 143' TERM
  taskset -c "$cpus" stress-ng --cpu 2 --timeout 3600s --quiet &
  busy_pids+=("$!")
  (cd "$1" && exec taskset -c "$cpus" ctest --output-on-failure -j 2 --timeout 300) &
  local tests=$!
  busy_pids+=("$tests")
  wait "$tests" || status=$?
  stop_busy_pass
  return "$status"
}

case "${1:-}" in
  demo)
    install_missing
    hardening_options
    configure_and_build build gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo "${HARDENING[@]}"
    demo=build/demo
    rm -rf "$demo"
    mkdir -p "$demo"
    build/zorvcache keygen "$demo/demo.key"
    echo "Report of the example collectors, with what each record carries (key: $demo/demo.key):"
    build/zorvcache collect --decrypt --pretty --key-file "$demo/demo.key" \
      --config build/examples/config/basic --config build/examples/config/storage
    ;;
  test)
    install_missing
    # The package build (tests/packages/ci.sh) needs every build dependency
    # of debian/control: one missing from PACKAGES fails here, at once.
    dpkg-checkbuilddeps || { echo "build.sh: add the packages named above to PACKAGES" >&2; exit 1; }
    # The agents the tests and checks start place no runs in this machine's
    # cgroups; the tests of containment name cgroups of their own.
    export ZORVCACHE_CGROUP=none
    hardening_options
    configure_and_build build gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo "${HARDENING[@]}" \
      -DZORV_WERROR=ON -DZORV_BUILD_BENCHMARKS=ON -DZORV_ABI_CHECK=ON
    run_tests build
    run_tests_on_busy_cpus build
    configure_and_build build-sanitize clang -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON \
      -DZORV_WERROR=ON
    run_tests build-sanitize
    # Further checks, each a script that exits non-zero on failure. Every one
    # must be there: a renamed or missing script fails the run.
    checks=(
      fuzz/ci.sh           # each fuzz target for a bounded time
      soak/ci.sh           # many runs of misbehaving collectors, resources flat
      tests/valgrind.sh    # the normal build's unit tests under memcheck
      bench/ci.sh          # every benchmark once at tiny sizes
      tests/tmp_clone.sh   # a clone under /tmp: its benchmark and soak steps on the private /tmp
      tests/tsan.sh        # the multi-threaded tests and zorvcache under ThreadSanitizer
      tests/packages/ci.sh # the Debian packages: built, lintian, installed, used
      tests/system/ci.sh   # those packages in a booted Debian 12 under systemd-nspawn
      tests/vm/ci.sh       # those packages and the containment tests on a booted Debian 12 kernel
      tests/arm64/ci.sh    # arm64: cross build, tests and fuzzing under qemu-user, packages
    )
    # tests/system/ci.sh and tests/vm/ci.sh boot the packages that
    # tests/packages/ci.sh built; tests/vm/ci.sh runs the tests of build.
    export ZORVCACHE_DEBS_DIR=$PWD/build/debs
    rm -rf "$ZORVCACHE_DEBS_DIR"
    for check in "${checks[@]}"; do
      echo "== $check"
      if [ ! -f "$check" ]; then
        echo "build.sh: the check $check is missing" >&2
        exit 1
      fi
      case $check in
        tests/packages/ci.sh) bash "$check" "$ZORVCACHE_DEBS_DIR" ;;
        *) bash "$check" ;;
      esac
    done
    ;;
  *)
    echo "usage: ./build.sh demo | test" >&2
    exit 2
    ;;
esac

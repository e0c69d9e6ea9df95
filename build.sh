#!/usr/bin/env bash
# One entry point for building, trying and testing the library.
#
#   ./build.sh demo   install what is missing, build, make a key and print a
#                     report of the example collectors
#   ./build.sh test   install what is missing, then build and run the whole test
#                     suite twice: a normal build and an ASan+UBSan build
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ clang pkg-config libjsoncpp-dev libboost-dev libssl-dev
          libgtest-dev libgmock-dev libcli11-dev libbenchmark-dev libclang-rt-14-dev
          help2man valgrind hyperfine file dpkg-dev)
JOBS=$(nproc)

install_missing() {
  local missing=()
  for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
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

configure_and_build() {  # DIR, then CMake options
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$JOBS"
}

run_tests() {  # DIR
  (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout 300)
}

case "${1:-}" in
  demo)
    install_missing
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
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
    configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests build
    configure_and_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON
    run_tests build-sanitize
    # Further checks (fuzzing, soak, valgrind, benchmark smoke runs), each a
    # script that exits non-zero on failure.
    for check in fuzz/ci.sh soak/ci.sh tests/valgrind.sh bench/ci.sh tests/consumer/ci.sh; do
      if [ -f "$check" ]; then
        echo "== $check"
        bash "$check"
      fi
    done
    ;;
  *)
    echo "usage: ./build.sh demo | test" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the soak program of the normal build (build/) with a small count
# (SOAK_RUNS, 400 by default). Exits non-zero when memory grew, or a
# descriptor or child was left.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${SOAK_BUILD_DIR:-build}
cmake --build "$dir" --target zorv_soak
"$dir/soak/zorv_soak" "${SOAK_RUNS:-400}"

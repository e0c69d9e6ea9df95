#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI: every benchmark once, at tiny sizes, so that none of them can rot. Uses
# the tree's main build when there is one. Exits non-zero when one fails to run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -x build/bench/collect_bench ]; then
  bash bench/run.sh --tiny build
else
  bash bench/run.sh --tiny
fi

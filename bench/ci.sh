#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI: every benchmark once, at tiny sizes, so that none of them can rot. Uses
# the tree's main build when there is one. Exits non-zero when one fails to run.
#
# Where mount namespaces are permitted (root), the benchmarks run in one of
# their own with a private tmpfs on /tmp, as the tests do: a debug marker a
# daemon of this machine has in /tmp then neither switches their runs into
# debug mode nor gets their dumps beside it. The tree and its build stay
# reachable there wherever they are (tests/support/private_tmp.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
args=(--tiny)
if [ -x build/bench/collect_bench ]; then args+=(build); fi
exec bash tests/support/private_tmp.sh bash bench/run.sh "${args[@]}"

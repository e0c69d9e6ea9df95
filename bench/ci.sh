#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# CI: every benchmark once, at tiny sizes, so that none of them can rot. Uses
# the tree's main build when there is one. Exits non-zero when one fails to run.
#
# Where mount namespaces are permitted (root), the benchmarks run in one of
# their own with a private tmpfs on /tmp, as the tests do: a debug marker a
# daemon of this machine has in /tmp then neither switches their runs into
# debug mode nor gets their dumps beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
args=(--tiny)
if [ -x build/bench/collect_bench ]; then args+=(build); fi
if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private bash -c \
    'mount -t tmpfs -o mode=1777 tmpfs /tmp && exec bash bench/run.sh "$@"' bash "${args[@]}"
fi
echo "bench: no private /tmp here; the benchmarks share this machine's"
exec bash bench/run.sh "${args[@]}"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs in the guest that tests/vm/ci.sh boots, as root, from its test unit:
# checks that the kernel gives pure cgroup v2 with every controller, runs the
# containment and limits tests of the build, then the checks of the packaged
# service shared with tests/system/ci.sh. Exits non-zero on any failure.
#
#   guest.sh ARCH BUILD_DIR WORK_DIR
set -euo pipefail
arch=$1 build=$2 work=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
here=$root/tests/system
started=$SECONDS
failures=()
fail() { echo "guest: FAIL: $*" >&2; exit 1; }
flunk() { echo "guest: FAIL: $*" >&2; failures+=("$*"); }
step() { echo "-- $* ($((SECONDS - started)) s)"; }
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/srv/vmtest

step "the system: $(uname -srm)"
state=$(timeout 120 systemctl is-system-running --wait || true)
[ "$state" = running ] || { systemctl --failed --no-pager; flunk "the guest booted $state"; }
[ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ] || fail "/sys/fs/cgroup is not cgroup v2 alone"
controllers=$(cat /sys/fs/cgroup/cgroup.subtree_control)
echo "cgroup v2 controllers below the root: $controllers"
for controller in cpu io memory pids; do
  [[ " $controllers " == *" $controller "* ]] || flunk "the controller $controller is not enabled"
done

# The tests make their cgroups below their own; only the root cgroup may
# hold a process and pass controllers down at once, so they run there.
step "the containment and limits tests of $build"
unit_tests=(containment_test zorvcache_limits_test zorvcache_containment_test)
# Each must pass here, not skip.
must_pass=(CgroupRuns.LimitsStopARunawayAndNameTheCause
           AgentCgroups.RunStoppedByACgroupLimitFailsWithItsCause)
begun=$SECONDS
pids=()
# One at a time: the tests hold deadlines that runs side by side under full
# emulation miss.
for test in "${unit_tests[@]}"; do
  (echo "$BASHPID" >/sys/fs/cgroup/cgroup.procs && cd "$work" &&
    exec "$build/tests/$test" --gtest_color=no) >"$work/$test.0.txt" 2>&1 &
  status=0
  wait "$!" || status=$?
  pids+=("$status:$test.0")
done
# Tests that fail on this kernel, found here, each with what fails; they run
# and their failures are shown, but do not fail the pass until they are
# fixed. Any other failure does.
KNOWN_FAULTS=(
  # Debian 12's kernel (6.1) cannot reset memory.peak: the later run's peak
  # is not 0 as expected (line 433), and with pids the cgroup is not taken
  # again as expected (line 418).
  CgroupRuns.ACgroupTakenAgainShowsOnlyItsOwnRun
  # The idle cgroups are not all gone when the directory changes (lines
  # 461, 463) with the memory and pids controllers on.
  CgroupRuns.IdleCgroupsGoWhenTheDirectoryChanges
)
for entry in "${pids[@]}"; do
  if [ "${entry%%:*}" != 0 ]; then
    out=$work/${entry#*:}.txt
    failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_./]*\) (.*/\1/p' "$out" | sort -u)
    unknown=$(grep -vxF -f <(printf '%s\n' "${KNOWN_FAULTS[@]}") <<<"$failed" || true)
    grep -m 40 -E '^\[  FAILED  \]|Failure' "$out" >&2 || true
    if [ -n "$failed" ] && [ -z "$unknown" ]; then
      echo "known faults, shown and not counted: $(tr '\n' ' ' <<<"$failed")"
    else
      flunk "${entry#*:} failed: $(tr '\n' ' ' <<<"${unknown:-its run}")"
    fi
  fi
done
for test in "${unit_tests[@]}"; do
  cat "$work/$test".*.txt >"$work/$test.txt"
  echo "$test: $(grep -c '^\[       OK \]' "$work/$test.txt") passed"
  # A skip here is a fault: every reason to skip that the tests know is
  # absent from this kernel.
  if grep -q '^\[  SKIPPED \]' "$work/$test.txt"; then
    grep -m 40 -B3 '^\[  SKIPPED \]' "$work/$test.txt" >&2 || true
    flunk "$test skipped tests: $(sed -n 's/^\[  SKIPPED \] \([^ ]*\).*/\1/p' "$work/$test.txt" | sort -u | tr '\n' ' ')"
  fi
done
echo "the tests took $((SECONDS - begun)) s"
for name in "${must_pass[@]}"; do
  if ! (cd "$work" && grep -qE "^\[       OK \] $name \(" "${unit_tests[@]/%/.txt}"); then
    flunk "$name did not run and pass"
  fi
done

step "the packaged service under systemd"
merged=
inside() {
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/srv/vmtest \
    LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= "$@"
}
inside_within() {  # SECONDS COMMAND...
  local seconds=$1
  shift
  inside timeout "$seconds" "$@"
}
apt_inside() { inside apt-get "$@"; }
# What was there before the packages: a path of the base system may stay
# after the purge.
find / -xdev -path /proc -prune -o -print >"$work/base.txt"
# (/lib is a link to /usr/lib, which find does not follow.)
in_base() { grep -qxF -- "$(realpath -m "$1")" "$work/base.txt"; }
source /srv/vmtest/packages.sh
require_limits=1
source "$here/service_setup.sh"
source "$here/service_checks.sh"

if [ ${#failures[@]} -gt 0 ]; then
  echo "guest: ${#failures[@]} checks failed in $((SECONDS - started)) s:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "guest: all checks passed in $((SECONDS - started)) s"

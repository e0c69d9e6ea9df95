#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# One pass of the normal build's unit tests (build/, or VALGRIND_BUILD_DIR)
# under valgrind memcheck. Any memory error or definite leak fails the run.
# Children are not traced: the collector programs are shell scripts. No vgdb
# pipes: valgrind would make them in the shared /tmp, which each test binary
# then covers with a private one.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(cd "${VALGRIND_BUILD_DIR:-build}" && pwd)
# Under valgrind posix_spawn runs as a plain fork, so a program that cannot be
# executed shows up as a child exiting 127 instead of a failed start, and the
# child-signal and mount-namespace tests see valgrind's own behaviour. Those
# tests run in the normal and sanitizer builds; they are left out here.
exclude="*CannotStart*:*FailedCollectorAddsNothing*:*InitializeReadsTheDefaultsDirectory*"
exclude+=":*HostIgnoringChildSignals*:*OverManyRuns*:*ReportsWhyAProgramCannotStart*"
# The read-error test lowers the process's descriptor limit to 0 from outside,
# which valgrind's own descriptor handling does not survive.
exclude+=":*ReadErrorFailsTheRun*:*OutputThatCannotBeReadIsSaidSoWithTheReason*"
# Likewise this one lowers its own descriptor limits, which valgrind keeps.
exclude+=":*JobsAreBoundByTheLimitOnOpenFilesWithOneLine*"
# The hang-up flood signals the tool through a pidfd, a system call valgrind
# 3.19 does not know.
exclude+=":*HangupsWhileTheLoopEndsReachNothingItDestroyed*"
# So does this one, which waits for a second writer through its pidfd.
exclude+=":*LineOfAnotherWriterAppendingDuringTheTakeBackStaysWhole*"
# valgrind knows no clone3, and runs a clone with CLONE_VFORK as a plain
# fork: the starts that these tests judge (what a refused or failed start
# reports) are valgrind's own there. They run in the other builds.
exclude+=":*RefusedCloneFallsBackToAPlainStart*:*StartIntoACgroupThatTakesNoProcessFails*"
exclude+=":*PlainStart.HoldsWhereACallItUsesIsRefused*:*ARefusedCallTurnsCgroupsOffOnce*"
exclude+=":*DropThatFailsIsAFailedStartNeverARunAsTheHost*:*ARefusedCallShowsInTheMetricsFile*"
# It gives a pid again with clone3's set_tid, which valgrind does not know.
exclude+=":*AGroupFoundEmptyIsNeverSignalledAgain*"
# It measures the process's address space, which valgrind's own thread
# stacks change.
exclude+=":*ThreadsFirstStartingFromAKeyDestructorKeepNoStack*"
status=0
for test in "$dir"/tests/*_test; do
  [ -x "$test" ] || continue
  echo "== valgrind $(basename "$test")"
  if ! (cd "$dir/tests" && ZORV_TEST_BINARY_DIR="$dir" valgrind --tool=memcheck --vgdb=no \
        --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        --show-leak-kinds=definite --track-fds=no --quiet "$test" --gtest_brief=1 --gtest_filter="-$exclude"); then
    echo "valgrind: $(basename "$test") failed" >&2
    status=1
  fi
done
exit $status

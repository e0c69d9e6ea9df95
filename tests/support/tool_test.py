# SPDX-License-Identifier: Apache-2.0
"""What the Python tests of the tool share: the program to start as the tool
(the tool itself, or in a cross build a script that runs it through the build's
emulator, ZORV_TEST_LAUNCHER, its words as CMake gives them, as the C++ tests
do), and checks that are all made and counted before the test ends."""

import os
import shlex
import sys

failures = []


def check(condition, message):
    """Counts a failed check and says which; the test goes on."""
    if not condition:
        failures.append(message)
        print("FAIL: " + message, file=sys.stderr)


def outcome():
    """The test's exit status once every check was made: 1 when one failed."""
    if failures:
        print("%d checks failed" % len(failures), file=sys.stderr)
        return 1
    print("all checks passed")
    return 0


def tool_program(binary, work):
    """The path to start for `binary`, made in the folder `work` when needed."""
    launcher = os.environ.get("ZORV_TEST_LAUNCHER", "").split()
    if not launcher:
        return binary
    path = os.path.join(work, "zorvcache-under-emulator")
    with open(path, "w") as script:
        script.write("#!/bin/sh\nexec %s \"$@\"\n" % shlex.join(launcher + [binary]))
    os.chmod(path, 0o755)
    return path

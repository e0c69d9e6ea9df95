# SPDX-License-Identifier: Apache-2.0
"""The program a Python test starts as the tool: the tool itself, or in a cross
build a script that runs it through the build's emulator (ZORV_TEST_LAUNCHER,
its words as CMake gives them), as the C++ tests do."""

import os
import shlex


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

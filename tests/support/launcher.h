// SPDX-License-Identifier: Apache-2.0
// How the tests start the programs of the build (zorvcache, zorvcore-keygen).
// A cross build's tests run under its emulator, and so must the programs they
// start: their command line then begins with the emulator.
#ifndef ZORV_TESTS_SUPPORT_LAUNCHER_H_
#define ZORV_TESTS_SUPPORT_LAUNCHER_H_

#include <string>
#include <vector>

namespace zorvtest {

// The argument vector that runs `program` with `args`: the emulator's words
// first in a cross build, else `program` itself. Start it with posix_spawnp
// on its first element.
std::vector<std::string> CommandLine(const std::string& program,
                                     const std::vector<std::string>& args);

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_LAUNCHER_H_

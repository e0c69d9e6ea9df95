// SPDX-License-Identifier: Apache-2.0
// A child process that can make no process of its own, so that a program
// start fails as it does on a machine out of processes (EAGAIN).
#ifndef ZORV_TESTS_SUPPORT_NO_NEW_PROCESSES_H_
#define ZORV_TESTS_SUPPORT_NO_NEW_PROCESSES_H_

#include <functional>
#include <string>

namespace zorvtest {

// Runs `checks` in a forked child whose RLIMIT_NPROC is 0. Root is not held
// to that limit, so a child of root first becomes the user "nobody" (65534).
// The child's gtest failures print as usual, and a child that hangs is ended
// after a while; returns an empty text when
// `checks` ran and passed, else why not: "skip: ..." when the limit cannot
// be made real here (a process can still be made in the child), else the
// failure.
std::string InChildWithoutNewProcesses(const std::function<void()>& checks);

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_NO_NEW_PROCESSES_H_

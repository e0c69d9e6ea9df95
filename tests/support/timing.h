// SPDX-License-Identifier: Apache-2.0
// The slack a test adds to a time bound the code promises.
//
// A bound in a test is the promised one (a deadline, a grace period, a stop
// timeout) plus kTimingSlack: what a loaded machine adds to it by scheduling
// threads and processes late and starting programs slowly, measured with the
// suite running on two CPUs kept busy by other work, under a sanitizer or
// valgrind. It bounds waits that must end; it is no speed goal.
#ifndef ZORV_TESTS_SUPPORT_TIMING_H_
#define ZORV_TESTS_SUPPORT_TIMING_H_

#include <chrono>

namespace zorvtest {

constexpr std::chrono::seconds kTimingSlack{3};

// kTimingSlack in seconds, for bounds kept as doubles.
constexpr double kTimingSlackSeconds = std::chrono::duration<double>(kTimingSlack).count();

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_TIMING_H_

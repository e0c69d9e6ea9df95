// SPDX-License-Identifier: Apache-2.0
// A private /tmp for the whole test process.
//
// Debug mode and its dumps use fixed names in /tmp; a test that made them in
// the shared /tmp would switch a daemon running on the same machine into
// debug mode and have it write plaintext dumps. Every test binary therefore
// starts (in its main, before any thread) in a mount namespace of its own
// with a fresh tmpfs on /tmp, which its children inherit. Where that is not
// permitted (no CAP_SYS_ADMIN), the tests that need the fixed names skip.
#ifndef ZORV_TESTS_SUPPORT_PRIVATE_TMP_H_
#define ZORV_TESTS_SUPPORT_PRIVATE_TMP_H_

#include <string>

namespace zorvtest {

// Enters the private mount namespace; call once, single-threaded. Returns
// whether /tmp is now private.
bool EnterPrivateTmp();

// Whether this process runs on a private /tmp, and if not, why.
bool HavePrivateTmp();
const std::string& PrivateTmpProblem();

}  // namespace zorvtest

// Skips the current GoogleTest test unless /tmp is private to this process.
#define ZORV_REQUIRE_PRIVATE_TMP()                                                       \
  do {                                                                                   \
    if (!::zorvtest::HavePrivateTmp())                                                   \
      GTEST_SKIP() << "no private /tmp (" << ::zorvtest::PrivateTmpProblem()             \
                   << "): this test uses the debug marker and dump names and never runs " \
                      "against the shared /tmp";                                         \
  } while (0)

#endif  // ZORV_TESTS_SUPPORT_PRIVATE_TMP_H_

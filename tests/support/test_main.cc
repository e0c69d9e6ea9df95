// SPDX-License-Identifier: Apache-2.0
// The main of every test binary: a private /tmp first, then the tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/private_tmp.h"

int main(int argc, char** argv) {
  zorvtest::EnterPrivateTmp();
  // The agents a test starts make no cgroup on the host unless the test
  // names one with --cgroup.
  ::setenv("ZORVCACHE_CGROUP", "none", 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

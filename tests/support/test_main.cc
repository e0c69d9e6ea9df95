// SPDX-License-Identifier: Apache-2.0
// The main of every test binary: a private /tmp first, then the tests.
#include <gtest/gtest.h>

#include "support/private_tmp.h"

int main(int argc, char** argv) {
  zorvtest::EnterPrivateTmp();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

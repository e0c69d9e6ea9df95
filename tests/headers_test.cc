// SPDX-License-Identifier: Apache-2.0
// Every public header compiles on its own: each of tests/headers/*.cc includes
// exactly one of them first. This file only checks the umbrella header's reach.
#include <gtest/gtest.h>

#include <type_traits>

#include "zorvcacheclient/zorvcacheclient.h"

TEST(PublicHeaders, UmbrellaDeclaresTheWholeInterface) {
  static_assert(std::is_class<DataCollector>::value, "DataCollector");
  static_assert(std::is_class<CollectorQueue>::value, "CollectorQueue");
  bool (*encode)(const char*, std::string&, unsigned long&, unsigned long&) = &EncodeFileBase64;
  EXPECT_NE(encode, nullptr);
  static_assert(sizeof(unsigned long) == 8, "times and intervals are 64-bit");
}

// SPDX-License-Identifier: Apache-2.0
// Every test binary runs on a /tmp of its own, so the debug marker and dumps
// the tests make never reach a host running on the same machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/debug_files.h"
#include "support/private_tmp.h"

namespace {

TEST(PrivateTmp, DebugMarkerMadeByATestNeverReachesTheSharedTmp) {
  ZORV_REQUIRE_PRIVATE_TMP();
  // The /tmp of the process that started this one (ctest or a shell), which
  // is the shared one.
  const std::string shared_tmp = "/proc/" + std::to_string(::getppid()) + "/root/tmp";
  const std::string shared_marker = shared_tmp + "/zorvcacheclient.debug";
  struct stat shared;
  if (::stat(shared_tmp.c_str(), &shared) != 0) GTEST_SKIP() << "cannot see " << shared_tmp;
  struct stat own;
  ASSERT_EQ(::stat("/tmp", &own), 0);
  EXPECT_FALSE(own.st_dev == shared.st_dev && own.st_ino == shared.st_ino)
      << "/tmp is the shared one";

  const bool marker_was_shared = ::access(shared_marker.c_str(), F_OK) == 0;
  ASSERT_TRUE(zorvtest::CreateDebugMarker());
  EXPECT_EQ(::access(zorvtest::kDebugMarker, F_OK), 0);
  EXPECT_EQ(::access(shared_marker.c_str(), F_OK) == 0, marker_was_shared);
  zorvtest::RemoveDebugMarker();
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// A contained run under memory exhaustion: with each allocation of a run's
// start, read and close failing in turn, the run either fails to start or
// ends, and nothing its program left is running afterwards, no descriptor,
// cgroup or heap block is left, and no exception leaves the core's C calls.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/alloc_failure.h"
#include "support/containment.h"
#include "support/temp_dir.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvtest::CgroupSandbox;
using zorvtest::FailNthAllocation;
using zorvtest::LivingDescendants;
using zorvtest::TempDir;

constexpr unsigned long kSweepLimit = 2000;

class ContainedUnderExhaustion : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!zorvtest::AllocationFailureAvailable()) {
      GTEST_SKIP() << "the process's allocator is not the harness's (a memory checker replaced it)";
    }
    if (!zorvtest::BecomeSubreaper()) {
      GTEST_SKIP() << "this process cannot be a child subreaper (qemu-user refuses it), so what "
                      "a program leaves cannot all be seen";
    }
    if (GetParam()) {
      if (!sandbox_.usable()) GTEST_SKIP() << "no writable cgroup v2: " << sandbox_.reason();
      if (TOLRAPopenSetCgroupRoot(sandbox_.path().c_str()) != 0) {
        GTEST_SKIP() << "runs cannot be placed in cgroups here: " << std::strerror(errno);
      }
    } else {
      TOLRAPopenSetEndLeftovers(1);
    }
    TOLRAPopenSetTimeout(30, 1);
  }
  void TearDown() override {
    TOLRAPopenSetCgroupRoot(nullptr);
    TOLRAPopenSetEndLeftovers(0);
    TOLRAPopenSetTimeout(0, 0);
    zorvtest::KillDescendants();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  CgroupSandbox sandbox_;
  TempDir dir_;
};

TEST_P(ContainedUnderExhaustion, EveryFailingAllocationLeavesNothingRunning) {
  // Without a cgroup, a close without memory can still end the program's
  // group, so the program leaves its children there; in a cgroup anything.
  const std::string program = dir_.script(
      "program", std::string("sleep 300 </dev/null >/dev/null 2>&1 &\n") +
                     (GetParam() ? "setsid sleep 300 </dev/null >/dev/null 2>&1 &\n" : "") +
                     "echo done");
  // Once unarmed first, so that what is made once per process is there.
  {
    FILE* stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(zorvtest::ReadStream(stream), "done\n");
    TOLRAPclose(stream);
    EXPECT_EQ(LivingDescendants().size(), 0u);
  }
  for (unsigned long n = 1;; ++n) {
    ASSERT_LT(n, kSweepLimit);
    const int fds = zorvtest::CountOpenFds();
    const long blocks = zorvtest::LiveHeapBlocks();
    bool fired = false;
    bool started = false;
    std::string output;
    {
      FailNthAllocation fail(n);
      FILE* stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
      if (stream != nullptr) {
        started = true;
        char block[64];
        for (std::size_t length; (length = std::fread(block, 1, sizeof block, stream)) > 0;) {
          output.append(block, length);
        }
        TOLRAPclose(stream);
      } else {
        EXPECT_EQ(errno, ENOMEM) << "n=" << n;
      }
      fired = fail.fired();
    }
    EXPECT_EQ(LivingDescendants().size(), 0u) << "n=" << n;
    EXPECT_EQ(zorvtest::CountOpenFds(), fds) << "n=" << n;
    EXPECT_EQ(zorvtest::LiveHeapBlocks(), blocks) << "n=" << n;
    if (sandbox_.usable()) {
      EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()).size(), 0u) << "n=" << n;
    }
    zorvtest::KillDescendants();
    if (::testing::Test::HasFailure()) return;
    if (!fired) {
      EXPECT_TRUE(started);
      EXPECT_EQ(output, "done\n");
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ContainedUnderExhaustion, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Cgroup" : "ProcessGroupAndSubreaper";
                         });

}  // namespace

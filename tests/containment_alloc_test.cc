// SPDX-License-Identifier: Apache-2.0
// A contained run under memory exhaustion: with each allocation of a run's
// start, read and close failing in turn, the run either fails to start or
// ends, and nothing its program left is running afterwards, no descriptor,
// cgroup or heap block is left once the cgroups are turned off, and no
// exception leaves the core's C calls. In a cgroup, the run takes a fresh one
// or one an earlier run left idle.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/alloc_failure.h"
#include "support/cgroup_sandbox.h"
#include "support/temp_dir.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvtest::CgroupSandbox;
using zorvtest::FailNthAllocation;
using zorvtest::LivingDescendants;
using zorvtest::TempDir;

constexpr unsigned long kSweepLimit = 2000;

enum class Mode { kFallback, kFreshCgroup, kReusedCgroup };

class ContainedUnderExhaustion : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!zorvtest::AllocationFailureAvailable()) {
      GTEST_SKIP() << "the process's allocator is not the harness's (a memory checker replaced it)";
    }
    if (!zorvtest::BecomeSubreaper()) {
      GTEST_SKIP() << "this process cannot be a child subreaper (qemu-user refuses it), so what "
                      "a program leaves cannot all be seen";
    }
    if (GetParam() != Mode::kFallback) {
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
  // Turns the cgroups on for one pass (off otherwise, so that their idle
  // ones go and what the core holds is as before the pass).
  void PlaceRuns(bool on) {
    if (GetParam() == Mode::kFallback) return;
    ASSERT_EQ(TOLRAPopenSetCgroupRoot(on ? sandbox_.path().c_str() : nullptr), 0)
        << std::strerror(errno);
  }
  CgroupSandbox sandbox_;
  TempDir dir_;
};

std::string RunWhole(const std::string& program) {
  FILE* stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
  if (stream == nullptr) return std::string("TOLRAPopen: ") + std::strerror(errno);
  const std::string output = zorvtest::ReadStream(stream);
  TOLRAPclose(stream);
  return output;
}

TEST_P(ContainedUnderExhaustion, EveryFailingAllocationLeavesNothingRunning) {
  const bool in_cgroup = GetParam() != Mode::kFallback;
  // Without a cgroup, a close without memory can still end the program's
  // group, so the program leaves its children there; in a cgroup anything.
  const std::string program = dir_.script(
      "program", std::string("sleep 300 </dev/null >/dev/null 2>&1 &\n") +
                     (in_cgroup ? "setsid sleep 300 </dev/null >/dev/null 2>&1 &\n" : "") +
                     "echo done");
  // Once unarmed first, so that what is made once per process is there.
  EXPECT_EQ(RunWhole(program), "done\n");
  EXPECT_EQ(LivingDescendants().size(), 0u);
  PlaceRuns(false);
  for (unsigned long n = 1;; ++n) {
    ASSERT_LT(n, kSweepLimit);
    const int fds = zorvtest::CountOpenFds();
    const long blocks = zorvtest::LiveHeapBlocks();
    bool fired = false;
    bool started = false;
    std::string output;
    PlaceRuns(true);
    // A run before leaves its emptied cgroup idle for the run under test.
    if (GetParam() == Mode::kReusedCgroup) {
      EXPECT_EQ(RunWhole(program), "done\n") << "n=" << n;
    }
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
    if (in_cgroup) {
      EXPECT_EQ(zorvtest::PopulatedCgroupsBelow(sandbox_.path()).size(), 0u) << "n=" << n;
      EXPECT_LE(zorvtest::CgroupsBelow(sandbox_.path()).size(), 1u) << "n=" << n;
    }
    PlaceRuns(false);
    EXPECT_EQ(zorvtest::CountOpenFds(), fds) << "n=" << n;
    EXPECT_EQ(zorvtest::LiveHeapBlocks(), blocks) << "n=" << n;
    if (in_cgroup) {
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

INSTANTIATE_TEST_SUITE_P(Modes, ContainedUnderExhaustion,
                         ::testing::Values(Mode::kFallback, Mode::kFreshCgroup,
                                           Mode::kReusedCgroup),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return info.param == Mode::kFallback      ? "ProcessGroupAndSubreaper"
                                  : info.param == Mode::kFreshCgroup ? "Cgroup"
                                                                     : "ReusedCgroup";
                         });

}  // namespace

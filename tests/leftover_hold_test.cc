// SPDX-License-Identifier: Apache-2.0
// A close that looks at what a run left without a cgroup reads the
// environment of the host's children (/proc/PID/environ) to tell the run's
// own. Such a read can stall in the kernel (a leftover stuck on a hung
// mount); it must not hold every other start of the process meanwhile. The
// test binary wraps open() (-Wl,--wrap=open) so that the first open of an
// environ file waits until the test lets it go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "support/cgroup_sandbox.h"
#include "support/temp_dir.h"
#include "zorvcore/zorvcore.h"

extern "C" int __real_open(const char* path, int flags, ...);

namespace {

// The stall: armed by the test, taken by the first environ open, let go by
// the test.
struct EnvironStall {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool stalled = false;
  bool released = false;
};
EnvironStall stall;

bool IsEnvironPath(const char* path) {
  const std::size_t length = std::strlen(path);
  constexpr char kEnviron[] = "/environ";
  return length >= sizeof kEnviron - 1 &&
         std::strcmp(path + length - (sizeof kEnviron - 1), kEnviron) == 0;
}

}  // namespace

extern "C" int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list more;
    va_start(more, flags);
    mode = static_cast<mode_t>(va_arg(more, int));
    va_end(more);
  }
  if (IsEnvironPath(path)) {
    std::unique_lock<std::mutex> lock(stall.mutex);
    if (stall.armed && !stall.stalled) {
      stall.stalled = true;
      stall.changed.notify_all();
      stall.changed.wait(lock, [] { return stall.released; });
    }
  }
  return __real_open(path, flags, mode);
}

namespace {

using zorvtest::LivingDescendants;
using zorvtest::TempDir;

constexpr auto kPatience = std::chrono::seconds(60);

std::string RunToEnd(const std::string& program) {
  FILE* stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
  if (stream == nullptr) return std::string("cannot start: ") + std::strerror(errno);
  std::string output;
  char block[256];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, stream)) > 0;)
    output.append(block, n);
  TOLRAPclose(stream);
  return output;
}

TEST(LeftoverLook, AStalledEnvironmentReadHoldsNoOtherStart) {
  if (!zorvtest::BecomeSubreaper()) GTEST_SKIP() << "this process cannot be a child subreaper";
  TempDir dir;
  // Its detached child comes back to this process, whose look at it reads
  // the child's environment.
  const std::string leaving =
      dir.script("leaving", "setsid sleep 300 </dev/null >/dev/null 2>&1 &\necho left");
  const std::string quick = dir.script("quick", "echo quick");
  TOLRAPopenSetEndLeftovers(1);
  TOLRAPopenSetTimeout(0, 1);
  {
    const std::lock_guard<std::mutex> lock(stall.mutex);
    stall.armed = true;
  }
  std::string left;
  std::thread closing([&] { left = RunToEnd(leaving); });
  bool stalled = false;
  {
    std::unique_lock<std::mutex> lock(stall.mutex);
    stalled = stall.changed.wait_for(lock, kPatience, [] { return stall.stalled; });
  }
  // While that read waits, another thread starts and closes programs.
  std::atomic<bool> other_done{false};
  std::string other;
  std::thread starting([&] {
    other = RunToEnd(quick);
    other_done = true;
    stall.changed.notify_all();
  });
  bool done_while_stalled = false;
  {
    std::unique_lock<std::mutex> lock(stall.mutex);
    done_while_stalled = stall.changed.wait_for(lock, kPatience, [&] { return other_done.load(); });
    stall.released = true;
    stall.changed.notify_all();
  }
  starting.join();
  closing.join();
  EXPECT_TRUE(stalled) << "the close read no environment";
  EXPECT_TRUE(done_while_stalled) << "another start waited for the stalled read";
  EXPECT_EQ(other, "quick\n");
  EXPECT_EQ(left, "left\n");
  EXPECT_EQ(LivingDescendants().size(), 0u);
  zorvtest::KillDescendants();
  TOLRAPopenSetEndLeftovers(0);
  TOLRAPopenSetTimeout(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Containment of a program's run: in a cgroup of its own, and without one
// (process group and subreaper), nothing a program leaves outlives its close,
// however it forks. The test is a child subreaper, so every descendant of a
// run comes back to it and none is left unseen.
#include "run_cgroup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_start.h"
#include "support/cgroup_sandbox.h"
#include "support/refused_call.h"
#include "support/temp_dir.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvtest::CgroupSandbox;
using zorvtest::LivingDescendants;
using zorvtest::ReadStream;
using zorvtest::TempDir;

enum class Mode { kCgroup, kFallback };

std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::kCgroup ? "Cgroup" : "ProcessGroupAndSubreaper";
}

struct Closed {
  std::string output;
  int status = -1;
  int timed_out = -1;
  TOLRAPcloseFigures figures{};
};

template <typename... Args>
Closed RunToEnd(const std::string& program, Args... args) {
  Closed closed;
  FILE* stream = TOLRAPopen(program.c_str(), "r", args..., static_cast<char*>(nullptr));
  if (stream == nullptr) {
    ADD_FAILURE() << program << ": " << std::strerror(errno);
    return closed;
  }
  closed.output = ReadStream(stream);
  closed.status = TOLRAPclose(stream);
  closed.timed_out = TOLRAPcloseTimedOut();
  EXPECT_EQ(TOLRAPcloseGetFigures(&closed.figures), 0);
  return closed;
}

class Contained : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!zorvtest::BecomeSubreaper()) {
      GTEST_SKIP() << "this process cannot be a child subreaper (qemu-user refuses it), so what "
                      "a program leaves cannot all be seen";
    }
    if (GetParam() == Mode::kCgroup) {
      if (!sandbox_.usable()) GTEST_SKIP() << "no writable cgroup v2: " << sandbox_.reason();
      if (TOLRAPopenSetCgroupRoot(sandbox_.path().c_str()) != 0) {
        GTEST_SKIP() << "runs cannot be placed in cgroups here: " << std::strerror(errno);
      }
    } else {
      TOLRAPopenSetEndLeftovers(1);
    }
    TOLRAPopenSetTimeout(kDeadlineSeconds, kGraceSeconds);
  }
  void TearDown() override {
    TOLRAPopenSetCgroupRoot(nullptr);
    TOLRAPopenSetEndLeftovers(0);
    TOLRAPopenSetTimeout(0, 0);
    TOLRAPopenSetCgroupLimits(0, 0);
    if (sandbox_.usable()) {
      EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()).size(), 0u);
    }
    zorvtest::KillDescendants();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // Far beyond what the programs take on a loaded machine (a storm of 1,000
  // forks takes seconds on two busy cores): no run here is meant to be cut.
  static constexpr unsigned kDeadlineSeconds = 120;
  static constexpr unsigned kGraceSeconds = 1;
  CgroupSandbox sandbox_;
  TempDir dir_;
};

TEST_P(Contained, NothingAProgramLeavesOutlivesItsClose) {
  const struct Row {
    const char* name;
    const char* body;
    unsigned left;  // processes left running when the program ended
  } rows[] = {
      {"200 background children on /dev/null",
       "i=0; while [ $i -lt 200 ]; do sleep 300 </dev/null >/dev/null 2>&1 & i=$((i+1)); done\n"
       "echo done",
       200},
      {"setsid child", "setsid sleep 300 </dev/null >/dev/null 2>&1 &\necho done", 1},
      {"double fork", "( setsid sleep 300 </dev/null >/dev/null 2>&1 & )\necho done", 1},
      {"child ignoring SIGTERM",
       "( trap '' TERM; exec sleep 300 ) </dev/null >/dev/null 2>&1 &\necho done", 1},
      {"storm of 1000 children",
       "i=0; while [ $i -lt 1000 ]; do sleep 300 </dev/null >/dev/null 2>&1 & i=$((i+1)); done\n"
       "echo done",
       1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Closed closed = RunToEnd(dir_.script("program", row.body));
    // The program's own record is whole: it ended normally with its output.
    EXPECT_EQ(closed.output, "done\n");
    EXPECT_TRUE(WIFEXITED(closed.status) && WEXITSTATUS(closed.status) == 0) << closed.status;
    EXPECT_EQ(closed.timed_out, 0);
    EXPECT_EQ(LivingDescendants().size(), 0u);
    EXPECT_EQ(closed.figures.leftoversEnded, row.left);
    EXPECT_EQ(closed.figures.contained, GetParam() == Mode::kCgroup ? 1u : 0u);
    if (GetParam() == Mode::kCgroup) {
      EXPECT_GT(closed.figures.cpuMicros, 0u);
      // The run's cgroup is kept for the next run, empty, or removed.
      EXPECT_EQ(zorvtest::PopulatedCgroupsBelow(sandbox_.path()).size(), 0u);
      EXPECT_LE(zorvtest::CgroupsBelow(sandbox_.path()).size(), 1u);
    }
    zorvtest::KillDescendants();
  }
}

// Runs on several threads at once, the main thread among them: each close
// ends only what its own run left, and no look at the leftovers takes the
// status of another thread's program, ended and not yet reaped by its close.
TEST_P(Contained, RunsOnManyThreadsEachEndOnlyTheirOwnLeftovers) {
  constexpr int kThreads = 4;  // the main thread and three more
  constexpr int kRunsEach = 20;
  const struct Row {
    const char* name;
    const char* body;
    unsigned left;
  } rows[] = {
      {"setsid child", "setsid sleep 300 </dev/null >/dev/null 2>&1 &\necho done", 1},
      {"double fork", "( setsid sleep 300 </dev/null >/dev/null 2>&1 & )\necho done", 1},
      {"quick program leaving nothing", "echo done", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string program = dir_.script("program", row.body);
    std::mutex mutex;
    std::vector<Closed> closes;
    const auto run_many = [&] {
      for (int r = 0; r < kRunsEach; ++r) {
        const Closed closed = RunToEnd(program);
        const std::lock_guard<std::mutex> lock(mutex);
        closes.push_back(closed);
      }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < kThreads; ++t) threads.emplace_back(run_many);
    run_many();
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(closes.size(), static_cast<std::size_t>(kThreads * kRunsEach));
    for (const Closed& closed : closes) {
      EXPECT_EQ(closed.output, "done\n");
      EXPECT_TRUE(WIFEXITED(closed.status) && WEXITSTATUS(closed.status) == 0) << closed.status;
      EXPECT_EQ(closed.figures.leftoversEnded, row.left);
    }
    EXPECT_EQ(LivingDescendants().size(), 0u);
    zorvtest::KillDescendants();
  }
}

TEST_P(Contained, ChildHoldingTheOutputIsEndedWithTheCutRun) {
  TOLRAPopenSetTimeout(1, kGraceSeconds);
  // The background child keeps the output open past the program's end.
  const Closed closed =
      RunToEnd(dir_.script("program", "( trap '' TERM; exec sleep 300 ) &\necho done"));
  EXPECT_EQ(closed.output, "done\n");
  EXPECT_EQ(closed.timed_out, 1);
  EXPECT_EQ(LivingDescendants().size(), 0u);
}

TEST_P(Contained, ProgramThatCannotStartLeavesNothing) {
  const struct Row {
    const char* name;
    std::string program;
    int error;
  } rows[] = {
      {"missing", dir_.file("missing"), ENOENT},
      {"not executable", dir_.write("plain", "#!/bin/sh\necho x\n", 0644), EACCES},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    errno = 0;
    EXPECT_EQ(TOLRAPopen(row.program.c_str(), "r", static_cast<char*>(nullptr)), nullptr);
    EXPECT_EQ(errno, row.error);
    EXPECT_FALSE(zorvtest::HasChildren());
    if (sandbox_.usable()) {
      EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()).size(), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Contained, ::testing::Values(Mode::kCgroup, Mode::kFallback),
                         ModeName);

class CgroupRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zorvtest::BecomeSubreaper()) {
      GTEST_SKIP() << "this process cannot be a child subreaper (qemu-user refuses it), so what "
                      "a program leaves cannot all be seen";
    }
    if (!sandbox_.usable()) GTEST_SKIP() << "no writable cgroup v2: " << sandbox_.reason();
    if (TOLRAPopenSetCgroupRoot(sandbox_.path().c_str()) != 0) {
      GTEST_SKIP() << "runs cannot be placed in cgroups here: " << std::strerror(errno);
    }
  }
  void TearDown() override {
    TOLRAPopenSetCgroupRoot(nullptr);
    TOLRAPopenSetCgroupLimits(0, 0);
    TOLRAPopenSetTimeout(0, 0);
    if (sandbox_.usable()) {
      EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()).size(), 0u);
    }
    zorvtest::KillDescendants();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  CgroupSandbox sandbox_;
  TempDir dir_;
};

// The members of the run's own cgroup as the program itself sees them, with
// shell builtins only, so that the run holds no process beyond its program
// and what `before` starts: a line with the cgroup, one with "$$ $!", one
// with the members.
std::string NamingItsCgroupAndMembers(const std::string& sandbox, const std::string& before) {
  return before +
         "while read -r line; do case $line in 0::*) break;; esac; done </proc/self/cgroup\n"
         "echo \"$line\"\necho $$ $!\n"
         "while read -r p; do printf '%s ' \"$p\"; done <" +
         sandbox + "/\"${line##*/}\"/cgroup.procs\necho";
}

struct NamedRun {
  std::string cgroup;
  std::set<std::string> own;      // "$$" and "$!"
  std::set<std::string> members;  // of its cgroup while it ran
};

NamedRun ParseNamedRun(const std::string& output) {
  NamedRun run;
  std::istringstream lines(output);
  std::string line;
  std::getline(lines, run.cgroup);
  const auto words = [](const std::string& text) {
    std::istringstream in(text);
    return std::set<std::string>{std::istream_iterator<std::string>(in),
                                 std::istream_iterator<std::string>()};
  };
  std::getline(lines, line);
  run.own = words(line);
  std::getline(lines, line);
  run.members = words(line);
  return run;
}

TEST_F(CgroupRuns, RunsOnManyThreadsEachGetTheirOwnCgroup) {
  constexpr int kThreads = 8;
  constexpr int kRunsEach = 5;
  // Each run names its cgroup and its members, and leaves a child behind.
  const std::string program = dir_.script(
      "program",
      NamingItsCgroupAndMembers(sandbox_.path(), "sleep 300 </dev/null >/dev/null 2>&1 &\n"));
  std::mutex mutex;
  std::vector<std::string> seen;
  std::vector<unsigned> ended;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRunsEach; ++r) {
        const Closed closed = RunToEnd(program);
        const std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(closed.output);
        ended.push_back(closed.figures.leftoversEnded);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each is in a cgroup right below the sandbox that holds its own processes
  // only: no two runs at once share one, and none finds what an earlier run
  // in the same cgroup left.
  const std::string below = sandbox_.path().substr(sandbox_.path().rfind('/')) + "/run-";
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRunsEach));
  for (const std::string& output : seen) {
    const NamedRun run = ParseNamedRun(output);
    EXPECT_NE(run.cgroup.find(below), std::string::npos) << output;
    EXPECT_EQ(run.own.size(), 2u) << output;
    EXPECT_EQ(run.members, run.own) << output;
  }
  for (const unsigned count : ended) EXPECT_EQ(count, 1u);
  EXPECT_EQ(LivingDescendants().size(), 0u);
  // Kept for later runs: empty, and no more than ran at once.
  EXPECT_EQ(zorvtest::PopulatedCgroupsBelow(sandbox_.path()).size(), 0u);
  EXPECT_LE(zorvtest::CgroupsBelow(sandbox_.path()).size(), static_cast<std::size_t>(kThreads));
}

TEST_F(CgroupRuns, LimitsStopARunawayAndNameTheCause) {
  const struct Row {
    const char* name;
    const char* controller;
    unsigned long long memory_max;
    unsigned long long pids_max;
    const char* body;
    unsigned cause;
  } rows[] = {
      {"memory", "memory", 32ull << 20, 0,
       "exec python3 -c 'x = bytearray(256 << 20); print(len(x))'", TOLRA_LIMIT_MEMORY},
      {"fork storm", "pids", 0, 20,
       "i=0; while [ $i -lt 100 ]; do sleep 300 </dev/null >/dev/null 2>&1 & i=$((i+1)); done\n"
       "echo done",
       TOLRA_LIMIT_PIDS},
  };
  int tried = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!sandbox_.Offers(row.controller)) continue;
    ++tried;
    TOLRAPopenSetCgroupLimits(row.memory_max, row.pids_max);
    const Closed closed = RunToEnd(dir_.script("program", row.body));
    EXPECT_EQ(closed.figures.stoppedByLimit, row.cause);
    EXPECT_EQ(LivingDescendants().size(), 0u);
    zorvtest::KillDescendants();
  }
  if (tried == 0) GTEST_SKIP() << "neither the memory nor the pids controller is offered here";
}

// A run in the cgroup an earlier run left idle shows only itself: its
// members, its CPU time, its memory peak, its limit cause and what it left;
// never the earlier run's. Peaks the kernel cannot tell apart are not given:
// memory.peak before Linux 6.12, pids.peak after an earlier run with more
// processes at once.
TEST_F(CgroupRuns, ACgroupTakenAgainShowsOnlyItsOwnRun) {
  const struct Row {
    const char* name;
    const char* controller;  // needed for the row; null: none
    unsigned long long memory_max;
    unsigned long long pids_max;
    const char* earlier;  // the earlier run's program
    bool one_process;     // it never has more than its program running
    bool leaves;          // it leaves processes to be ended
    unsigned cause;       // the limit that stops it
    bool heavy_cpu;       // it uses far more CPU than the next run
    bool heavy_memory;    // and far more memory
  } rows[] = {
      {"busy", nullptr, 0, 0, "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done", true, false,
       TOLRA_LIMIT_NONE, true, false},
      {"a child it waits for", nullptr, 0, 0, "sleep 0.01", false, false, TOLRA_LIMIT_NONE, false,
       false},
      {"background child", nullptr, 0, 0, "sleep 300 </dev/null >/dev/null 2>&1 &", false, true,
       TOLRA_LIMIT_NONE, false, false},
      {"setsid child", nullptr, 0, 0, "setsid sleep 300 </dev/null >/dev/null 2>&1 &", false, true,
       TOLRA_LIMIT_NONE, false, false},
      {"child ignoring SIGTERM", nullptr, 0, 0,
       "( trap '' TERM; exec sleep 300 ) </dev/null >/dev/null 2>&1 &", false, true,
       TOLRA_LIMIT_NONE, false, false},
      {"200 children", nullptr, 0, 0,
       "i=0; while [ $i -lt 200 ]; do sleep 300 </dev/null >/dev/null 2>&1 & i=$((i+1)); done",
       false, true, TOLRA_LIMIT_NONE, false, false},
      {"64 MiB", "memory", 0, 0, "exec python3 -c 'x = bytearray(64 << 20); x[-1] = 1'", true,
       false, TOLRA_LIMIT_NONE, false, true},
      {"stopped at memory.max", "memory", 32ull << 20, 0,
       "exec python3 -c 'x = bytearray(256 << 20); print(len(x))'", true, false,
       TOLRA_LIMIT_MEMORY, false, false},
      {"stopped at pids.max", "pids", 0, 20,
       "i=0; while [ $i -lt 100 ]; do sleep 300 </dev/null >/dev/null 2>&1 & i=$((i+1)); done",
       false, true, TOLRA_LIMIT_PIDS, false, false},
  };
  const bool memory_on = sandbox_.Offers("memory");
  const bool pids_on = sandbox_.Offers("pids");
  const std::string next =
      dir_.script("next", NamingItsCgroupAndMembers(sandbox_.path(), std::string()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.controller != nullptr && !sandbox_.Offers(row.controller)) continue;
    TOLRAPopenSetCgroupLimits(row.memory_max, row.pids_max);
    const Closed first = RunToEnd(dir_.script(
        "earlier", NamingItsCgroupAndMembers(sandbox_.path(), std::string(row.earlier) + "\n")));
    EXPECT_EQ(first.figures.stoppedByLimit, row.cause);
    const Closed second = RunToEnd(next);
    const NamedRun earlier = ParseNamedRun(first.output);
    const NamedRun later = ParseNamedRun(second.output);
    // The test reaps what the earlier run left (it is their subreaper) only
    // below; until then they count towards pids.max and the cgroup is not
    // taken again.
    const bool taken_again = !pids_on || !row.leaves;
    EXPECT_EQ(later.cgroup == earlier.cgroup, taken_again)
        << earlier.cgroup << " then " << later.cgroup;
    // Nothing of the earlier run is in the later one's cgroup or figures.
    EXPECT_EQ(later.own.size(), 1u) << second.output;
    EXPECT_EQ(later.members, later.own) << second.output;
    EXPECT_EQ(second.figures.leftoversEnded, 0u);
    EXPECT_EQ(second.figures.stoppedByLimit, static_cast<unsigned>(TOLRA_LIMIT_NONE));
    if (row.heavy_cpu) {
      EXPECT_LT(second.figures.cpuMicros * 4, first.figures.cpuMicros)
          << first.figures.cpuMicros << " then " << second.figures.cpuMicros;
    }
    if (row.heavy_memory && zorvtest::MemoryPeakResets()) {
      EXPECT_GE(first.figures.memoryPeakBytes, 64ull << 20);
      EXPECT_LT(second.figures.memoryPeakBytes, 16ull << 20);
    } else if (memory_on && !zorvtest::MemoryPeakResets()) {
      EXPECT_EQ(second.figures.memoryPeakBytes, 0u);
    }
    if (pids_on) {
      // Not known after an earlier run with more processes at once.
      EXPECT_EQ(second.figures.processesPeak, taken_again && !row.one_process ? 0u : 1u);
    }
    EXPECT_EQ(LivingDescendants().size(), 0u);
    zorvtest::KillDescendants();
  }
  TOLRAPopenSetCgroupLimits(0, 0);
}

// The idle cgroups go when the directory changes, and a run still in a
// cgroup of the former directory removes it when it ends.
TEST_F(CgroupRuns, IdleCgroupsGoWhenTheDirectoryChanges) {
  const std::string other = sandbox_.path() + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0) << std::strerror(errno);
  const std::string fifo = dir_.file("go");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  EXPECT_EQ(RunToEnd(dir_.script("quick", "echo done")).output, "done\n");
  const std::vector<std::string> idle = zorvtest::CgroupsBelow(sandbox_.path());
  ASSERT_EQ(idle.size(), 2u);  // "other" and the idle one
  FILE* stream = TOLRAPopen(dir_.script("waiting", "echo started\nread -r x <" + fifo).c_str(),
                            "r", static_cast<char*>(nullptr));
  ASSERT_NE(stream, nullptr) << std::strerror(errno);
  char line[64] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
  // The waiting run took the idle cgroup; no other is made for it.
  EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()), idle);
  ASSERT_EQ(TOLRAPopenSetCgroupRoot(other.c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()), idle);  // in use: kept
  std::ofstream(fifo) << "go\n";
  EXPECT_EQ(ReadStream(stream), "");
  EXPECT_EQ(TOLRAPclose(stream), 0);
  EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()), std::vector<std::string>{other});
  EXPECT_EQ(RunToEnd(dir_.script("quick", "echo done")).output, "done\n");
  EXPECT_EQ(zorvtest::CgroupsBelow(other).size(), 1u);
  TOLRAPopenSetCgroupRoot(nullptr);
  EXPECT_EQ(zorvtest::CgroupsBelow(other).size(), 0u);
  ::rmdir(other.c_str());
}

TEST_F(CgroupRuns, FreezingKillsWhereCgroupKillIsMissing) {
  auto root = std::make_shared<zorvcore::CgroupRoot>();
  root->path = sandbox_.path();
  std::unique_ptr<zorvcore::RunCgroup> cgroup = zorvcore::RunCgroup::Make(root, 0, 0);
  ASSERT_NE(cgroup, nullptr) << std::strerror(errno);
  std::vector<pid_t> children;
  for (int i = 0; i < 5; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGTERM, SIG_IGN);
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::ofstream(cgroup->path() + "/cgroup.procs") << child;
    children.push_back(child);
  }
  ASSERT_EQ(cgroup->Members().size(), children.size());
  cgroup->KillByFreezing();
  EXPECT_TRUE(cgroup->WaitEmpty(zorvcore::BootNanosNow() + 10ll * 1000000000));
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  cgroup.reset();
}

#ifdef ZORVTEST_REFUSED_CALLS

using zorvtest::Refusal;
using zorvtest::WithRefusedCall;

// Where a container refuses clone3 (as systemd's RestrictNamespaces= does,
// answering every call with ENOSYS), the runs are still started in their
// cgroups; where it refuses what the child's set-up needs, they are started as
// without one, their leftovers still ended; none fails for it.
TEST_F(CgroupRuns, RefusedCloneFallsBackToAPlainStart) {
  // It names itself, its child and the members of the run cgroups there are,
  // then its descriptors: the standard ones and the one ls reads with.
  const std::string program = dir_.script(
      "program", "sleep 300 </dev/null >/dev/null 2>&1 &\necho $$ $! $(cat " + sandbox_.path() +
                     "/run-*/cgroup.procs 2>/dev/null)\nexec ls /proc/self/fd");
  constexpr long kCloseRangeCloexec = 1 << 2;
  const struct Row {
    const char* name;
    Refusal refusal;
    unsigned contained;
  } rows[] = {
      {"clone3 missing", {SYS_clone3, -1, ENOSYS}, 1},
      {"close_range missing", {SYS_close_range, -1, ENOSYS}, 0},
      // As before 5.11: close_range, but not its flag for closing at exec.
      {"close_range without its flag", {SYS_close_range, kCloseRangeCloexec, EINVAL}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string wrong = WithRefusedCall(row.refusal, [&] {
      std::string found;
      // A descriptor the programs must not get.
      const int inherited = ::open("/dev/null", O_RDONLY);
      if (inherited < 0) return std::string("open: ") + std::strerror(errno);
      for (int run = 0; run < 2; ++run) {
        FILE* stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
        if (stream == nullptr) return std::string("TOLRAPopen: ") + std::strerror(errno);
        const std::string output = ReadStream(stream);
        const int status = TOLRAPclose(stream);
        TOLRAPcloseFigures figures{};
        TOLRAPcloseGetFigures(&figures);
        const std::size_t line_end = output.find('\n');
        std::istringstream line(output.substr(0, line_end));
        std::string own, child;
        line >> own >> child;
        const std::set<std::string> members{std::istream_iterator<std::string>(line),
                                            std::istream_iterator<std::string>()};
        const bool in_cgroup = members.count(own) == 1 && members.count(child) == 1;
        if (row.contained == 1 ? !in_cgroup : !members.empty()) {
          found += "run cgroup members \"" + output.substr(0, line_end) + "\"; ";
        }
        if (line_end == std::string::npos || output.substr(line_end + 1) != "0\n1\n2\n3\n") {
          found += "output \"" + output + "\"; ";
        }
        if (!zorvtest::PopulatedCgroupsBelow(sandbox_.path()).empty() ||
            zorvtest::CgroupsBelow(sandbox_.path()).size() > 1) {
          found += "a run cgroup is left; ";
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          found += "status " + std::to_string(status) + "; ";
        }
        if (figures.leftoversEnded != 1) {
          found += "ended " + std::to_string(figures.leftoversEnded) + "; ";
        }
        if (figures.contained != row.contained) {
          found += "contained " + std::to_string(figures.contained) + "; ";
        }
      }
      // As a host that stops: the idle run cgroup goes.
      TOLRAPopenSetCgroupRoot(nullptr);
      return found;
    });
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()).size(), 0u);
    EXPECT_EQ(LivingDescendants().size(), 0u);
  }
}

// A call a start into a cgroup needs that the container refuses (its policy,
// which holds for every later start) turns cgroups off once, and says so:
// the start that met it gives the refusal as its containment error, the
// refusal and the call are kept for the process, and a run with a cgroup
// limit fails rather than run without it. A step of the set-up that fails
// otherwise fails that start alone, and leaves cgroups on.
TEST_F(CgroupRuns, ARefusedCallTurnsCgroupsOffOnceAndSaysWhich) {
  const std::string program = dir_.script("program", "echo ran");
  const struct Row {
    const char* name;
    Refusal refusal;
    const char* refused_call;  // null: cgroups stay on, the start fails
  } rows[] = {
      {"close_range missing", {SYS_close_range, -1, ENOSYS}, "close_range"},
      {"setpgid refused", {SYS_setpgid, -1, EPERM}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string wrong = WithRefusedCall(row.refusal, [&] {
      std::string found;
      errno = 0;
      FILE* stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
      const int start_error = errno;
      const int containment_error = TOLRAPopenLastContainmentError();
      std::string output;
      TOLRAPcloseFigures figures{};
      if (stream != nullptr) {
        output = ReadStream(stream);
        TOLRAPclose(stream);
        TOLRAPcloseGetFigures(&figures);
      }
      const char* call = nullptr;
      const int refused = TOLRAPopenCgroupsRefused(&call);
      if (row.refused_call != nullptr) {
        if (output != "ran\n" || figures.contained != 0) found += "output \"" + output + "\"; ";
        if (containment_error != row.refusal.error) {
          found += "containment error " + std::to_string(containment_error) + "; ";
        }
        if (refused != row.refusal.error || call == nullptr ||
            row.refused_call != std::string(call)) {
          found += "refusal " + std::to_string(refused) + " of " + (call ? call : "none") + "; ";
        }
        // Told once: the next start goes without a cgroup and says nothing.
        stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
        if (stream == nullptr || TOLRAPopenLastContainmentError() != 0) {
          found += "the next start: " + std::to_string(TOLRAPopenLastContainmentError()) + "; ";
        }
        if (stream != nullptr) {
          ReadStream(stream);
          TOLRAPclose(stream);
        }
        TOLRAPopenSetCgroupLimits(0, 100);
        errno = 0;
        stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
        if (stream != nullptr || errno != row.refusal.error ||
            TOLRAPopenLastContainmentError() != row.refusal.error) {
          found += "a run with a limit: " + std::string(std::strerror(errno)) + "; ";
        }
        if (stream != nullptr) {
          ReadStream(stream);
          TOLRAPclose(stream);
        }
        TOLRAPopenSetCgroupLimits(0, 0);
      } else {
        if (stream != nullptr || start_error != row.refusal.error) {
          found += "the start: " + std::string(std::strerror(start_error)) + "; ";
        }
        if (refused != 0) found += "cgroups turned off by " + std::string(call ? call : "?") + "; ";
      }
      TOLRAPopenSetCgroupRoot(nullptr);
      return found;
    });
    EXPECT_EQ(wrong, "");
    EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()).size(), 0u);
    EXPECT_EQ(LivingDescendants().size(), 0u);
  }
}

// A directory that was removed under the host cannot give a run its cgroup:
// the program still runs, as without one (what it leaves ended through its
// group), and the cause is told; with a cgroup limit set it does not run at
// all, rather than without its limit.
TEST_F(CgroupRuns, RunWhoseCgroupCannotBeMadeRunsWithoutOneAndSaysWhy) {
  const std::string gone = sandbox_.path() + "/gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(TOLRAPopenSetCgroupRoot(gone.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rmdir(gone.c_str()), 0) << std::strerror(errno);
  const std::string program =
      dir_.script("program", "sleep 300 </dev/null >/dev/null 2>&1 &\necho ran");
  const Closed closed = RunToEnd(program);
  EXPECT_EQ(TOLRAPopenLastContainmentError(), ENOENT);
  EXPECT_EQ(closed.output, "ran\n");
  EXPECT_EQ(closed.figures.contained, 0u);
  EXPECT_EQ(closed.figures.leftoversEnded, 1u);

  TOLRAPopenSetCgroupLimits(0, 10);
  errno = 0;
  EXPECT_EQ(TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr)), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(TOLRAPopenLastStartError(), ENOENT);
  EXPECT_EQ(TOLRAPopenLastContainmentError(), ENOENT);

  // Placed again: nothing to tell.
  TOLRAPopenSetCgroupLimits(0, 0);
  ASSERT_EQ(TOLRAPopenSetCgroupRoot(sandbox_.path().c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(RunToEnd(program).figures.contained, 1u);
  EXPECT_EQ(TOLRAPopenLastContainmentError(), 0);
  EXPECT_EQ(LivingDescendants().size(), 0u);
}

// A program may make cgroups of its own below its run's and move processes
// there: they are signalled with SIGTERM and given the grace like the rest,
// counted, and the cgroups they were in go with the run's.
TEST_F(CgroupRuns, LeftoversInCgroupsBelowTheRunsGetTheGraceAndAreCounted) {
  const std::string mount = zorvtest::OwnCgroupDirectory().substr(
      0, zorvtest::OwnCgroupDirectory().size() - zorvtest::OwnCgroupPath().size());
  const std::string termed = dir_.file("termed");
  const std::string program = dir_.script(
      "program",
      "while read -r line; do case $line in 0::*) break;; esac; done </proc/self/cgroup\n"
      "below=" + mount + "${line#0::}/own/deeper\n"
      "mkdir -p \"$below\" || exit 9\n"
      "sh -c 'echo $$ > \"$1/cgroup.procs\" || exit; trap \"echo term >> " + termed +
      "; exit 0\" TERM; sleep 300 & wait' sh \"$below\" </dev/null >/dev/null 2>&1 &\n"
      // Until both the shell and its sleep are in the cgroup below.
      "until [ \"$(wc -l < \"$below/cgroup.procs\")\" -eq 2 ]; do sleep 0.01; done\n"
      "echo moved");
  TOLRAPopenSetTimeout(120, 30);
  const Closed closed = RunToEnd(program);
  EXPECT_EQ(closed.output, "moved\n");
  EXPECT_EQ(closed.figures.leftoversEnded, 2u);
  EXPECT_EQ(zorvtest::ReadSmallFile(termed), "term\n");
  EXPECT_EQ(LivingDescendants().size(), 0u);
  // The run's cgroup is kept idle, with nothing below it.
  for (const std::string& cgroup : zorvtest::CgroupsBelow(sandbox_.path())) {
    EXPECT_EQ(cgroup.find("/own"), std::string::npos) << cgroup;
  }
}

// A cgroup that takes no process (here a domain cgroup left invalid by its
// threaded sibling) fails the start with the kernel's error, told as the
// cgroup's fault, whether the child is cloned into it or moves itself there,
// and nothing runs.
TEST_F(CgroupRuns, StartIntoACgroupThatTakesNoProcessFails) {
  const struct Row {
    const char* name;
    bool refuse_clone3;
  } rows[] = {{"cloned into it", false}, {"clone3 missing: moved into it", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto body = [&] {
      const std::string top = sandbox_.path() + "/top";
      if (::mkdir(top.c_str(), 0755) != 0 || ::mkdir((top + "/threaded").c_str(), 0755) != 0 ||
          ::mkdir((top + "/invalid").c_str(), 0755) != 0) {
        return std::string("mkdir: ") + std::strerror(errno);
      }
      std::string found;
      std::ofstream(top + "/threaded/cgroup.type") << "threaded";
      const std::string type = zorvtest::ReadSmallFile(top + "/invalid/cgroup.type");
      const int cgroup = ::open((top + "/invalid").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int procs = ::open((top + "/invalid/cgroup.procs").c_str(), O_RDWR | O_CLOEXEC);
      int ends[2] = {-1, -1};
      if (type != "domain invalid\n") {
        found = "cgroup.type \"" + type + "\"; ";
      } else if (cgroup < 0 || procs < 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
        found = std::string("open: ") + std::strerror(errno);
      } else {
        char program[] = "/bin/true";
        char* argv[] = {program, nullptr};
        pid_t pid = -1;
        zorvcore::StartFault fault = zorvcore::StartFault::kProgram;
        const int error = zorvcore::SpawnIntoCgroup(program, argv, environ, ends[1], cgroup, procs,
                                                    nullptr, &pid, &fault);
        if (error != EOPNOTSUPP) found += std::string("error ") + std::strerror(error) + "; ";
        // The cgroup's fault, not the program's, nor a refusal of the start.
        if (fault != zorvcore::StartFault::kCgroup) found += "not the cgroup's fault; ";
        if (zorvtest::HasChildren()) found += "a child runs; ";
        ::close(ends[0]);
        ::close(ends[1]);
      }
      if (cgroup >= 0) ::close(cgroup);
      if (procs >= 0) ::close(procs);
      for (const char* dir : {"/threaded", "/invalid", ""}) ::rmdir((top + dir).c_str());
      return found;
    };
    EXPECT_EQ(row.refuse_clone3 ? WithRefusedCall({SYS_clone3, -1, ENOSYS}, body) : body(), "");
    EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()).size(), 0u);
  }
}

// Without a cgroup, where a container or an older kernel refuses what the
// start sharing the host's memory needs (clone3, close_range or its flag for
// closing at exec), programs are still started as promised, twice (the second
// time after the refusal is known), and a program that cannot start is
// still reported with its own error.
TEST(PlainStart, HoldsWhereACallItUsesIsRefused) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  constexpr long kCloseRangeCloexec = 1 << 2;
  const struct Row {
    const char* name;
    Refusal refusal;
  } rows[] = {
      {"clone3 missing", {SYS_clone3, -1, ENOSYS}},
      {"close_range missing", {SYS_close_range, -1, ENOSYS}},
      {"close_range without its flag", {SYS_close_range, kCloseRangeCloexec, EINVAL}},
  };
  // Whether the program is a group leader with no signal blocked or ignored;
  // the masks are hexadecimal bit sets, signal n at bit n-1, and the C
  // library keeps its own real-time signals (32 and up) to itself.
  const auto state_wrong = [](const std::string& status) {
    std::istringstream lines(status);
    std::string name, value, pid, group;
    std::string found;
    constexpr unsigned long long kStandardSignals = 0x7fffffffULL;
    while (lines >> name >> value) {
      if (name == "Pid:") pid = value;
      if (name == "NSpgid:") group = value;
      if ((name == "SigBlk:" || name == "SigIgn:") &&
          (std::stoull(value, nullptr, 16) & kStandardSignals) != 0) {
        found += name + " " + value + "; ";
      }
    }
    if (pid.empty() || pid != group) found += "process group " + group + " of " + pid + "; ";
    return found;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string wrong = WithRefusedCall(row.refusal, [&] {
      std::string found;
      // What the programs must not get: a descriptor, an ignored signal, a
      // blocked one.
      const int inherited = ::open("/dev/null", O_RDONLY);
      if (inherited < 0) return std::string("open: ") + std::strerror(errno);
      ::signal(SIGPIPE, SIG_IGN);
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGUSR1);
      ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
      for (int run = 0; run < 2; ++run) {
        const Closed state =
            RunToEnd("/bin/grep", "-E", "^(Pid|NSpgid|SigBlk|SigIgn):", "/proc/self/status");
        found += state_wrong(state.output);
        const Closed fds = RunToEnd("/bin/ls", "/proc/self/fd");
        if (fds.output != "0\n1\n2\n3\n") found += "descriptors \"" + fds.output + "\"; ";
        for (const Closed* closed : {&state, &fds}) {
          if (!WIFEXITED(closed->status) || WEXITSTATUS(closed->status) != 0) {
            found += "status " + std::to_string(closed->status) + "; ";
          }
        }
        errno = 0;
        if (TOLRAPopen(missing.c_str(), "r", static_cast<char*>(nullptr)) != nullptr ||
            errno != ENOENT) {
          found += std::string("missing program: ") + std::strerror(errno) + "; ";
        }
      }
      if (zorvtest::HasChildren()) found += "a child is left; ";
      ::close(inherited);
      return found;
    });
    EXPECT_EQ(wrong, "");
  }
}

#endif  // ZORVTEST_REFUSED_CALLS

// A program that leaves `count` sleeping children in its process group.
std::string GroupLeaver(TempDir& dir, int count) {
  return dir.script("program", "echo $$\ni=0; while [ $i -lt " + std::to_string(count) +
                                   " ]; do sleep 300 </dev/null >/dev/null 2>&1 & "
                                   "i=$((i+1)); done");
}

// Without a cgroup and without a subreaper (as under qemu-user), what a
// program left in its process group is still ended before the close returns.
// Ended is judged by what lives: the leftovers come back to an ancestor (init,
// or ctest where it is the first process of a container), which reaps them
// when it will.
TEST(ProcessGroupLeftovers, AreEndedEvenWhereTheHostIsNoSubreaper) {
  TempDir dir;
  TOLRAPopenSetEndLeftovers(1);
  TOLRAPopenSetTimeout(0, 1);
  FILE* stream = TOLRAPopen(GroupLeaver(dir, 200).c_str(), "r", static_cast<char*>(nullptr));
  ASSERT_NE(stream, nullptr) << std::strerror(errno);
  const pid_t group = static_cast<pid_t>(std::stol(ReadStream(stream)));
  const int status = TOLRAPclose(stream);
  TOLRAPcloseFigures figures{};
  TOLRAPcloseGetFigures(&figures);
  const bool group_gone = zorvtest::ProcessesOfGroup(group).living.empty();
  TOLRAPopenSetEndLeftovers(0);
  TOLRAPopenSetTimeout(0, 0);
  if (!group_gone) ::kill(-group, SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(group_gone);
  EXPECT_EQ(figures.leftoversEnded, 200u);
}

// The same where the leftovers come back to an ancestor that never reaps
// them (a container whose first process is ctest, which waits for its own
// tests only): they stay in the group as zombies, and the close returns once
// they have ended, not after the grace period. The ancestor is a subreaper
// child of the test that waits for the host only; the host, its child, runs
// the program with a grace period far above what ending the group takes.
TEST(ProcessGroupLeftovers, AreEndedWhereTheyComeBackToAnAncestorThatNeverReaps) {
  TempDir dir;
  const std::string program = GroupLeaver(dir, 20);
  constexpr unsigned kGraceSeconds = 60;
  // Of one width each: no padding goes through the pipe unset.
  struct Outcome {
    int64_t status = -1;
    int64_t group = 0;
    int64_t ended = 0;
    int64_t close_nanos = 0;
  };
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0) << std::strerror(errno);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0) << std::strerror(errno);
  const pid_t ancestor = ::fork();
  ASSERT_NE(ancestor, -1) << std::strerror(errno);
  if (ancestor == 0) {
    // Exit statuses: 0 the host reported, 1 not a subreaper, 2 no host.
    ::close(report[0]);
    ::close(release[1]);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(1);
    const pid_t host = ::fork();
    if (host == -1) ::_exit(2);
    if (host == 0) {
      Outcome outcome;
      TOLRAPopenSetEndLeftovers(1);
      TOLRAPopenSetTimeout(0, kGraceSeconds);
      FILE* stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
      if (stream != nullptr) {
        outcome.group = std::atol(ReadStream(stream).c_str());
        const int64_t start = zorvcore::BootNanosNow();
        outcome.status = TOLRAPclose(stream);
        outcome.close_nanos = zorvcore::BootNanosNow() - start;
        TOLRAPcloseFigures figures{};
        TOLRAPcloseGetFigures(&figures);
        outcome.ended = figures.leftoversEnded;
      }
      const bool written = ::write(report[1], &outcome, sizeof outcome) == sizeof outcome;
      ::_exit(written ? 0 : 1);
    }
    ::close(report[1]);
    ::waitpid(host, nullptr, 0);
    // Whatever else comes back here stays unreaped until the test has looked.
    char byte;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  Outcome outcome;
  const bool reported = ::read(report[0], &outcome, sizeof outcome) == sizeof outcome;
  ::close(report[0]);
  const pid_t group = static_cast<pid_t>(outcome.group);
  const zorvtest::GroupProcesses left =
      group > 0 ? zorvtest::ProcessesOfGroup(group) : zorvtest::GroupProcesses();
  if (!left.living.empty()) ::kill(-group, SIGKILL);
  ::close(release[1]);
  int ancestor_status = 0;
  ASSERT_EQ(::waitpid(ancestor, &ancestor_status, 0), ancestor);
  ASSERT_TRUE(WIFEXITED(ancestor_status) && WEXITSTATUS(ancestor_status) == 0) << ancestor_status;
  ASSERT_TRUE(reported);
  const int status = static_cast<int>(outcome.status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(outcome.ended, 20);
  EXPECT_TRUE(left.living.empty()) << left.living.size() << " living";
  // The situation this is about: the ended leftovers wait for the ancestor.
  EXPECT_GT(left.zombies, 0);
  EXPECT_LT(outcome.close_nanos, int64_t{kGraceSeconds} * 1000000000)
      << "the close waited out the grace period for processes that had ended";
}

// Whether the thread-group leader of this process has ended (its main
// thread exited while other threads go on).
bool MainThreadEnded() {
  const std::string stat = zorvtest::ReadSmallFile("/proc/self/task/" +
                                                   std::to_string(::getpid()) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

// Runs `programs` (each prints the pid of the process it detached) with the
// leftover look; 0 when each close ended its detached process, 10 + i when
// run i failed, 20 + i when its detached process outlived the close.
int EndsEachDetached(const std::vector<std::string>& programs) {
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const Closed closed = RunToEnd(programs[i]);
    const pid_t detached = static_cast<pid_t>(std::atol(closed.output.c_str()));
    if (detached <= 0 || !WIFEXITED(closed.status) || WEXITSTATUS(closed.status) != 0 ||
        closed.figures.leftoversEnded != 1) {
      std::fprintf(stderr, "%s: output %s, status %d, ended %u\n", programs[i].c_str(),
                   closed.output.c_str(), closed.status, closed.figures.leftoversEnded);
      return 10 + static_cast<int>(i);
    }
    if (::kill(detached, 0) == 0 || errno != ESRCH) return 20 + static_cast<int>(i);
  }
  return 0;
}

// A host forked from one that has looked at leftovers before finds what came
// back to it, not to its parent; and in a host whose main thread has ended,
// what came back goes to another of its threads and is still found. The
// host is a child of the test, forked while the test runs on one thread, so
// that its main thread can end.
TEST(LeftoversWithoutCgroup, AreEndedInAForkedHost) {
  if (!zorvtest::BecomeSubreaper()) GTEST_SKIP() << "this process cannot be a child subreaper";
  TempDir dir;
  const std::vector<std::string> programs = {
      dir.script("setsid-child", "setsid sleep 300 </dev/null >/dev/null 2>&1 &\necho $!"),
      dir.script("double-fork", "( setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! )"),
  };
  TOLRAPopenSetEndLeftovers(1);
  TOLRAPopenSetTimeout(0, 1);
  // The test's own look first, on its own main thread.
  EXPECT_EQ(EndsEachDetached({programs[0]}), 0);
  const struct Row {
    const char* name;
    bool main_thread_ends;
  } rows[] = {{"main thread going on", false}, {"main thread ended", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const pid_t host = ::fork();
    ASSERT_NE(host, -1) << std::strerror(errno);
    if (host == 0) {
      // Exit statuses: those of EndsEachDetached, 1 not a subreaper, 2 the
      // main thread did not end.
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(1);
      if (!row.main_thread_ends) ::_exit(EndsEachDetached(programs));
      std::thread([&programs] {
        const int64_t until = zorvcore::BootNanosNow() + 10 * int64_t{1000000000};
        while (!MainThreadEnded()) {
          if (zorvcore::BootNanosNow() > until) ::_exit(2);
          struct timespec step = {0, 1000000};
          ::nanosleep(&step, nullptr);
        }
        ::_exit(EndsEachDetached(programs));
      }).detach();
      // Ends the main thread alone, without unwinding through the test's frames.
      ::syscall(SYS_exit, 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(LivingDescendants().size(), 0u);
    zorvtest::KillDescendants();
  }
  TOLRAPopenSetEndLeftovers(0);
  TOLRAPopenSetTimeout(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The core keeps the /proc files of its look open between closes. A host
// that closes them and opens files of its own on the same descriptors keeps
// its files as they were (not closed, not read, not moved), and leftovers are
// still found.
TEST(LeftoversWithoutCgroup, DescriptorsTheHostTookAgainAreLeftAlone) {
  if (!zorvtest::BecomeSubreaper()) GTEST_SKIP() << "this process cannot be a child subreaper";
  TempDir dir;
  const std::vector<std::string> programs = {
      dir.script("setsid-child", "setsid sleep 300 </dev/null >/dev/null 2>&1 &\necho $!"),
      dir.script("double-fork", "( setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! )"),
  };
  TOLRAPopenSetEndLeftovers(1);
  TOLRAPopenSetTimeout(0, 1);
  EXPECT_EQ(EndsEachDetached({programs[0]}), 0);
  // The descriptors the look keeps, found by what they name.
  const std::string task =
      "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::getpid());
  std::vector<int> kept;
  for (int fd = 3; fd < 1024; ++fd) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && (std::string(target) == task + "/children" ||
                       std::string(target) == task + "/stat")) {
      kept.push_back(fd);
    }
  }
  ASSERT_EQ(kept.size(), 2u);
  const std::string host_file = dir.file("host-file");
  std::ofstream(host_file) << "12 34 56\n";
  struct stat file_status {};
  ASSERT_EQ(::stat(host_file.c_str(), &file_status), 0);
  for (const int fd : kept) {
    ::close(fd);
    const int opened = ::open(host_file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0) << std::strerror(errno);
    if (opened != fd) {
      ASSERT_EQ(::dup2(opened, fd), fd) << std::strerror(errno);
      ::close(opened);
    }
    ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
  }
  EXPECT_EQ(EndsEachDetached(programs), 0);
  for (const int fd : kept) {
    struct stat now {};
    EXPECT_EQ(::fstat(fd, &now), 0) << "descriptor " << fd << ": " << std::strerror(errno);
    EXPECT_EQ(now.st_ino, file_status.st_ino) << "descriptor " << fd;
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3) << "descriptor " << fd;
    ::close(fd);
  }
  EXPECT_EQ(LivingDescendants().size(), 0u);
  zorvtest::KillDescendants();
  TOLRAPopenSetEndLeftovers(0);
  TOLRAPopenSetTimeout(0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Runs `body` as the first process of a pid namespace of its own, with its
// own /proc, in a child: the pids it sees, and gives again, are its own and
// no other process's. Returns what `body` found wrong, empty when nothing,
// or "skip: " and why where no such namespace can be made.
std::string InOwnPidNamespace(const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t outer = ::fork();
  if (outer < 0) return std::string("fork: ") + std::strerror(errno);
  if (outer == 0) {
    ::close(ends[0]);
    std::string wrong;
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      wrong = std::string("skip: unshare: ") + std::strerror(errno);
    } else {
      const pid_t first = ::fork();
      if (first == 0) {
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
          wrong = std::string("skip: mount: ") + std::strerror(errno);
        } else {
          wrong = body();
        }
        const ssize_t written = ::write(ends[1], wrong.data(), wrong.size());
        ::_exit(written == static_cast<ssize_t>(wrong.size()) ? 0 : 1);
      }
      int status = 0;
      if (first < 0 || ::waitpid(first, &status, 0) != first) ::_exit(1);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    const ssize_t written = ::write(ends[1], wrong.data(), wrong.size());
    ::_exit(written == static_cast<ssize_t>(wrong.size()) ? 0 : 1);
  }
  ::close(ends[1]);
  std::string wrong;
  char buffer[512];
  for (ssize_t length; (length = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    wrong.append(buffer, static_cast<std::size_t>(length));
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    wrong += " (the child ended with status " + std::to_string(status) + ")";
  }
  return wrong;
}

// Waits up to a minute for a writer to open the FIFO `path` and reads what
// it wrote; empty when none came.
std::string ReadFifo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  struct pollfd ready = {fd, POLLIN, 0};
  while (::poll(&ready, 1, 60 * 1000) > 0) {
    char buffer[64];
    const ssize_t length = ::read(fd, buffer, sizeof buffer);
    if (length <= 0) break;
    text.append(buffer, static_cast<std::size_t>(length));
  }
  ::close(fd);
  return text;
}

// A process group found empty after its program ended has a number the kernel
// may give again, to a process that then leads a group of that number (every
// program started leads one). The close goes on for a detached leftover of
// the run; a process made meanwhile with the group's number, as after a pid
// wrap, leading its own group, gets no signal. The namespace lets the test
// give that number again to a process of its own.
TEST(LeftoversWithoutCgroup, AGroupFoundEmptyIsNeverSignalledAgain) {
  TempDir dir;
  const std::string asked = dir.file("asked");
  const std::string release = dir.file("release");
  const std::string ready = dir.file("ready");
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(::mkfifo(asked.c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0) << std::strerror(errno);
  // Its group empties as it ends; its detached child, once ready for
  // SIGTERM, stays until released.
  const std::string program =
      dir.script("program", "setsid sh -c 'trap \"echo term > " + asked + "; read x < " + release +
                                "; exit 0\" TERM; echo ready > " + ready +
                                "; while :; do sleep 0.05; done' </dev/null >/dev/null 2>&1 &\n"
                                "read x < " +
                                ready + "\necho $$");
  const std::string wrong = InOwnPidNamespace([&] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::string("not a subreaper");
    TOLRAPopenSetEndLeftovers(1);
    TOLRAPopenSetTimeout(0, 120);
    FILE* stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
    if (stream == nullptr) return std::string("TOLRAPopen: ") + std::strerror(errno);
    const pid_t group = static_cast<pid_t>(std::atol(ReadStream(stream).c_str()));
    std::string found;
    pid_t impostor = -1;
    std::thread other([&] {
      // The leftover's SIGTERM comes after the close has looked at the group.
      if (ReadFifo(asked) != "term\n") {
        found += "the leftover got no SIGTERM; ";
        return;
      }
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) return;
      pid_t wanted = group;
      struct clone_args args {};
      args.exit_signal = SIGCHLD;
      args.set_tid = reinterpret_cast<uint64_t>(&wanted);
      args.set_tid_size = 1;
      impostor = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
      if (impostor == 0) {
        ::setpgid(0, 0);
        const char byte = 'r';
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        for (;;) ::pause();
      }
      ::close(ready[1]);
      char byte = 0;
      if (impostor != group || ::read(ready[0], &byte, 1) != 1) {
        found +=
            "no process could be given the group's number: " + std::string(std::strerror(errno)) +
            "; ";
      }
      ::close(ready[0]);
      std::ofstream(release) << "go\n";
    });
    const int status = TOLRAPclose(stream);
    other.join();
    TOLRAPcloseFigures figures{};
    TOLRAPcloseGetFigures(&figures);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      found += "status " + std::to_string(status) + "; ";
    }
    if (figures.leftoversEnded != 1) {
      found += "ended " + std::to_string(figures.leftoversEnded) + "; ";
    }
    if (impostor > 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(impostor), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        found += "the process that took the group's number was signalled; ";
      }
      ::kill(impostor, SIGKILL);
      ::waitpid(impostor, nullptr, 0);
    }
    return found;
  });
  if (wrong.rfind("skip: ", 0) == 0) GTEST_SKIP() << wrong.substr(6);
  EXPECT_EQ(wrong, "");
}

TEST(CgroupRoot, UnusableDirectoriesAreRefusedAndChangeNothing) {
  TempDir dir;
  const struct Row {
    const char* name;
    std::string path;
    int error;
  } rows[] = {
      {"relative", "runs", EINVAL},
      {"missing", dir.file("missing"), ENOENT},
      {"not a cgroup", dir.path(), ENOTSUP},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    errno = 0;
    EXPECT_EQ(TOLRAPopenSetCgroupRoot(row.path.c_str()), -1);
    EXPECT_EQ(errno, row.error);
  }
  // Still no cgroup: a run is not contained.
  const Closed closed = RunToEnd(dir.script("program", "echo done"));
  EXPECT_EQ(closed.output, "done\n");
  EXPECT_EQ(closed.figures.contained, 0u);
  EXPECT_EQ(TOLRAPcloseGetFigures(nullptr), -1);
}

}  // namespace

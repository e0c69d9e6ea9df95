// SPDX-License-Identifier: Apache-2.0
// Watched program streams: time and output limits, cancellation and the
// results of the last close, over real programs in real process groups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/timing.h"
#include "zorvcore/zorvcore.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using zorvtest::ReadStream;
using zorvtest::TempDir;

constexpr unsigned kDeadlineSeconds = 1;
constexpr unsigned kGraceSeconds = 1;
// A cut run ends within its deadline and grace period, plus the slack.
constexpr seconds kSlack = zorvtest::kTimingSlack;
constexpr seconds kCutRunLimit{kDeadlineSeconds + kGraceSeconds + kSlack.count()};
// A grace period longer than the slack, so that a bound plus the slack still
// tells an end within the grace from a kill at its end.
constexpr unsigned kLongGraceSeconds = 2 * (kGraceSeconds + kSlack.count());


// One run of a program whose first output line is its process id ($$), which
// is also its process group id.
struct Ran {
  pid_t group = -1;
  bool group_alive = false;   // the group could be signalled while the stream was open
  std::string output;         // after the first line
  std::size_t delivered = 0;  // every byte read, the first line included
  int status = -1;
  int close_errno = 0;
  int last_status = -1;
  int timed_out = -1;
  int over_limit = -1;
  steady_clock::duration elapsed{};  // from the start to the end of the close
};

// `after_close` runs between the close and the reading of its results.
Ran RunProgram(const std::string& program, const std::function<void()>& after_close = nullptr) {
  Ran run;
  const auto start = steady_clock::now();
  FILE* stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
  if (stream == nullptr) {
    ADD_FAILURE() << program << ": " << std::strerror(errno);
    return run;
  }
  char line[32] = "";
  if (std::fgets(line, sizeof line, stream) != nullptr) {
    run.group = static_cast<pid_t>(std::strtol(line, nullptr, 10));
    run.group_alive = run.group > 0 && ::kill(-run.group, 0) == 0;
  }
  run.output = ReadStream(stream);
  run.delivered = std::strlen(line) + run.output.size();
  errno = 0;
  run.status = TOLRAPclose(stream);
  run.close_errno = errno;
  run.elapsed = steady_clock::now() - start;
  if (after_close) after_close();
  run.last_status = TOLRAPcloseLastStatus();
  run.timed_out = TOLRAPcloseTimedOut();
  run.over_limit = TOLRAPcloseOverLimit();
  return run;
}

// True when no process of `group` is left. Killed members that outlived the
// leader come back to this process (a child subreaper) and are reaped here;
// whatever still lives after a while is killed so the test leaves nothing.
bool GroupEnded(pid_t group) {
  if (group <= 0) return false;
  const auto until = steady_clock::now() + seconds(2);
  for (;;) {
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
    if (steady_clock::now() > until) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(-group, SIGKILL);
  while (::waitpid(-group, nullptr, 0) > 0) {
  }
  return false;
}

long long Ms(steady_clock::duration duration) {
  return std::chrono::duration_cast<milliseconds>(duration).count();
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Every test starts and ends with unlimited runs. Orphans of the tested
// programs come back to this process, so that none is left unseen.
class Watched : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    TOLRAPopenSetTimeout(0, 0);
    TOLRAPopenSetOutputLimit(0);
    EXPECT_FALSE(zorvtest::HasChildren());
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  TempDir dir_;
};

TEST_F(Watched, MisbehavingProgramIsCutAndLeavesNothingBehind) {
  constexpr unsigned long long kLimit = 256 * 1024;
  const struct Row {
    const char* name;
    const char* body;
    const char* output;  // after the first line; null: kLimit bytes in all
    int status;
    int over_limit;
  } rows[] = {
      {"leaves a process holding its output", "sleep 1000 &", "", W_EXITCODE(0, 0), 0},
      {"closes its output and keeps running", "exec >&-\nexec sleep 1000", "", SIGTERM, 0},
      {"prints more than the output limit", "exec yes", nullptr, SIGTERM, 1},
      {"ignores SIGTERM", "trap '' TERM\nsleep 1000", "", SIGKILL, 0},
      {"runs a tree three levels deep whose leaf ignores SIGTERM",
       "sh -c 'sh -c \"trap \\\"\\\" TERM; sleep 1000\" & exec sleep 1000' &\nexec sleep 1000", "",
       SIGTERM, 0},
      {"prints a little, then hangs", "echo partial\nexec sleep 1000", "partial\n", SIGTERM, 0},
  };
  TOLRAPopenSetTimeout(kDeadlineSeconds, kGraceSeconds);
  TOLRAPopenSetOutputLimit(kLimit);
  std::vector<std::string> programs;
  for (const Row& row : rows) {
    programs.push_back(
        dir_.script("p" + std::to_string(programs.size()), std::string("echo $$\n") + row.body));
  }
  const int fds = zorvtest::CountOpenFds();
  std::vector<Ran> runs(programs.size());
  std::vector<char> ended(programs.size());
  {
    std::vector<std::thread> threads;
    threads.reserve(programs.size());
    for (std::size_t i = 0; i < programs.size(); ++i) {
      threads.emplace_back([&, i] {
        runs[i] = RunProgram(programs[i]);
        ended[i] = GroupEnded(runs[i].group);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const Row& row = rows[i];
    const Ran& run = runs[i];
    EXPECT_TRUE(run.group_alive) << row.name << ": the program leads its own group";
    EXPECT_LE(Ms(run.elapsed), Ms(kCutRunLimit)) << row.name;
    EXPECT_TRUE(ended[i]) << row.name << ": a process of the group is left";
    EXPECT_EQ(run.timed_out, 1) << row.name;
    EXPECT_EQ(run.over_limit, row.over_limit) << row.name;
    EXPECT_EQ(Describe(run.status), Describe(row.status)) << row.name;
    EXPECT_EQ(run.last_status, run.status) << row.name;
    if (row.output != nullptr) {
      EXPECT_EQ(run.output, row.output) << row.name;
    } else {
      EXPECT_EQ(run.delivered, kLimit) << row.name;
    }
  }
  EXPECT_EQ(zorvtest::CountOpenFds(), fds);
}

TEST_F(Watched, GraceLetsAProgramEndOnSigtermBeforeItIsKilled) {
  // The program leaves its output open after SIGTERM for a moment, then ends.
  const std::string program = dir_.script(
      "slow-to-stop", "trap 'sleep 0.3; echo stopping; exit 7' TERM\necho $$\nsleep 1000 &\nwait");
  TOLRAPopenSetTimeout(kDeadlineSeconds, kLongGraceSeconds);
  const Ran run = RunProgram(program);
  EXPECT_TRUE(GroupEnded(run.group));
  EXPECT_EQ(run.output, "stopping\n");
  EXPECT_EQ(Describe(run.status), Describe(W_EXITCODE(7, 0)));
  EXPECT_EQ(run.timed_out, 1);
  EXPECT_GE(Ms(run.elapsed), Ms(seconds(kDeadlineSeconds)));
  EXPECT_LE(Ms(run.elapsed), Ms(seconds(kDeadlineSeconds) + kSlack));
}

TEST_F(Watched, HostClosingEarlyGetsNoProcessLeft) {
  // The program ignores SIGTERM (and SIGPIPE, so that it outlives the closed
  // pipe) and prints a tick every tenth of a second.
  const std::string program = dir_.script(
      "ticks", "trap '' TERM PIPE\necho $$\nwhile :; do echo tick 2>/dev/null; sleep 0.1; done");
  const struct Row {
    const char* name;
    unsigned grace;         // seconds
    milliseconds read_for;  // then the host closes
    long long min_ms;       // the close waits at least until then
    long long max_ms;
  } rows[] = {
      {"before the deadline", kGraceSeconds, milliseconds(300),
       Ms(seconds(kDeadlineSeconds + kGraceSeconds)), Ms(kCutRunLimit)},
      // Killed at the close, long before the grace period would end.
      {"in the grace period", kLongGraceSeconds, milliseconds(kDeadlineSeconds * 1000 + 300),
       Ms(milliseconds(kDeadlineSeconds * 1000 + 300)),
       Ms(milliseconds(kDeadlineSeconds * 1000 + 300) + kSlack)},
  };
  for (const Row& row : rows) {
    TOLRAPopenSetTimeout(kDeadlineSeconds, row.grace);
    const auto start = steady_clock::now();
    FILE* stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
    ASSERT_NE(stream, nullptr) << row.name;
    char line[32];
    ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr) << row.name;
    const pid_t group = static_cast<pid_t>(std::strtol(line, nullptr, 10));
    while (steady_clock::now() - start < row.read_for) {
      ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr) << row.name;
      EXPECT_STREQ(line, "tick\n") << row.name;
    }
    const int status = TOLRAPclose(stream);
    const long long elapsed = Ms(steady_clock::now() - start);
    EXPECT_EQ(Describe(status), Describe(SIGKILL)) << row.name;
    EXPECT_EQ(TOLRAPcloseTimedOut(), 1) << row.name;
    EXPECT_GE(elapsed, row.min_ms) << row.name;
    EXPECT_LE(elapsed, row.max_ms) << row.name;
    EXPECT_TRUE(GroupEnded(group)) << row.name;
  }
}

TEST_F(Watched, OutputLimitAppliesWithoutATimeLimit) {
  constexpr unsigned long long kLimit = 64 * 1024;
  const struct Row {
    const char* name;
    std::string body;
    int status;
    int over_limit;
  } rows[] = {
      {"prints for ever", "exec yes", SIGTERM, 1},
      {"prints exactly the limit",
       "line=$$\nhead -c $((" + std::to_string(kLimit) + " - ${#line} - 1)) /dev/zero",
       W_EXITCODE(0, 0), 0},
  };
  TOLRAPopenSetOutputLimit(kLimit);
  for (const Row& row : rows) {
    const Ran run = RunProgram(dir_.script("p", "echo $$\n" + row.body));
    EXPECT_EQ(run.delivered, kLimit) << row.name;
    EXPECT_EQ(run.over_limit, row.over_limit) << row.name;
    EXPECT_EQ(run.timed_out, row.over_limit) << row.name;
    EXPECT_EQ(Describe(run.status), Describe(row.status)) << row.name;
    EXPECT_TRUE(GroupEnded(run.group)) << row.name;
  }
}

TEST_F(Watched, ProgramThatFinishesIsNeverSignalled) {
  // It leaves a process behind on purpose, with its output elsewhere.
  const std::string program =
      dir_.script("finishes", "sleep 30 >/dev/null 2>&1 &\necho $!\necho done\nexit 3");
  TOLRAPopenSetTimeout(kDeadlineSeconds, kGraceSeconds);
  const Ran run = RunProgram(program);
  EXPECT_EQ(run.output, "done\n");
  EXPECT_EQ(Describe(run.status), Describe(W_EXITCODE(3, 0)));
  EXPECT_EQ(run.last_status, run.status);
  EXPECT_EQ(run.timed_out, 0);
  EXPECT_EQ(run.over_limit, 0);
  const pid_t left = run.group;  // here the first line is the background process
  ASSERT_GT(left, 0);
  // A later run, cut at its deadline, shows the first run's deadline past and
  // the library's deadline handling at work since.
  const Ran cut = RunProgram(dir_.script("hung", "echo $$\nexec sleep 1000"));
  EXPECT_EQ(cut.timed_out, 1);
  EXPECT_TRUE(GroupEnded(cut.group));
  EXPECT_FALSE(zorvtest::EndingSignalPending(left));
  int status = 0;
  EXPECT_EQ(::waitpid(left, &status, WNOHANG), 0) << "the process left behind has ended";
  ASSERT_EQ(::kill(left, SIGKILL), 0);
  ASSERT_EQ(::waitpid(left, &status, 0), left);
  EXPECT_EQ(Describe(status), Describe(SIGKILL));
}

TEST_F(Watched, WithoutATimeLimitASlowProgramIsWaitedFor) {
  const std::string hung = dir_.script("hung", "echo $$\nexec sleep 1000");
  const std::string slow = dir_.script("slow", "echo $$\nsleep 2\necho late");
  TOLRAPopenSetTimeout(kDeadlineSeconds, kGraceSeconds);
  const Ran cut = RunProgram(hung);
  EXPECT_EQ(cut.timed_out, 1);
  EXPECT_TRUE(GroupEnded(cut.group));
  TOLRAPopenSetTimeout(0, kGraceSeconds);
  const Ran run = RunProgram(slow);
  EXPECT_EQ(run.output, "late\n");
  EXPECT_EQ(Describe(run.status), Describe(W_EXITCODE(0, 0)));
  EXPECT_EQ(run.last_status, run.status);
  EXPECT_EQ(run.timed_out, 0);
  EXPECT_GE(Ms(run.elapsed), Ms(seconds(2)));
}

TEST_F(Watched, HostIgnoringChildSignalsGetsNoHang) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
  TOLRAPopenSetTimeout(kDeadlineSeconds, kGraceSeconds);
  const Ran finished = RunProgram(dir_.script("finished", "echo $$\necho done"));
  const Ran cut = RunProgram(dir_.script("cut", "echo $$\nexec sleep 1000"));
  sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(finished.output, "done\n");
  EXPECT_EQ(finished.status, -1);
  EXPECT_EQ(finished.close_errno, ECHILD);
  EXPECT_EQ(finished.timed_out, 0);
  EXPECT_EQ(cut.status, -1);
  EXPECT_EQ(cut.close_errno, ECHILD);
  EXPECT_EQ(cut.timed_out, 1);
  EXPECT_LE(Ms(cut.elapsed), Ms(kCutRunLimit));
  EXPECT_TRUE(GroupEnded(cut.group));
}

TEST_F(Watched, ChildLeadsItsOwnGroupAndReadsNoHostInput) {
  // The host's standard input is a pipe with a line waiting in it.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::write(input[1], "host line\n", 10), 10);
  const int saved_input = ::dup(STDIN_FILENO);
  ASSERT_GE(saved_input, 0);
  ASSERT_EQ(::dup2(input[0], STDIN_FILENO), STDIN_FILENO);
  const std::string program = dir_.script(
      "alone",
      "echo $$\nif read -r line; then echo \"read: $line\"; else echo \"end of input\"; fi\n"
      "set -- $(cat /proc/$$/stat)\necho \"$1 $5\"");
  for (const unsigned deadline : {0u, kDeadlineSeconds}) {
    TOLRAPopenSetTimeout(deadline, kGraceSeconds);
    const Ran run = RunProgram(program);
    EXPECT_EQ(run.output,
              "end of input\n" + std::to_string(run.group) + " " + std::to_string(run.group) + "\n")
        << "deadline " << deadline;
    EXPECT_EQ(run.timed_out, 0) << "deadline " << deadline;
  }
  ::dup2(saved_input, STDIN_FILENO);
  ::close(saved_input);
  ::close(input[0]);
  ::close(input[1]);
}

TEST_F(Watched, RelativeProgramPathIsRefused) {
  // A program planted where the host happens to run must not start.
  const std::string marker = dir_.file("ran");
  dir_.script("uptime", "touch '" + marker + "'");
  ::mkdir(dir_.file("sub").c_str(), 0755);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  const int fds = zorvtest::CountOpenFds();
  for (const char* path : {"uptime", "./uptime", "sub/../uptime", ""}) {
    errno = 0;
    EXPECT_EQ(TOLRAPopen(path, "r", static_cast<char*>(nullptr)), nullptr) << path;
    EXPECT_EQ(errno, EINVAL) << path;
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(zorvtest::CountOpenFds(), fds);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// Holds each of `count` threads until all have arrived, as often as needed.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int round = round_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++round_;
      all_arrived_.notify_all();
      return;
    }
    all_arrived_.wait(lock, [&] { return round_ != round; });
  }

 private:
  const int count_;
  int arrived_ = 0;
  int round_ = 0;
  std::mutex mutex_;
  std::condition_variable all_arrived_;
};

TEST_F(Watched, LastCloseResultsArePerThread) {
  // Each thread runs its own program, some cut, some finishing; every thread
  // closes before any reads the results of its close.
  constexpr int kThreads = 12;
  constexpr int kRunsPerThread = 3;
  TOLRAPopenSetTimeout(kDeadlineSeconds, kGraceSeconds);
  std::vector<std::string> programs;
  for (int i = 0; i < kThreads; ++i) {
    const std::string tail = i % 2 == 0 ? "exit " + std::to_string(i) : "exec sleep 1000";
    programs.push_back(dir_.script("t" + std::to_string(i),
                                   "echo $$\necho thread " + std::to_string(i) + "\n" + tail));
  }
  const int fds = zorvtest::CountOpenFds();
  std::vector<std::vector<Ran>> runs(kThreads);
  std::vector<int> groups_ended(kThreads, 0);
  Rendezvous closed(kThreads);
  {
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < kRunsPerThread; ++n) {
          runs[i].push_back(RunProgram(programs[i], [&closed] { closed.Arrive(); }));
          if (GroupEnded(runs[i].back().group)) ++groups_ended[i];
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    const bool cut = i % 2 != 0;
    EXPECT_EQ(groups_ended[i], kRunsPerThread) << "thread " << i;
    for (const Ran& run : runs[i]) {
      EXPECT_EQ(run.output, "thread " + std::to_string(i) + "\n") << "thread " << i;
      EXPECT_EQ(run.timed_out, cut ? 1 : 0) << "thread " << i;
      EXPECT_EQ(Describe(run.last_status), Describe(cut ? SIGTERM : W_EXITCODE(i, 0)))
          << "thread " << i;
      EXPECT_LE(Ms(run.elapsed), Ms(kCutRunLimit)) << "thread " << i;
    }
  }
  EXPECT_EQ(zorvtest::CountOpenFds(), fds);
}

// --- Cancellation ----------------------------------------------------------
//
// A cancellation lasts for the rest of the process, so each case runs in a
// child process of its own, which reports through its exit status whether all
// its checks passed (their messages print as usual); a child that hangs is
// ended by an alarm and shows as a failure. Every stream is watched, one opened
// without any limit too, so every row must end within kCancelTakes.

void CancelFromSignal(int) { TOLRAPopenCancelAll(); }

TEST_F(Watched, CancelAllEndsWatchedStreamsAtOnce) {
  constexpr seconds kLongDeadline{30};
  constexpr seconds kNoDeadline{0};
  constexpr milliseconds kCancelAfter{300};
  // Less than the longest single wait of a stream, so only the wake-up of
  // every wait can meet it.
  constexpr milliseconds kCancelTakes{600};
  constexpr unsigned kChildGivesUpSeconds = 20;
  const std::string hung = dir_.script("hung", "echo $$\nexec sleep 1000");
  const std::string closed = dir_.script("closed", "echo $$\nexec >&-\nexec sleep 1000");
  const struct Row {
    const char* name;
    const std::string& program;
    bool from_signal_handler;
    seconds deadline;
  } rows[] = {
      {"a read, from another thread", hung, false, kLongDeadline},
      {"a read, from a signal handler", hung, true, kLongDeadline},
      {"a close, from another thread", closed, false, kLongDeadline},
      {"a read without limits, from another thread", hung, false, kNoDeadline},
      {"a read without limits, from a signal handler", hung, true, kNoDeadline},
      {"a close without limits, from another thread", closed, false, kNoDeadline},
  };
  for (const Row& row : rows) {
    ASSERT_FALSE(HasFailure());
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      [&] {
        ::alarm(kChildGivesUpSeconds);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        struct sigaction action {};
        action.sa_handler = CancelFromSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        TOLRAPopenSetTimeout(static_cast<unsigned>(row.deadline.count()), kGraceSeconds);
        TOLRAPopenSetOutputLimit(0);
        std::thread canceller([&row, kCancelAfter] {
          std::this_thread::sleep_for(kCancelAfter);
          if (row.from_signal_handler) {
            ::kill(::getpid(), SIGUSR1);
          } else {
            TOLRAPopenCancelAll();
          }
        });
        const Ran run = RunProgram(row.program);
        canceller.join();
        EXPECT_EQ(run.timed_out, 1) << row.name;
        EXPECT_EQ(Describe(run.status), Describe(SIGTERM)) << row.name;
        EXPECT_LE(Ms(run.elapsed), Ms(kCancelAfter + kCancelTakes)) << row.name;
        EXPECT_TRUE(GroupEnded(run.group)) << row.name;
        // Streams opened afterwards end at once, with a time limit or without.
        for (const seconds deadline : {kLongDeadline, kNoDeadline}) {
          TOLRAPopenSetTimeout(static_cast<unsigned>(deadline.count()), kGraceSeconds);
          const Ran later = RunProgram(hung);
          const std::string what = std::string(row.name) + ", then a run with a deadline of " +
                                   std::to_string(deadline.count()) + " s";
          EXPECT_EQ(later.timed_out, 1) << what;
          EXPECT_LE(Ms(later.elapsed), Ms(kCancelTakes)) << what;
          EXPECT_EQ(Describe(later.status), Describe(SIGTERM)) << what;
        }
        EXPECT_FALSE(zorvtest::HasChildren()) << row.name;
      }();
      std::fflush(stdout);
      ::_exit(HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(Describe(status), Describe(W_EXITCODE(0, 0))) << row.name;
  }
}

}  // namespace

TEST_F(Watched, LastCloseGivesTheUsageOfTheProgramsRun) {
  // The program burns CPU until it has used at least 200 ms of it, holds
  // 64 MiB, writes what it used itself to a file and prints 3000 bytes.
  constexpr unsigned long long kHeldBytes = 64ull << 20;
  const std::string used = dir_.file("used");
  const std::string program = dir_.script(
      "busy", "echo $$\nexec python3 -c '\nimport sys, time\nheld = bytearray(" +
                  std::to_string(kHeldBytes) +
                  ")\nfor i in range(0, len(held), 4096): held[i] = 1\n"
                  "while time.process_time() < 0.2: pass\n"
                  "open(sys.argv[1], \"w\").write(str(int(time.process_time() * 1e6)))\n"
                  "sys.stdout.write(\"x\" * 3000)\n' " +
                  used);
  const struct Row {
    const char* name;
    unsigned timeout;  // 0: no limit, and still every byte counted
  } rows[] = {{"time limit", 30}, {"no limit", 0}};
  for (const Row& row : rows) {
    TOLRAPopenSetTimeout(row.timeout, kGraceSeconds);
    const Ran run = RunProgram(program);
    TOLRAPcloseUsage usage{};
    TOLRAPcloseGetUsage(&usage);
    EXPECT_EQ(Describe(run.status), Describe(W_EXITCODE(0, 0))) << row.name;
    const unsigned long long own_cpu = std::strtoull(zorvtest::ReadFile(used).c_str(), nullptr, 10);
    EXPECT_GE(own_cpu, 200000u) << row.name;
    EXPECT_GE(usage.cpuMicros, own_cpu) << row.name;
    EXPECT_GE(usage.maxResidentBytes, kHeldBytes) << row.name;
    EXPECT_EQ(usage.outputBytes, run.delivered) << row.name;
    EXPECT_EQ(run.delivered, std::to_string(run.group).size() + 1 + 3000) << row.name;
    EXPECT_TRUE(GroupEnded(run.group)) << row.name;
  }
  TOLRAPcloseGetUsage(nullptr);  // ignored
}

// SPDX-License-Identifier: Apache-2.0
// The limits of a collector's run in zorvcache collect and run: deadlines, the
// output cap, crashes, stops by signal, programs that cannot start, intervals
// that cannot be kept, and a run that throws. Real scripts in real process
// groups; each records its process ids so that the test can tell afterwards
// that none of them is left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/launcher.h"
#include "support/report_records.h"
#include "support/temp_dir.h"
#include "support/timing.h"
#include "support/tool_runner.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZORV_LIMITS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORV_LIMITS_ASAN 1
#endif
#endif

namespace {

using zorvtest::Config;
using zorvtest::CountingCollector;
using zorvtest::DecryptedTexts;
using zorvtest::Outcome;
using zorvtest::ParseJson;
using zorvtest::ParseLines;
using zorvtest::ReadFile;
using zorvtest::TempDir;
using zorvtest::Tool;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timed {
  Outcome outcome;
  double seconds = 0;
};

Timed TimedRun(const TempDir& dir, const std::vector<std::string>& args) {
  Timed timed;
  const auto start = Clock::now();
  Tool tool(dir, args);
  EXPECT_TRUE(tool.started());
  timed.outcome = tool.wait();
  timed.seconds = SecondsSince(start);
  return timed;
}

// Runs `jobs` side by side; their results in the same order.
std::vector<Timed> InParallel(const std::vector<std::function<Timed()>>& jobs) {
  std::vector<Timed> results(jobs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = jobs[i](); });
  }
  for (std::thread& thread : threads) thread.join();
  return results;
}

// The records of `collect` (one array) or `run` (one per line).
std::vector<Json::Value> Records(const std::string& command, const std::string& out) {
  if (command != "collect") return ParseLines(out);
  std::vector<Json::Value> records;
  for (const Json::Value& record : ParseJson(out)) records.push_back(record);
  return records;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The state letter and process group of `pid` from /proc; false when it is gone.
bool ProcessState(pid_t pid, char& state, pid_t& group) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(line.substr(name_end + 1));
  pid_t parent = 0;
  return static_cast<bool>(fields >> state >> parent >> group);
}

// Whether `pid` is a live process. An ended process that its new parent (the
// init process) has not reaped yet is no longer running, so a zombie counts
// as gone: kill(pid, 0) alone would still find it.
bool Running(pid_t pid) {
  char state = 0;
  pid_t group = 0;
  if (::kill(pid, 0) != 0) return false;  // ESRCH
  return ProcessState(pid, state, group) && state != 'Z';
}

// The live members of the process group `group`.
std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> members;
  if (::kill(-group, 0) != 0) return members;  // ESRCH: no process at all
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return members;
  while (const dirent* entry = ::readdir(proc.get())) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    char state = 0;
    pid_t its_group = 0;
    if (pid > 0 && ProcessState(pid, state, its_group) && its_group == group && state != 'Z') {
      members.push_back(pid);
    }
  }
  return members;
}

// Whether none of `pids` (the first is the leader of the collector's group)
// nor any other member of that group still runs, a moment after the command
// ended: a SIGKILL just sent takes effect at once, but not in zero time.
// Kills what it finds left.
bool AllGone(const std::vector<pid_t>& pids, std::string& left) {
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    left.clear();
    for (const pid_t pid : pids) {
      if (Running(pid)) left += " " + std::to_string(pid);
    }
    if (!pids.empty()) {
      for (const pid_t pid : GroupMembers(pids.front())) left += " group:" + std::to_string(pid);
    }
    if (left.empty()) return true;
    if (Clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A failure must not leave the processes it found to later tests.
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  ::kill(-pids.front(), SIGKILL);
  return false;
}

std::vector<pid_t> ReadPids(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream lines(ReadFile(path));
  for (long pid; lines >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Waits until `path` lists `count` process ids.
bool AwaitPids(const std::string& path, std::size_t count) {
  const auto give_up = Clock::now() + zorvtest::kPatience;
  while (Clock::now() < give_up) {
    if (ReadPids(path).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The first lines of every misbehaving script: no core file, and the script's
// own id (its process group's, as each collector leads a group) in "pids",
// where its children's go too.
std::string Recorded(const TempDir& dir, const std::string& body) {
  return "ulimit -c 0\np='" + dir.file("pids") + "'\nexport p\necho $$ >> \"$p\"\n" + body;
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { key_ = zorvtest::UseTestKey(); }

  std::string key_;
  TempDir dir_;
};

constexpr char kTimedOut[] = "failed: it ran longer than the limit of 1 s (--timeout)";

// Each row: a collector "bad" beside a collector "good" that prints "good",
// with --timeout 1 --grace 1 --max-output 64 KiB.
TEST_F(LimitsTest, MisbehavingCollectorFailsAloneAndLeavesNoProcess) {
  struct Row {
    const char* name;
    std::string body;  // of bad.sh, after the lines that record its id
    std::vector<std::pair<std::string, std::string>> helpers;  // more scripts: name, body
    std::string named;                // on standard error, after "collector g/bad "
    std::string kept;                 // the bad collector's reported text; empty: dropped
    std::vector<std::string> command;
  };
  const std::string hang = "sleep 1000 &\necho $! >> \"$p\"\nwait\n";
  const std::vector<std::string> collect{"collect"};
  const std::vector<Row> rows = {
      {"leaves a child holding its output", "sleep 1000 &\necho $! >> \"$p\"\necho partial\n",
       {}, kTimedOut, "", collect},
      {"closes its output and keeps running", "exec >&-\n" + hang, {}, kTimedOut, "", collect},
      {"prints more than --max-output", "head -c 200000 /dev/zero | tr '\\0' x\n", {},
       "failed: its output went over the limit of 64 KiB (--max-output)", "", collect},
      {"ignores SIGTERM", "trap '' TERM\n" + hang, {}, kTimedOut, "", collect},
      {"a tree three levels deep", "\"$d/two.sh\" &\nwait\n",
       {{"two.sh", "echo $$ >> \"$p\"\n\"$d/three.sh\" &\nwait\n"},
        {"three.sh", "echo $$ >> \"$p\"\n" + hang}},
       kTimedOut, "", collect},
      {"prints a little, then hangs", "echo partial\n" + hang, {}, kTimedOut, "", collect},
      {"dies by SIGSEGV after one line", "echo partial\nkill -SEGV $$\nsleep 5\n", {},
       "failed: its program died by SIGSEGV", "", collect},
      {"exits with status 3", "echo kept\nexit 3\n", {},
       "exited with status 3; its record is kept", "kept\n", collect},
      {"hangs, in run", "echo partial\n" + hang, {}, kTimedOut, "",
       {"run", "--iterations", "2", "--splay", "0"}},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::function<Timed()>> jobs;
  for (const Row& row : rows) {
    dirs.push_back(std::make_unique<TempDir>());
    const TempDir& dir = *dirs.back();
    for (const auto& [name, body] : row.helpers) dir.script(name, body);
    const std::string bad =
        dir.script("bad.sh", Recorded(dir, "d='" + dir.path() + "'\nexport d\n" + row.body));
    const std::string good = dir.script("good.sh", "echo good");
    const std::string config = dir.write("g", Config("g", 3600, "bad:" + bad + " good:" + good));
    std::vector<std::string> args = row.command;
    for (const std::string& arg : {std::string("--key-file"), key_, std::string("--config"),
                                   config, std::string("--timeout"), std::string("1"),
                                   std::string("--grace"), std::string("1"),
                                   std::string("--max-output"), std::string("65536")}) {
      args.push_back(arg);
    }
    jobs.push_back([&dir, args] { return TimedRun(dir, args); });
  }
  const std::vector<Timed> results = InParallel(jobs);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Outcome& outcome = results[i].outcome;
    // --timeout, then --grace.
    EXPECT_LT(results[i].seconds, 1 + 1 + zorvtest::kTimingSlackSeconds) << row.name;
    EXPECT_EQ(outcome.status, row.kept.empty() ? 1 : 0) << row.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find("collector g/bad " + row.named), std::string::npos)
        << row.name << ": " << outcome.err;
    const std::vector<Json::Value> records = Records(row.command.front(), outcome.out);
    std::vector<std::string> texts;
    for (const Json::Value& record : records) {
      texts.push_back(record["module_name"].asString() + ": " +
                      zorvtest::Decrypt(record["data"][0].asString()));
    }
    std::vector<std::string> expected{"good: good\n"};
    if (!row.kept.empty()) expected.push_back("bad: " + row.kept);
    std::sort(texts.begin(), texts.end());  // run reports in the order the runs end
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected) << row.name;
    const std::vector<pid_t> pids = ReadPids(dirs[i]->file("pids"));
    EXPECT_FALSE(pids.empty()) << row.name;
    std::string left;
    EXPECT_TRUE(AllGone(pids, left)) << row.name << ": still running:" << left;
  }
}

// The first run prints what the second prints, then hangs: only a cleared
// hash gets the second run's unchanged output reported.
TEST_F(LimitsTest, NextGoodRunAfterACutRunIsReportedInFull) {
  const std::string count = dir_.file("count");
  const std::string collector = dir_.script(
      "flaky.sh", "n=$(cat '" + count + "' 2>/dev/null || echo 0)\nn=$((n + 1))\necho $n > '" +
                      count + "'\necho same\n[ $n = 1 ] && exec sleep 1000\nexit 0\n");
  const std::string config = dir_.write("g", Config("g", 1, "flaky:" + collector));
  const Outcome outcome = zorvtest::RunTool(
      dir_, {"run", "--key-file", key_, "--config", config, "--iterations", "2", "--splay", "0",
             "--timeout", "1", "--grace", "1"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_NE(outcome.err.find(std::string("collector g/flaky ") + kTimedOut), std::string::npos)
      << outcome.err;
  EXPECT_EQ(ReadFile(count), "2\n");
  EXPECT_EQ(DecryptedTexts(ParseLines(outcome.out)), std::vector<std::string>{"same\n"});
}

TEST_F(LimitsTest, TimeoutZeroWaitsForASlowProgramAsTheDefaultDoes) {
  struct Row {
    const char* name;
    std::vector<std::string> limit;
    bool cut;
  } const rows[] = {
      {"--timeout 0", {"--timeout", "0"}, false},
      {"default", {}, false},
      {"--timeout 1", {"--timeout", "1", "--grace", "1"}, true},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::function<Timed()>> jobs;
  for (const Row& row : rows) {
    dirs.push_back(std::make_unique<TempDir>());
    const TempDir& dir = *dirs.back();
    const std::string config =
        dir.write("g", Config("g", 3600, "slow:" + dir.script("slow.sh", "sleep 2\necho late")));
    std::vector<std::string> args{"collect", "--key-file", key_, "--config", config};
    args.insert(args.end(), row.limit.begin(), row.limit.end());
    jobs.push_back([&dir, args] { return TimedRun(dir, args); });
  }
  const std::vector<Timed> results = InParallel(jobs);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Outcome& outcome = results[i].outcome;
    EXPECT_EQ(outcome.status, rows[i].cut ? 1 : 0) << rows[i].name << ": " << outcome.err;
    EXPECT_EQ(DecryptedTexts(Records("collect", outcome.out)),
              rows[i].cut ? std::vector<std::string>{} : std::vector<std::string>{"late\n"})
        << rows[i].name;
    EXPECT_EQ(outcome.err.find("--timeout") != std::string::npos, rows[i].cut)
        << rows[i].name << ": " << outcome.err;
    if (!rows[i].cut) {
      EXPECT_GE(results[i].seconds, 2.0) << rows[i].name;
    }
  }
}

// The processes left as children of this process (a child subreaper: every
// orphan of the tool's collectors comes back here) a moment after the tool
// ended; the ended ones are reaped, the live ones named and killed.
std::string LeftChildren() {
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!zorvtest::HasChildren()) return "";
    if (Clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string left;
  std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  for (long pid; children >> pid;) {
    left += " " + std::to_string(pid);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  return left.empty() ? " (unnamed)" : left;
}

// A stop reaches every collector's run, whatever the limits: with
// --timeout 0 --max-output 0 too, the run's process group gets SIGTERM and,
// after the grace period, SIGKILL.
TEST_F(LimitsTest, StopSignalEndsRunWithinTheGraceWhileACollectorHangs) {
  // Where the subreaper is refused (qemu-user), the recorded processes and
  // the collector's group are still looked at.
  const bool subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  const std::string stuck = "trap '' TERM INT\nsleep 1000 &\necho $! >> \"$p\"\nwait\n";
  const std::string sleeping = "sleep 1000 &\necho $! >> \"$p\"\nwait\n";
  const std::vector<std::string> unlimited{"--timeout", "0", "--max-output", "0"};
  const struct Row {
    const char* name;
    const char* command;
    int signal;
    std::string body;  // after the lines that record its id
    std::vector<std::string> limits;
    int status;  // documented: run 0, collect 1 (its report is not whole)
  } rows[] = {
      {"ignores SIGTERM, default limits", "run", SIGTERM, stuck, {}, 0},
      {"ignores SIGINT, default limits", "run", SIGINT, stuck, {}, 0},
      {"sleeps, no limits", "run", SIGTERM, sleeping, unlimited, 0},
      {"sleeps, no limits, SIGINT", "run", SIGINT, sleeping, unlimited, 0},
      {"ignores SIGTERM, no limits", "run", SIGTERM, stuck, unlimited, 0},
      {"sleeps, no limits, in collect", "collect", SIGTERM, sleeping, unlimited, 1},
      {"ignores SIGTERM, no limits, in collect", "collect", SIGTERM, stuck, unlimited, 1},
      {"ignores SIGTERM, default limits, in collect", "collect", SIGTERM, stuck, {}, 1},
  };
  // What collect says of the run it cut: a stop, never a limit it did not reach.
  const std::string stopped_line =
      "zorvcache: collector g/stuck failed: its run was stopped by a signal to zorvcache, so its "
      "record is dropped\n";
  for (const Row& row : rows) {
    const TempDir dir;
    const std::string collector = dir.script("stuck.sh", Recorded(dir, row.body));
    const std::string config = dir.write("g", Config("g", 3600, "stuck:" + collector));
    std::vector<std::string> args{row.command, "--key-file", key_, "--config", config,
                                  "--grace",   "1"};
    if (std::string(row.command) == "run") args.insert(args.end(), {"--splay", "0"});
    args.insert(args.end(), row.limits.begin(), row.limits.end());
    Tool tool(dir, args);
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(AwaitPids(dir.file("pids"), 2)) << row.name;
    const auto start = Clock::now();
    tool.signal(row.signal);
    const Outcome outcome = tool.wait();
    // --grace.
    EXPECT_LT(SecondsSince(start), 1 + zorvtest::kTimingSlackSeconds) << row.name;
    EXPECT_EQ(outcome.status, row.status) << row.name << ": " << outcome.err;
    if (std::string(row.command) == "run") {
      EXPECT_EQ(outcome.out, "") << row.name;
    } else {
      EXPECT_NE(outcome.err.find(stopped_line), std::string::npos)
          << row.name << ": " << outcome.err;
      EXPECT_EQ(outcome.err.find("--timeout"), std::string::npos)
          << row.name << ": " << outcome.err;
    }
    std::string left;
    EXPECT_TRUE(AllGone(ReadPids(dir.file("pids")), left)) << row.name << ": still running:" << left;
    if (subreaper) {
      EXPECT_EQ(LeftChildren(), "") << row.name << ": left behind";
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// --for and --iterations bound run while a collector hangs, whatever
// --timeout says: at the bound the runs still out are stopped as a SIGTERM
// stops them (TERM, --grace, KILL), said in one line each, and run ends.
TEST_F(LimitsTest, ForAndIterationsBoundTheLoopWhileACollectorHangs) {
  const std::string stuck = "trap '' TERM INT\nsleep 1000 &\necho $! >> \"$p\"\nwait\n";
  const struct Row {
    const char* name;
    std::vector<std::string> args;
    double promised;  // seconds from the start: the bound and --grace
    const char* bound;
  } rows[] = {
      {"--for, long timeout", {"--for", "2", "--timeout", "40"}, 2 + 1, "--for"},
      {"--for, no timeout", {"--for", "2", "--timeout", "0"}, 2 + 1, "--for"},
      // The quick collector's third run is due two seconds after the start.
      {"--iterations, no timeout", {"--iterations", "3", "--timeout", "0"}, 2 + 1, "--iterations"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TempDir dir;
    const std::string hung = dir.script("hung.sh", Recorded(dir, stuck));
    const std::string quick = dir.script("quick.sh", "echo quick");
    const std::string config = dir.write("g", Config("g", 1, "hung:" + hung + " quick:" + quick));
    std::vector<std::string> args{"run",     "--key-file", key_,      "--config", config,
                                  "--grace", "1",          "--splay", "0"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const auto start = Clock::now();
    Tool tool(dir, args);
    ASSERT_TRUE(tool.started());
    const Outcome outcome = tool.wait();
    EXPECT_LT(SecondsSince(start), row.promised + zorvtest::kTimingSlackSeconds);
    // A run stopped at the bound is no failure of its collector.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find(std::string("zorvcache: collector g/hung failed: its run was "
                                           "stopped at the end of the loop (") +
                               row.bound + "), so its record is dropped\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("--timeout"), std::string::npos) << outcome.err;
    EXPECT_FALSE(Records("run", outcome.out).empty());
    std::string left;
    EXPECT_TRUE(AllGone(ReadPids(dir.file("pids")), left)) << "still running:" << left;
  }
}

// However it was left (here without a cgroup: the agent's fallback), a
// process outlives no run; the run that ended normally keeps its record.
TEST_F(LimitsTest, ProcessLeftRunningByAFinishedCollectorIsEndedAndItsRecordKept) {
  const std::string collector =
      dir_.script("starter.sh", "sleep 30 >/dev/null 2>&1 &\necho $!\n");
  const std::string config = dir_.write("g", Config("g", 3600, "starter:" + collector));
  const Outcome outcome = zorvtest::RunTool(
      dir_, {"collect", "--key-file", key_, "--config", config, "--timeout", "1", "--grace", "1"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const std::vector<std::string> texts = DecryptedTexts(Records("collect", outcome.out));
  ASSERT_EQ(texts.size(), 1u);
  const pid_t background = static_cast<pid_t>(std::atol(texts[0].c_str()));
  ASSERT_GT(background, 0) << texts[0];
  EXPECT_FALSE(Running(background));
  EXPECT_NE(outcome.err.find("collector g/starter left 1 process running after its program "
                             "ended; it was ended"),
            std::string::npos)
      << outcome.err;
  ::kill(background, SIGKILL);
}

TEST_F(LimitsTest, ProgramThatCannotStartIsReportedAtOnce) {
  const std::string not_executable = dir_.write("plain", "#!/bin/sh\necho no\n", 0644);
  ASSERT_EQ(::mkdir(dir_.file("folder").c_str(), 0755), 0);
  const std::string good = dir_.script("good.sh", "echo good");
  // Found by the checks before the start (the first three), and by the start
  // itself: only exec knows what it makes of a file.
  const std::string no_line = dir_.write("no-line", "echo no\n", 0755);
  const std::string empty = dir_.write("empty", "", 0755);
  const std::string lost = dir_.write("lost", "#!/nonexistent/sh\necho no\n", 0755);
  const std::string not_a_format = "cannot be started: Exec format error (a script needs a #! line";
  struct Row {
    std::string program;
    std::string why;
  } const rows[] = {
      {dir_.file("missing"), "does not exist"},
      {dir_.file("folder"), "is not a regular file"},
      {not_executable, "is not executable"},
      {no_line, not_a_format},
      {empty, not_a_format},
      {lost, "cannot be started: No such file or directory (it, or the interpreter its #! line "
             "names, is missing)"},
  };
  for (const Row& row : rows) {
    // The library would sleep this interval after a failed start; a run that
    // waits it cannot pass for one that did not.
    const std::string config =
        dir_.write("g", Config("g", 10, "bad:" + row.program + " good:" + good));
    for (const std::string command : {"collect", "run"}) {
      std::vector<std::string> args{command, "--key-file", key_, "--config", config};
      if (command == "run") args.insert(args.end(), {"--iterations", "2", "--splay", "0"});
      const Timed timed = TimedRun(dir_, args);
      const std::string what = command + " of " + row.program;
      // At once, not after the interval of 3600 s.
      EXPECT_LT(timed.seconds, zorvtest::kTimingSlackSeconds) << what;
      EXPECT_EQ(timed.outcome.status, 1) << what << ": " << timed.outcome.err;
      EXPECT_NE(timed.outcome.err.find("collector g/bad failed: its program " + row.program +
                                       " " + row.why),
                std::string::npos)
          << what << ": " << timed.outcome.err;
      EXPECT_EQ(DecryptedTexts(Records(command, timed.outcome.out)),
                std::vector<std::string>{"good\n"})
          << what;
    }
  }
}

// A broken container may have a FIFO (or a file) where /dev/null should be:
// a start opening it would wait for a writer for ever, where neither the
// time limit nor a stop reaches it. Every start fails at once and names the
// cause, and the agent ends. In a mount namespace of the test's own.
TEST_F(LimitsTest, NoNullDeviceFailsEachStartAtOnce) {
  if (zorvtest::OutputOf("unshare -m true 2>&1; echo \"status $?\"") != "status 0\n") {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  const std::string good = dir_.script("good.sh", "echo good");
  const std::string config = dir_.write("g", Config("g", 10, "good:" + good));
  const struct Row {
    const char* name;
    const char* make;  // what is put at /dev/null
  } rows[] = {{"a FIFO", "mkfifo"}, {"a file", "touch"}};
  for (const Row& row : rows) {
    for (const std::string command : {"collect", "run --iterations 1 --splay 0"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + command);
      const std::string fake = dir_.file("fake-null");
      ::unlink(fake.c_str());
      const std::string err = zorvtest::OutputOf(
          "unshare -m sh -c '" + std::string(row.make) + " " + fake + " && mount --bind " + fake +
          " /dev/null && exec timeout -s KILL 60 \"$0\" \"$@\"' " + ZORVCACHE_BINARY + " " +
          command + " --cgroup none --key-file " + key_ + " --config " + config +
          " 2>&1 >/dev/null; echo \"status $?\"");
      EXPECT_NE(err.find("collector g/good failed: its program " + good +
                         " cannot be started: No such device (/dev/null is not the null "
                         "device)"),
                std::string::npos)
          << err;
      EXPECT_NE(err.find("status 1\n"), std::string::npos) << err;
    }
  }
}

// A collector that cannot start costs no other collector a run, with one
// worker too: it fails at once and is tried again at its next due time.
TEST_F(LimitsTest, ProgramThatCannotStartKeepsEveryOtherCollectorOnTime) {
  constexpr double kForSeconds = 4.5;
  const std::string config_dir = dir_.file("config");
  ASSERT_EQ(::mkdir(config_dir.c_str(), 0755), 0);
  dir_.write("config/slow",
             Config("slow", 3600, "never:" + dir_.write("no-line", "echo no\n", 0755)));
  dir_.write("config/fast", Config("fast", 1, "empty:" + dir_.write("empty", "", 0755) + " " +
                                                  CountingCollector(dir_, "good")));
  const Timed timed =
      TimedRun(dir_, {"run", "--key-file", key_, "--config", config_dir, "--jobs", "1",
                      "--splay", "0", "--for", std::to_string(kForSeconds)});
  const std::string& err = timed.outcome.err;
  EXPECT_LT(timed.seconds, kForSeconds + 2.0) << err;
  EXPECT_EQ(timed.outcome.status, 1) << err;
  EXPECT_EQ(Occurrences(err, "collector slow/never failed: its program"), 1u) << err;
  // Due every second (at 0, 1, 2, 3 and 4 s): at least every other second.
  EXPECT_GE(Occurrences(err, "collector fast/empty failed: its program"), 3u) << err;
  const std::vector<std::string> texts = DecryptedTexts(ParseLines(timed.outcome.out));
  EXPECT_GE(texts.size(), 3u) << err;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], "good " + std::to_string(i + 1) + "\n");
  }
}

TEST_F(LimitsTest, IntervalThatCannotBeKeptNeverMakesRunsBackToBack) {
  struct Row {
    const char* interval;
    std::vector<std::string> bound;
    std::vector<std::string> texts;
    double at_least;  // seconds
  } const rows[] = {
      // Once a second: at the start and at the next two whole seconds, so
      // more than one second in all (runs back to back take milliseconds).
      {"0", {"--iterations", "3"}, {"x 1\n", "x 2\n", "x 3\n"}, 1.0},
      {"abc", {"--iterations", "3"}, {"x 1\n", "x 2\n", "x 3\n"}, 1.0},
      // Due again past the end of the clock: once, and not again within --for.
      {"-1", {"--iterations", "3", "--for", "2.5"}, {"x 1\n"}, 2.4},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::function<Timed()>> jobs;
  for (const Row& row : rows) {
    dirs.push_back(std::make_unique<TempDir>());
    const TempDir& dir = *dirs.back();
    const std::string config =
        dir.write("g", std::string("interval=") + row.interval + "\nname=g\npath=\"" +
                           CountingCollector(dir, "x") + "\"\n");
    std::vector<std::string> args{"run", "--key-file", key_, "--config", config, "--splay", "0"};
    args.insert(args.end(), row.bound.begin(), row.bound.end());
    jobs.push_back([&dir, args] { return TimedRun(dir, args); });
  }
  const std::vector<Timed> results = InParallel(jobs);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Outcome& outcome = results[i].outcome;
    EXPECT_EQ(outcome.status, 0) << rows[i].interval << ": " << outcome.err;
    EXPECT_EQ(DecryptedTexts(ParseLines(outcome.out)), rows[i].texts) << rows[i].interval;
    EXPECT_GE(results[i].seconds, rows[i].at_least) << rows[i].interval;
    EXPECT_EQ(Occurrences(outcome.err, "collector g/x has no usable interval"), 1u)
        << rows[i].interval << ": " << outcome.err;
  }
}

TEST_F(LimitsTest, IntervalOptionAcceptsAtMostTenYears) {
  const std::string config = dir_.write("g", Config("g", 3600, CountingCollector(dir_, "x")));
  const std::string ten_years = std::to_string(10ULL * 36525 * 24 * 3600 / 100);
  const std::string one_more = std::to_string(10ULL * 36525 * 24 * 3600 / 100 + 1);
  const Outcome longest = zorvtest::RunTool(
      dir_, {"run", "--key-file", key_, "--config", config, "--interval", ten_years, "--for", "0.2", "--splay", "0"});
  EXPECT_EQ(longest.status, 0) << longest.err;
  EXPECT_EQ(DecryptedTexts(ParseLines(longest.out)), std::vector<std::string>{"x 1\n"});
  const Outcome over = zorvtest::RunTool(
      dir_, {"run", "--key-file", key_, "--config", config, "--interval", one_more, "--for", "0.2", "--splay", "0"});
  EXPECT_EQ(over.status, 2) << over.err;
  EXPECT_NE(over.err.find("--interval"), std::string::npos) << over.err;
  EXPECT_EQ(over.out, "");
}

// A run that throws (here: out of memory under an address-space limit, while
// the output of a 100 MiB collector is made a JSON value) is a failed run of
// that collector alone. Where exactly memory runs out depends on the build,
// so the limit is raised in steps until the run itself throws.
TEST_F(LimitsTest, RunThatThrowsCostsNoOtherCollectorItsRecord) {
#ifdef ZORV_LIMITS_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
#endif
  const std::string big = dir_.script("big.sh", "head -c 104857600 /dev/zero | tr '\\0' x\n");
  const std::string small = dir_.script("small.sh", "echo small");
  const std::string config = dir_.write("g", Config("g", 3600, "big:" + big + " small:" + small));
  std::string command = "exec";
  for (const std::string& word :
       zorvtest::CommandLine(ZORVCACHE_BINARY, {"collect", "--key-file", key_, "--config", config,
                                                "--max-output", "0", "--timeout", "0", "--jobs",
                                                "1"})) {
    command += " '" + word + "'";
  }
  command += " >'" + dir_.file("out") + "' 2>'" + dir_.file("err") + "'";
  std::string err;
  int status = -1;
  for (unsigned kib = 150000; kib <= 600000; kib += 10000) {
    const std::string shell = "ulimit -v " + std::to_string(kib) + "; " + command;
    status = std::system(shell.c_str());
    err = ReadFile(dir_.file("err"));
    // Below the window the library fails to read or encrypt the output and
    // says so; past it the run succeeds.
    if (err.find("collector g/big failed: its run threw") != std::string::npos) break;
    if (err.find("collector g/big failed") == std::string::npos) {
      FAIL() << "no limit up to " << kib << " KiB made the run throw: " << err;
    }
  }
  ASSERT_NE(err.find("collector g/big failed: its run threw"), std::string::npos) << err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << err;
  const std::vector<Json::Value> records = Records("collect", ReadFile(dir_.file("out")));
  std::vector<std::string> names;
  for (const Json::Value& record : records) names.push_back(record["module_name"].asString());
  EXPECT_EQ(names, std::vector<std::string>{"small"});
  EXPECT_EQ(DecryptedTexts(records), std::vector<std::string>{"small\n"});
}

// Under an address-space limit too small for a 64 MiB collector's record to
// be written as well, the output stays valid: the big record is left out and
// named, the small one is whole, and the status is 1. The limit is raised in
// steps until both records fit; every step must hold to that.
// decrypt takes the memory of each plaintext as it comes to its record: under
// an address-space limit that lets the input in but not a 32 MiB plaintext
// beside it, the big record is named and left out, the small one after it is
// decrypted whole, and the output is a valid report. Below that nothing is
// printed; above it both records are. The limit is raised in steps, smaller
// than the plaintext, until both fit.
TEST_F(LimitsTest, DecryptLeavesOutARecordWhosePlaintextFindsNoMemory) {
#ifdef ZORV_LIMITS_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
#endif
  const std::string big_text(32u << 20, 'x');
  Json::Value report(Json::arrayValue);
  report.append(zorvtest::EncryptedRecord("g", "big", big_text));
  report.append(zorvtest::EncryptedRecord("g", "small", "small\n"));
  const std::string input = dir_.write("report.json", report.toStyledString());
  std::string shell = "exec";
  for (const std::string& word :
       zorvtest::CommandLine(ZORVCACHE_BINARY, {"decrypt", "--key-file", key_, input})) {
    shell += " '" + word + "'";
  }
  shell += " >'" + dir_.file("out") + "' 2>'" + dir_.file("err") + "'";
  bool left_out = false;
  bool both = false;
  for (unsigned kib = 100000; kib <= 1000000 && !both; kib += 20000) {
    SCOPED_TRACE(kib);
    const int status = std::system(("ulimit -v " + std::to_string(kib) + "; " + shell).c_str());
    const std::string out = ReadFile(dir_.file("out"));
    const std::string err = ReadFile(dir_.file("err"));
    ASSERT_TRUE(WIFEXITED(status)) << status << ": " << err;
    if (out.empty()) {
      EXPECT_NE(WEXITSTATUS(status), 0) << err;
      continue;
    }
    const Json::Value printed = ParseJson(out);
    ASSERT_TRUE(printed.isArray()) << err;
    both = printed.size() == 2;
    if (!both) {
      left_out = true;
      ASSERT_EQ(printed.size(), 1u) << err;
      EXPECT_EQ(printed[0]["module_name"].asString(), "small");
      EXPECT_EQ(err.find("zorvcache: record 0 (g/big) cannot be written: "), 0u) << err;
      EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    } else {
      EXPECT_EQ(printed[0]["decrypted"][0].asString(), big_text);
      EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    }
    EXPECT_EQ(printed[printed.size() - 1]["decrypted"][0].asString(), "small\n");
  }
  EXPECT_TRUE(left_out) << "no limit let the input in but not the big plaintext";
  EXPECT_TRUE(both) << "no limit up to 1,000,000 KiB let both records through";
}

// Where the address space allows fewer worker threads than --jobs asks for,
// run names what could not be made and a --jobs that works, and that one
// does work under the same limit.
TEST_F(LimitsTest, JobsBeyondTheThreadsTheSystemAllowsNamesABoundThatWorks) {
#ifdef ZORV_LIMITS_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
#endif
  const std::string good = dir_.script("good.sh", "echo good");
  const std::string config = dir_.write("g", Config("g", 3600, "good:" + good));
  // About 8 MiB of stack a thread: 1024 threads need 8 GiB, far above the limit.
  constexpr unsigned kLimitKib = 400000;
  auto run_with_jobs = [&](const std::string& jobs, int& status) {
    std::string shell = "ulimit -v " + std::to_string(kLimitKib) + "; exec";
    for (const std::string& word : zorvtest::CommandLine(
             ZORVCACHE_BINARY, {"run", "--key-file", key_, "--config", config, "--jobs", jobs,
                                "--iterations", "1", "--splay", "0"})) {
      shell += " '" + word + "'";
    }
    shell += " >'" + dir_.file("out") + "' 2>'" + dir_.file("err") + "'";
    status = std::system(shell.c_str());
    return ReadFile(dir_.file("err"));
  };
  int status = -1;
  const std::string err = run_with_jobs("1024", status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  const std::string start = "zorvcache: cannot start worker thread ";
  ASSERT_EQ(err.find(start), 0u) << err;
  EXPECT_NE(err.find(" of 1024 (--jobs): Resource temporarily unavailable (the process limit, "
                     "ulimit -u, or the address space, ulimit -v, allows no more threads); "),
            std::string::npos)
      << err;
  const std::string works = " could be: --jobs ";
  const std::size_t at = err.find(works);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string jobs =
      err.substr(at + works.size(), err.find(' ', at + works.size()) - (at + works.size()));
  EXPECT_EQ(err.substr(at + works.size() + jobs.size()), " or fewer works here\n");
  ASSERT_GT(std::atoi(jobs.c_str()), 0) << err;
  ASSERT_LT(std::atoi(jobs.c_str()), 1024) << err;
  const std::string again = run_with_jobs(jobs, status);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << again;
  EXPECT_EQ(DecryptedTexts(Records("run", ReadFile(dir_.file("out")))),
            std::vector<std::string>{"good\n"});
}

TEST_F(LimitsTest, RecordThatCannotBeWrittenLeavesTheOutputValid) {
#ifdef ZORV_LIMITS_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
#endif
  constexpr std::size_t kBigBytes = 64u << 20;
  const std::string big = dir_.script(
      "big.sh", "head -c " + std::to_string(kBigBytes) + " /dev/zero | tr '\\0' x\n");
  const std::string small = dir_.script("small.sh", "echo small");
  const std::string config = dir_.write("g", Config("g", 3600, "big:" + big + " small:" + small));
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"collect"},
        std::vector<std::string>{"run", "--iterations", "2", "--splay", "0"}}) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> args = command;
    args.insert(args.end(), {"--key-file", key_, "--config", config, "--jobs", "1"});
    std::string shell = "exec";
    for (const std::string& word : zorvtest::CommandLine(ZORVCACHE_BINARY, args)) {
      shell += " '" + word + "'";
    }
    shell += " >'" + dir_.file("out") + "' 2>'" + dir_.file("err") + "'";
    bool both = false;
    for (unsigned kib = 250000; kib <= 1000000 && !both; kib += 25000) {
      SCOPED_TRACE(kib);
      const int status = std::system(("ulimit -v " + std::to_string(kib) + "; " + shell).c_str());
      const std::string err = ReadFile(dir_.file("err"));
      // Below the window the library cannot even read the output: the run
      // throws, and that is named the same way.
      // collect reports in load order; run writes each record as its run
      // ends, and a spare worker may run the small collector while the big
      // one is still being read.
      const std::vector<Json::Value> records = Records(command.front(), ReadFile(dir_.file("out")));
      std::vector<std::string> names;
      std::map<std::string, std::string> texts;
      for (const Json::Value& record : records) {
        names.push_back(record["module_name"].asString());
        texts[names.back()] = zorvtest::Decrypt(record["data"][0].asString());
      }
      if (command.front() == "run") std::sort(names.begin(), names.end());
      both = names == std::vector<std::string>{"big", "small"};
      if (!both) {
        ASSERT_EQ(names, std::vector<std::string>{"small"}) << err;
        EXPECT_NE(err.find("g/big"), std::string::npos) << err;
      }
      ASSERT_TRUE(WIFEXITED(status)) << status << ": " << err;
      EXPECT_EQ(WEXITSTATUS(status), both ? 0 : 1) << err;
      EXPECT_EQ(texts["small"], "small\n");
      if (both) {
        EXPECT_EQ(texts["big"].size(), kBigBytes);
      }
    }
    EXPECT_TRUE(both) << "no limit up to 1,000,000 KiB let both records through";
  }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The command's loop over real collector programs on real threads: --jobs,
// slow and fast collectors side by side, stops during parallel runs, a
// directory of configurations, reloads on SIGHUP and a wall clock that steps.
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/timing.h"
#include "support/tool_runner.h"

namespace {

using zorvtest::Config;
using zorvtest::CountingCollector;
using zorvtest::DecryptedTexts;
using zorvtest::ModuleNames;
using zorvtest::Outcome;
using zorvtest::ParseJson;
using zorvtest::ParseLines;
using zorvtest::ReadFile;
using zorvtest::RunTool;
using zorvtest::ScopedEnvironment;
using zorvtest::TempDir;
using zorvtest::Tool;

using Clock = std::chrono::steady_clock;

// Whether process `pid` still runs (a zombie no longer does).
bool Running(const std::string& pid) {
  const std::string stat = ReadFile("/proc/" + pid + "/stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The processes listed in `pids_file` (one id a line) that still run.
std::vector<std::string> StillRunning(const std::string& pids_file) {
  std::vector<std::string> running;
  for (const std::string& pid : Lines(ReadFile(pids_file))) {
    if (Running(pid)) running.push_back(pid);
  }
  return running;
}

// Records of a running loop's output so far: its complete lines.
std::vector<Json::Value> RecordsSoFar(const std::string& out_path) {
  const std::string text = ReadFile(out_path);
  return ParseLines(text.substr(0, text.rfind('\n') + 1));
}

std::vector<std::string> Names(const std::vector<Json::Value>& records) {
  Json::Value array(Json::arrayValue);
  for (const Json::Value& record : records) array.append(record);
  return ModuleNames(array);
}

std::size_t CountOf(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// Waits until `done` holds; false after `patience`.
template <typename Condition>
bool WaitFor(Condition done, std::chrono::milliseconds patience) {
  const auto give_up = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ZorvcacheLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { key_ = zorvtest::UseTestKey(); }

  // A collector that notes its process id in the pids file, sleeps `seconds`
  // while the file paced() exists and prints its name, then the descriptors
  // it was started with (those of `ls` itself but for the one it reads the
  // list from: 0, 1, 2 and 3).
  std::string SleepyCollector(const std::string& name, const std::string& seconds) {
    return name + ":" +
           dir_.script(name + ".sh", "echo $$ >> '" + pids() + "'\n[ -e '" + paced() +
                                         "' ] && sleep " + seconds + "\necho " + name +
                                         "\nexec ls /proc/self/fd");
  }
  // A collector that ignores SIGTERM and never ends on its own; it and its
  // child note their process ids in the pids file.
  std::string HungCollector(const std::string& name) {
    return name + ":" + dir_.script(name + ".sh", "trap '' TERM\necho $$ >> '" + pids() +
                                                      "'\nsleep 1000 &\necho $! >> '" + pids() +
                                                      "'\nwait $!");
  }
  // A collector printing a constant text, noting each run in NAME.runs.
  std::string QuietCollector(const std::string& name) {
    return name + ":" + dir_.script(name + ".sh", "echo run >> '" + runs(name) + "'\necho " +
                                                      name + " constant");
  }
  std::string pids() const { return dir_.file("pids"); }
  std::string paced() const { return dir_.file("paced"); }
  std::string runs(const std::string& name) const { return dir_.file(name + ".runs"); }

  std::string key_;
  TempDir dir_;
};

TEST_F(ZorvcacheLoopTest, EveryCollectorReportedOnceWithItsOwnOutputAtAnyJobs) {
  std::vector<std::string> names;
  std::string paths;
  for (int i = 0; i < 20; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "c%02d", i);
    names.push_back(name);
    const std::string seconds = "0." + std::to_string((i * 7) % 4);  // 0 to 0.3 s
    paths += (i == 0 ? "" : " ") + SleepyCollector(name, seconds);
  }
  const std::string config = dir_.write("group", Config("g", 60, paths));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool in_load_order;
  };
  std::vector<Case> cases;
  for (const char* jobs : {"1", "4", "16"}) {
    cases.push_back({"collect", {"collect", "--jobs", jobs}, true});
    cases.push_back({"run", {"run", "--jobs", jobs, "--iterations", "20", "--splay", "0"}, false});
  }
  for (const Case& c : cases) {
    const std::string label = std::string(c.name) + " --jobs " + c.args[2];
    std::remove(pids().c_str());
    // Runs of unequal lengths overlap and end out of order on several
    // workers; one worker runs them one after the other, with no need to wait.
    if (c.args[2] == "1") {
      std::remove(paced().c_str());
    } else {
      dir_.write("paced", "");
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--key-file", key_, "--config", config});
    const Outcome outcome = RunTool(dir_, args);
    ASSERT_EQ(outcome.status, 0) << label << ": " << outcome.err;
    std::vector<Json::Value> records;
    if (c.in_load_order) {
      for (const Json::Value& record : ParseJson(outcome.out)) records.push_back(record);
    } else {
      records = ParseLines(outcome.out);
    }
    const std::vector<std::string> in_order = Names(records);
    std::vector<std::string> reported = in_order;
    if (!c.in_load_order) std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, names) << label;
    const std::vector<std::string> texts = DecryptedTexts(records);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(texts[i], in_order[i] + "\n0\n1\n2\n3\n")
          << label << ": a collector started with a descriptor not its own, or printed another's "
          << "output";
    }
    EXPECT_EQ(Lines(ReadFile(pids())).size(), names.size()) << label;
    EXPECT_EQ(StillRunning(pids()), std::vector<std::string>{}) << label;
  }
}

TEST_F(ZorvcacheLoopTest, SlowCollectorDoesNotHoldBackAFastOne) {
  // The slow collector runs until the fast one, due a second after each of
  // its runs ends, has run three times, or for at most 20 s.
  const std::string fast = CountingCollector(dir_, "fast");
  const std::string slow = dir_.script(
      "slow.sh", "i=0\nwhile [ \"$(cat '" + dir_.file("fast.count") +
                     "' 2>/dev/null)\" != 3 ]; do\n  i=$((i + 1))\n"
                     "  [ $i -le 400 ] || { echo held back; exit 0; }\n  sleep 0.05\ndone\necho slow");
  const std::string config = dir_.write("group", Config("g", 1, "slow:" + slow + " " + fast));
  const Outcome outcome = RunTool(dir_, {"run", "--key-file", key_, "--config", config, "--jobs",
                                         "2", "--splay", "0", "--iterations", "4"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::vector<Json::Value> records = ParseLines(outcome.out);
  const std::vector<std::string> names = Names(records);
  EXPECT_GE(CountOf(names, "fast"), 3u) << outcome.out;
  EXPECT_EQ(CountOf(names, "slow"), 1u) << outcome.out;
  const std::vector<std::string> texts = DecryptedTexts(records);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "slow\n"), texts.end())
      << "the fast collector was held back while the slow one ran";
}

TEST_F(ZorvcacheLoopTest, IntervalOfOneRunsEverySecond) {
  const std::string config = dir_.write("group", Config("g", 1, CountingCollector(dir_, "tick")));
  const Outcome outcome = RunTool(
      dir_, {"run", "--key-file", key_, "--config", config, "--splay", "0", "--for", "6.5"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Runs at the start and at each of the next 6 or 7 whole seconds: 7 or 8.
  // One fewer is allowed for a start late on a loaded machine; a collector
  // that waited past the next whole second would run 4 times.
  const std::size_t runs = ParseLines(outcome.out).size();
  EXPECT_GE(runs, 6u) << outcome.out;
  EXPECT_LE(runs, 8u) << outcome.out;
}

// An output or metrics file that cannot be used ends collect and run at once
// with status 6 and one line: a FIFO is never waited on, a link never
// followed nor replaced.
TEST_F(ZorvcacheLoopTest, OutputsThatCannotBeUsedEndTheCommandAtOnceWithOneLine) {
  const std::string config = dir_.write("group", Config("g", 1, QuietCollector("quiet")));
  const std::string target = dir_.write("target", "kept\n", 0600);
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string missing = dir_.file("missing/metrics.prom");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  } rows[] = {
      {"collect to a FIFO without a reader",
       {"collect", "--output", fifo},
       "cannot open output " + fifo + ": it is a FIFO, not a regular file"},
      {"run to a FIFO without a reader",
       {"run", "--output", fifo},
       "cannot open output " + fifo + ": it is a FIFO, not a regular file"},
      {"run to a symbolic link",
       {"run", "--output", link},
       "cannot open output " + link + ": it is a symbolic link (name the file itself)"},
      {"a metrics file that is a symbolic link",
       {"run", "--metrics-file", link},
       "the metrics file " + link +
           " is a symbolic link: name the file itself (it is replaced whole, never written "
           "through a link)"},
      {"a metrics file in a missing directory",
       {"run", "--metrics-file", missing},
       "the metrics file " + missing + " cannot be written: a temporary file cannot be made in " +
           dir_.file("missing/") + ": No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"--key-file", key_, "--config", config});
    Tool tool(dir_, args);
    ASSERT_TRUE(tool.started());
    // A tool stuck in open() would be killed at the patience's end instead.
    const Outcome outcome = tool.wait();
    EXPECT_EQ(outcome.status, 6) << outcome.err;
    EXPECT_EQ(outcome.err, "zorvcache: " + row.line + "\n");
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_EQ(ReadFile(target), "kept\n");
  struct stat status;
  ASSERT_EQ(::lstat(link.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link was replaced";
}

TEST_F(ZorvcacheLoopTest, StopDuringParallelHungRunsEndsWithinTheGracePeriod) {
  std::string paths;
  for (int i = 0; i < 4; ++i) paths += " " + HungCollector("hung" + std::to_string(i));
  const std::string config = dir_.write("group", Config("g", 1, paths));
  Tool tool(dir_, {"run", "--key-file", key_, "--config", config, "--jobs", "4", "--splay", "0",
                   "--grace", "1"});
  ASSERT_TRUE(tool.started());
  // Each collector and its sleeping child: eight processes.
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(pids())).size() == 8; },
                      std::chrono::seconds(30)))
      << "processes noted:\n" << ReadFile(pids());
  const auto stop = Clock::now();
  tool.signal(SIGTERM);
  const Outcome outcome = tool.wait();
  const auto took = Clock::now() - stop;
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The grace, then the SIGKILL's effect and the tool's end: the slack.
  EXPECT_LT(took, std::chrono::seconds(1) + zorvtest::kTimingSlack)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(outcome.out, "") << "a cut run reports nothing";
  EXPECT_EQ(StillRunning(pids()), std::vector<std::string>{});
}

// --jobs collectors that hang take every worker; the good ones, due at the
// same time, still run at each of their due times on workers started for
// them, and their runs stay an interval apart.
TEST_F(ZorvcacheLoopTest, HungCollectorsHoldUpOnlyThemselves) {
  constexpr int kJobs = 2;
  constexpr int kInterval = 2;
  constexpr std::size_t kRuns = 4;
  const std::vector<std::string> good = {"good0", "good1", "good2"};
  std::string paths;
  for (int i = 0; i < kJobs; ++i) paths += " " + HungCollector("hung" + std::to_string(i));
  for (const std::string& name : good) {
    // Notes the time of each start; prints it, so that every run is a record.
    paths += " " + name + ":" +
             dir_.script(name + ".sh", "date +%s.%N >> '" + runs(name) + "'\ndate +%s.%N");
  }
  const std::string config = dir_.write("group", Config("g", kInterval, paths));
  const std::string metrics = dir_.file("metrics.prom");
  Tool tool(dir_, {"run", "--key-file", key_, "--config", config, "--jobs",
                   std::to_string(kJobs), "--splay", "0", "--grace", "1", "--metrics-file",
                   metrics, "--metrics-interval", "1"});
  ASSERT_TRUE(tool.started());
  const auto runs_of = [&](const std::string& name) { return Lines(ReadFile(runs(name))); };
  // The good collectors' records written so far (a run that has started may
  // not have been reported yet).
  const auto good_records = [&] {
    std::size_t count = 0;
    for (const std::string& line : Lines(ReadFile(dir_.file("stdout")))) {
      if (line.find("\"good") != std::string::npos) ++count;
    }
    return count;
  };
  // kRuns runs of each take (kRuns - 1) intervals; generous for a loaded machine.
  const bool all_ran = WaitFor(
      [&] {
        return std::all_of(good.begin(), good.end(),
                           [&](const std::string& name) {
                             return runs_of(name).size() >= kRuns;
                           }) &&
               good_records() >= kRuns * good.size();
      },
      std::chrono::seconds(60));
  // The hung runs hold the --jobs workers, so the good ones ran on spare
  // workers, which stay (each is due again within the interval): the figure
  // of workers started counts them.
  const auto workers_started = [&] {
    for (const std::string& line : Lines(ReadFile(metrics))) {
      const std::string name = "zorvcache_workers_started ";
      if (line.rfind(name, 0) == 0) return std::stoi(line.substr(name.size()));
    }
    return -1;
  };
  const bool spares_counted = all_ran && WaitFor([&] { return workers_started() > kJobs; },
                                                 std::chrono::seconds(30));
  const int started_seen = workers_started();
  tool.signal(SIGTERM);
  const Outcome outcome = tool.wait();
  ASSERT_TRUE(all_ran) << outcome.err;
  EXPECT_TRUE(spares_counted) << "workers started: " << started_seen;
  EXPECT_LE(started_seen, 4 * kJobs) << "over the default --max-jobs";
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Both hung collectors were started: they held the --jobs workers.
  EXPECT_EQ(Lines(ReadFile(pids())).size(), 2u * kJobs);
  EXPECT_EQ(StillRunning(pids()), std::vector<std::string>{});
  for (const std::string& name : good) {
    const std::vector<std::string> starts = runs_of(name);
    for (std::size_t i = 1; i < starts.size(); ++i) {
      const double gap = std::stod(starts[i]) - std::stod(starts[i - 1]);
      // The interval, within a second, and the stated slack for a loaded machine.
      EXPECT_LT(gap, kInterval + 1.0 + zorvtest::kTimingSlackSeconds) << name << " run " << i;
      // A run that started late shortens the gap to the next; two starts at
      // once would make it 0.
      EXPECT_GT(gap, 0.0) << name << " run " << i;
    }
  }
  // Every good run was reported.
  std::size_t records = 0;
  for (const Json::Value& record : ParseLines(outcome.out)) {
    if (record["module_name"].asString().rfind("good", 0) == 0) ++records;
  }
  EXPECT_GE(records, kRuns * good.size());
}

TEST_F(ZorvcacheLoopTest, DirectoryConfigLoadsEveryFileButDotFilesInNameOrder) {
  const std::string confs = dir_.file("conf.d");
  ASSERT_EQ(::mkdir(confs.c_str(), 0755), 0);
  auto collector = [&](const std::string& name) {
    return name + ":" + dir_.script(name + ".sh", "echo " + name);
  };
  dir_.write("conf.d/20-storage", Config("storage", 60, collector("disk")));
  dir_.write("conf.d/10-basic", Config("basic", 60, collector("cpu") + " " + collector("load")));
  dir_.write("conf.d/.hidden", Config("basic", 60, collector("hidden")));
  dir_.write("conf.d/Zeta", Config("extra", 60, collector("zeta")));
  const Outcome outcome =
      RunTool(dir_, {"collect", "--key-file", key_, "--config", confs, "--decrypt"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const Json::Value report = ParseJson(outcome.out);
  // Byte order: digits, then capitals, then the rest.
  EXPECT_EQ(ModuleNames(report), (std::vector<std::string>{"cpu", "load", "disk", "zeta"}));
  for (const Json::Value& record : report) {
    EXPECT_EQ(record["decrypted"][0].asString(), record["module_name"].asString() + "\n");
  }
}

TEST_F(ZorvcacheLoopTest, ReloadReportsOnlyNewAndChangedCollectorsAndKeepsDueTimes) {
  const std::string confs = dir_.file("conf.d");
  ASSERT_EQ(::mkdir(confs.c_str(), 0755), 0);
  dir_.write("conf.d/keep", Config("g", 1, QuietCollector("keep")));
  dir_.write("conf.d/hourly", Config("h", 3600, QuietCollector("hourly")));
  dir_.write("conf.d/changed", Config("c", 1, QuietCollector("changed")));
  const std::string gone = dir_.write("conf.d/gone", Config("x", 1, QuietCollector("gone")));
  const std::string out = dir_.file("stdout");
  auto names = [&] { return Names(RecordsSoFar(out)); };
  Tool tool(dir_, {"run", "--key-file", key_, "--config", confs, "--splay", "0", "--jobs", "2"});
  ASSERT_TRUE(tool.started());
  ASSERT_TRUE(WaitFor([&] { return names().size() == 4; }, std::chrono::seconds(30)));
  // Unchanged output is not reported again, however often it runs.
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(runs("keep"))).size() >= 2; },
                      std::chrono::seconds(30)));
  EXPECT_EQ(names().size(), 4u);

  // One collector added, one removed, one whose interval changed (its
  // output stays the same).
  dir_.write("conf.d/added", Config("g", 1, QuietCollector("added")));
  ASSERT_EQ(std::remove(gone.c_str()), 0);
  dir_.write("conf.d/changed", Config("c", 2, QuietCollector("changed")));
  tool.signal(SIGHUP);
  ASSERT_TRUE(tool.awaitOutput(
      "configuration loaded again: 2 collectors kept with their due times, 2 new or changed "
      "(reported at their first runs)",
      /*on_stderr=*/true))
      << ReadFile(dir_.file("stderr"));
  const std::size_t gone_runs = Lines(ReadFile(runs("gone"))).size();
  const std::size_t keep_runs = Lines(ReadFile(runs("keep"))).size();
  ASSERT_TRUE(
      WaitFor([&] { return CountOf(names(), "added") == 1 && CountOf(names(), "changed") == 2; },
              std::chrono::seconds(30)))
      << ReadFile(out);
  // Two more intervals: the kept collector runs again, the removed one not,
  // and the hourly one waits for its hour as before the reload.
  ASSERT_TRUE(WaitFor([&] { return Lines(ReadFile(runs("keep"))).size() >= keep_runs + 2; },
                      std::chrono::seconds(30)));
  EXPECT_EQ(Lines(ReadFile(runs("gone"))).size(), gone_runs);
  EXPECT_EQ(Lines(ReadFile(runs("hourly"))).size(), 1u);
  tool.signal(SIGTERM);
  const Outcome outcome = tool.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::vector<std::string> reported = names();
  EXPECT_EQ(CountOf(reported, "keep"), 1u) << outcome.out;
  EXPECT_EQ(CountOf(reported, "hourly"), 1u) << outcome.out;
  EXPECT_EQ(CountOf(reported, "gone"), 1u) << outcome.out;
  EXPECT_EQ(CountOf(reported, "changed"), 2u) << outcome.out;
  EXPECT_EQ(CountOf(reported, "added"), 1u) << outcome.out;
}

TEST_F(ZorvcacheLoopTest, ReloadDoesNotWaitForAHungRun) {
  // A collector that never ends on its own (no --timeout) is out at the
  // SIGHUP; the fast one, whose every run is a record, must keep running.
  const std::string slow =
      "slow:" + dir_.script("slow.sh", "echo $$ >> '" + pids() + "'\nexec sleep 600");
  const std::string fast = "fast:" + dir_.script("fast.sh", "date +%s.%N");
  const std::string config = dir_.write("group", Config("g", 1, slow + " " + fast));
  const std::string out = dir_.file("stdout");
  const auto fast_records = [&] { return CountOf(Names(RecordsSoFar(out)), "fast"); };
  Tool tool(dir_, {"run", "--key-file", key_, "--config", config, "--splay", "0", "--timeout", "0",
                   "--grace", "1"});
  ASSERT_TRUE(tool.started());
  ASSERT_TRUE(WaitFor([&] { return !Lines(ReadFile(pids())).empty() && fast_records() >= 1; },
                      std::chrono::seconds(30)))
      << ReadFile(dir_.file("stderr"));
  const std::string slow_pid = Lines(ReadFile(pids())).front();
  const std::size_t before = fast_records();
  tool.signal(SIGHUP);
  // The fast collector is due every second: two more records in twice the
  // interval and the stated slack, while the slow run is still out.
  const bool kept_coming = WaitFor([&] { return fast_records() >= before + 2; },
                                   std::chrono::seconds(2) + 2 * zorvtest::kTimingSlack);
  const bool slow_still_out = Running(slow_pid);
  const std::string err = ReadFile(dir_.file("stderr"));
  tool.signal(SIGTERM);
  const Outcome outcome = tool.wait();
  EXPECT_TRUE(kept_coming) << fast_records() - before << " records after the SIGHUP: " << err;
  EXPECT_TRUE(slow_still_out);
  // Both unchanged: kept, the hung one while out on its run.
  EXPECT_NE(err.find("configuration loaded again: 2 collectors kept with their due times, 0 new"),
            std::string::npos)
      << err;
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(StillRunning(pids()), std::vector<std::string>{});
  // The hung collector was not started again.
  EXPECT_EQ(Lines(ReadFile(pids())).size(), 1u);
}

TEST_F(ZorvcacheLoopTest, JobsAreBoundByTheLimitOnOpenFilesWithOneLine) {
  // The command inherits this process's limits: a hard limit of 300 (it
  // raises the soft one, 200, to it) leaves room for 23 runs at once. This
  // process keeps the lower limit, which ctest runs for this test alone.
  const struct rlimit limit = {200, 300};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::string paths;
  for (int i = 0; i < 30; ++i) paths += " " + QuietCollector("c" + std::to_string(i));
  const std::string config = dir_.write("group", Config("g", 60, paths));
  const Outcome outcome = RunTool(dir_, {"run", "--key-file", key_, "--config", config, "--splay",
                                         "0", "--jobs", "100", "--max-jobs", "400", "--iterations",
                                         "30"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("--jobs 100 would need about 1064 open files, over the limit of 300 "
                             "(ulimit -n, LimitNOFILE=): running at most 23 collectors at once"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("--max-jobs 400 would need"), std::string::npos) << outcome.err;
  EXPECT_EQ(ParseLines(outcome.out).size(), 30u) << outcome.err;
}

TEST_F(ZorvcacheLoopTest, HangupsThatComeTogetherAreOneOrTwoReloads) {
  const std::string config = dir_.write("group", Config("g", 1, QuietCollector("steady")));
  Tool tool(dir_, {"run", "--key-file", key_, "--config", config, "--splay", "0"});
  ASSERT_TRUE(tool.started());
  ASSERT_TRUE(tool.awaitOutput("steady"));
  const auto first_sent = Clock::now();
  for (int i = 0; i < 100; ++i) {
    tool.signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(tool.awaitOutput("configuration loaded again", /*on_stderr=*/true));
  const auto span = Clock::now() - first_sent;
  tool.signal(SIGTERM);
  const Outcome outcome = tool.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  std::size_t reloads = 0;
  for (const std::string& line : Lines(outcome.err)) {
    if (line.find("configuration loaded again") != std::string::npos) ++reloads;
  }
  // Reloads at least a second apart, one more that was under way at the
  // SIGTERM: 1 or 2 when the SIGHUPs took under a second to send.
  const auto whole_seconds =
      static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(span).count());
  EXPECT_GE(reloads, 1u);
  EXPECT_LE(reloads, 2 + whole_seconds) << outcome.err;
  // The collector's output never changed: one record, whatever the reloads.
  EXPECT_EQ(ParseLines(outcome.out).size(), 1u) << outcome.out;
}

// Sends SIGHUP to a process, through a pidfd (never to a process that took
// its id after it ended), every half millisecond while it lives.
class HangupFlood {
 public:
  explicit HangupFlood(pid_t pid)
      : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), sender_([this] {
          while (!done_ && pidfd_ >= 0 &&
                 ::syscall(SYS_pidfd_send_signal, pidfd_, SIGHUP, nullptr, 0) == 0) {
            ++sent_;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        }) {}
  ~HangupFlood() {
    done_ = true;
    sender_.join();
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  HangupFlood(const HangupFlood&) = delete;
  HangupFlood& operator=(const HangupFlood&) = delete;
  bool open() const { return pidfd_ >= 0; }
  int sent() const { return sent_; }

 private:
  const int pidfd_;
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
  std::thread sender_;
};

TEST_F(ZorvcacheLoopTest, HangupsWhileTheLoopEndsReachNothingItDestroyed) {
  // The loop ends after its one run while SIGHUPs keep coming: its reload
  // action must be gone before what it uses (the sink, the scheduler's
  // holder) is, though the signals' thread lives on a little longer.
  const std::string config = dir_.write("group", Config("g", 1, QuietCollector("once")));
  for (int attempt = 0; attempt < 5; ++attempt) {
    Tool tool(dir_, {"run", "--key-file", key_, "--config", config, "--splay", "0",
                     "--iterations", "1"});
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(tool.awaitOutput("once"));  // the record: the loop is ending
    const HangupFlood flood(tool.pid());
    ASSERT_TRUE(flood.open());
    const Outcome outcome = tool.wait();
    EXPECT_EQ(outcome.status, 0) << "attempt " << attempt << ", " << flood.sent()
                                 << " SIGHUPs: " << outcome.err;
    EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
  }
}

constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// libfaketime moves the tool's wall clock (and only it: the monotonic clock
// stays true) to whatever the timestamp file says at each reading.
TEST_F(ZorvcacheLoopTest, RecordsKeepComingAfterTheWallClockStepsBackAndForward) {
  if (::access(kFakeTime, R_OK) != 0) GTEST_SKIP() << kFakeTime << " missing (package faketime)";
  const std::string offset = dir_.write("faketime", "+0\n");
  const std::string config = dir_.write("group", Config("g", 2, CountingCollector(dir_, "x")));
  const std::string out = dir_.file("stdout");
  std::unique_ptr<Tool> tool;
  {
    const ScopedEnvironment faked({{"LD_PRELOAD", kFakeTime},
                                   {"FAKETIME_TIMESTAMP_FILE", offset},
                                   {"FAKETIME_NO_CACHE", "1"},
                                   {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
    tool = std::make_unique<Tool>(
        dir_, std::vector<std::string>{"run", "--key-file", key_, "--config", config, "--splay",
                                       "0"});
  }
  ASSERT_TRUE(tool->started());
  auto records = [&] { return RecordsSoFar(out).size(); };
  auto last_time = [&] { return RecordsSoFar(out).back()["collect_time"].asInt64(); };
  ASSERT_TRUE(WaitFor([&] { return records() >= 2; }, std::chrono::seconds(30)));
  const std::int64_t before = last_time();

  struct Step {
    const char* name;
    const char* offset;
    std::int64_t seconds;  // how far the clock moved from the start
  } const steps[] = {{"back a day", "-1d", -86400}, {"forward a day again", "+0", 0}};
  for (const Step& step : steps) {
    dir_.write("faketime", std::string(step.offset) + "\n");
    const std::size_t seen = records();
    const auto start = Clock::now();
    // A step is noticed within the scheduler's recheck time of 2 s, and the
    // two records come an interval of 2 s apart at most after that.
    ASSERT_TRUE(WaitFor([&] { return records() >= seen + 2; }, std::chrono::seconds(30)))
        << step.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2 + 2 * 2) + zorvtest::kTimingSlack)
        << step.name;
    // The records carry the stepped clock: the step did reach the tool.
    const std::int64_t moved = last_time() - before - step.seconds;
    EXPECT_GE(moved, 0) << step.name;
    EXPECT_LT(moved, 120) << step.name;
  }
  tool->signal(SIGTERM);
  const Outcome outcome = tool->wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Every run counted on: none was lost or repeated across the steps.
  const std::vector<std::string> texts = DecryptedTexts(ParseLines(outcome.out));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], "x " + std::to_string(i + 1) + "\n");
  }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// zorvcache collect and run leave no process behind, however a collector's
// program forks, in cgroups of their own and without (process group and
// subreaper); the good collectors' records are intact. The test is a child
// subreaper, so whatever the agent leaves comes back to it and is seen.
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/cgroup_sandbox.h"
#include "support/temp_dir.h"
#include "support/tool_runner.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvtest::CgroupSandbox;
using zorvtest::Config;
using zorvtest::LivingDescendants;
using zorvtest::Outcome;
using zorvtest::TempDir;
using zorvtest::Tool;

enum class Mode { kCgroup, kFallback };

struct Param {
  Mode mode;
  const char* command;
};

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(info.param.command) +
         (info.param.mode == Mode::kCgroup ? "InCgroups" : "WithoutCgroups");
}

// Named, so that GoogleTest does not print the padding bytes of the struct.
void PrintTo(const Param& param, std::ostream* out) {
  *out << param.command << (param.mode == Mode::kCgroup ? " in cgroups" : " without cgroups");
}

// Empty when the agent, on this core and kernel, can place runs in `sandbox`
// (as under qemu-user, clone3 may be missing); else why not.
std::string CannotPlaceRuns(const CgroupSandbox& sandbox) {
  if (!sandbox.usable()) return "no writable cgroup v2: " + sandbox.reason();
  if (TOLRAPopenSetCgroupRoot(sandbox.path().c_str()) != 0) {
    return std::string("runs cannot be placed in cgroups here: ") + std::strerror(errno);
  }
  TOLRAPopenSetCgroupRoot(nullptr);
  return std::string();
}

std::vector<Json::Value> Records(const std::string& command, const std::string& out) {
  if (command != "collect") return zorvtest::ParseLines(out);
  std::vector<Json::Value> records;
  for (const Json::Value& record : zorvtest::ParseJson(out)) records.push_back(record);
  return records;
}

class AgentContainment : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!zorvtest::BecomeSubreaper()) {
      GTEST_SKIP() << "this process cannot be a child subreaper (qemu-user refuses it), so what "
                      "a program leaves cannot all be seen";
    }
    key_ = zorvtest::UseTestKey();
    if (GetParam().mode == Mode::kCgroup) {
      const std::string why = CannotPlaceRuns(sandbox_);
      if (!why.empty()) GTEST_SKIP() << why;
      cgroup_ = sandbox_.path();
    } else {
      cgroup_ = "none";
    }
  }
  void TearDown() override {
    zorvtest::KillDescendants();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  std::string key_;
  std::string cgroup_;
  CgroupSandbox sandbox_;
};

TEST_P(AgentContainment, NoCollectorLeavesAProcessAndGoodRecordsStay) {
  const struct Row {
    const char* module;
    const char* body;
    int left;  // processes left when the program ended; -1: its run is cut
  } rows[] = {
      {"background200",
       "i=0; while [ $i -lt 200 ]; do sleep 300 </dev/null >/dev/null 2>&1 & i=$((i+1)); done\n"
       "echo background",
       200},
      {"setsid", "setsid sleep 300 </dev/null >/dev/null 2>&1 &\necho setsid", 1},
      {"doublefork", "( setsid sleep 300 </dev/null >/dev/null 2>&1 & )\necho doublefork", 1},
      {"holdsoutput", "sleep 300 &\necho holdsoutput", -1},
      {"ignoresterm", "( trap '' TERM; exec sleep 300 ) </dev/null >/dev/null 2>&1 &\necho ignoresterm", 1},
      {"storm1000",
       "i=0; while [ $i -lt 1000 ]; do sleep 300 </dev/null >/dev/null 2>&1 & i=$((i+1)); done\n"
       "echo storm",
       1000},
  };
  // The programs that end on their own run under a time limit a loaded machine
  // never reaches (a storm of 1,000 forks on two busy cores takes seconds);
  // the one whose run is cut, under a short one.
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut at the time limit" : "ending on their own");
    const TempDir dir;
    std::string paths;
    for (const Row& row : rows) {
      if ((row.left < 0) != cut) continue;
      paths += std::string(paths.empty() ? "" : " ") + row.module + ":" +
               dir.script(std::string(row.module) + ".sh", row.body);
    }
    const std::vector<std::string> good = {"good1", "good2", "good3"};
    for (const std::string& name : good) {
      paths += " " + name + ":" + dir.script(name + ".sh", "echo " + name + " output");
    }
    const std::string config = dir.write("g", Config("g", 3600, paths));
    const std::string command = GetParam().command;
    std::vector<std::string> args{command,   "--key-file",          key_,    "--config",
                                  config,    "--timeout",           cut ? "3" : "120",
                                  "--grace", "1",                   "--cgroup", cgroup_};
    if (command == "run") {
      const std::string iterations = std::to_string(cut ? 4 : 8);
      for (const std::string& more : {std::string("--iterations"), iterations,
                                      std::string("--splay"), std::string("0")}) {
        args.push_back(more);
      }
    }
    Tool tool(dir, args);
    ASSERT_TRUE(tool.started());
    const Outcome outcome = tool.wait();
    EXPECT_EQ(outcome.status, cut ? 1 : 0) << outcome.err;  // only a cut collector fails

    EXPECT_EQ(LivingDescendants().size(), 0u);
    if (GetParam().mode == Mode::kCgroup) {
      EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()).size(), 0u);
    }
    std::map<std::string, std::string> texts;
    for (const Json::Value& record : Records(command, outcome.out)) {
      texts[record["module_name"].asString()] = zorvtest::Decrypt(record["data"][0].asString());
    }
    for (const std::string& name : good) EXPECT_EQ(texts[name], name + " output\n") << name;
    const std::string collector = GetParam().mode == Mode::kCgroup ? "its cgroup"
                                                                   : "process group and subreaper";
    for (const Row& row : rows) {
      if ((row.left < 0) != cut) continue;
      SCOPED_TRACE(row.module);
      if (row.left < 0) {
        EXPECT_EQ(texts.count(row.module), 0u);
        EXPECT_NE(
            outcome.err.find(std::string("collector g/") + row.module + " failed: it ran longer"),
            std::string::npos)
            << outcome.err;
        continue;
      }
      // The program ended normally: its record stays, and one line tells.
      EXPECT_EQ(texts.count(row.module), 1u);
      const std::string line = std::string("collector g/") + row.module + " left " +
                               std::to_string(row.left) +
                               (row.left == 1 ? " process" : " processes") +
                               " running after its program ended; " +
                               (row.left == 1 ? "it was" : "they were") + " ended (" + collector +
                               "); its record is kept\n";
      EXPECT_NE(outcome.err.find(line), std::string::npos) << line << "in:\n" << outcome.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, AgentContainment,
                         ::testing::Values(Param{Mode::kCgroup, "collect"},
                                           Param{Mode::kFallback, "collect"},
                                           Param{Mode::kCgroup, "run"},
                                           Param{Mode::kFallback, "run"}),
                         ParamName);

class AgentCgroups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zorvtest::BecomeSubreaper()) {
      GTEST_SKIP() << "this process cannot be a child subreaper (qemu-user refuses it), so what "
                      "a program leaves cannot all be seen";
    }
    key_ = zorvtest::UseTestKey();
  }
  void TearDown() override {
    zorvtest::KillDescendants();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  std::string key_;
  CgroupSandbox sandbox_;
  TempDir dir_;
};

TEST_F(AgentCgroups, NextStartEndsWhatAKilledAgentLeft) {
  const std::string why = CannotPlaceRuns(sandbox_);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string marker = dir_.file("started");
  const std::string config = dir_.write(
      "g", Config("g", 3600,
                  "stuck:" + dir_.script("stuck.sh", "setsid sleep 300 </dev/null >/dev/null 2>&1 &\n"
                                                     "touch '" + marker + "'\nexec sleep 300")));
  {
    Tool killed(dir_, {"run", "--key-file", key_, "--config", config, "--cgroup", sandbox_.path(),
                       "--timeout", "0", "--splay", "0"});
    ASSERT_TRUE(killed.started());
    const auto until = std::chrono::steady_clock::now() + zorvtest::kPatience;
    while (!std::ifstream(marker) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::ifstream(marker)) << "the collector never started";
    killed.signal(SIGKILL);
    killed.wait();
  }
  // The killed agent's run cgroup is left, with the collector's processes.
  std::size_t left = 0;
  for (const std::string& cgroup : zorvtest::CgroupsBelow(sandbox_.path())) {
    left += zorvtest::CgroupMembers(cgroup).size();
  }
  EXPECT_EQ(left, 2u);
  const std::string quick = dir_.write("q", Config("g", 3600, "quick:" + dir_.script("q.sh", "echo q")));
  const Outcome outcome = zorvtest::RunTool(
      dir_, {"collect", "--key-file", key_, "--config", quick, "--cgroup", sandbox_.path()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()).size(), 0u);
  EXPECT_EQ(LivingDescendants().size(), 0u);
}

// The cgroups an agent kept idle for its next runs are removed by the next
// start once it was killed, as its busy ones are. Its collector runs every
// second and notes its cgroup with shell builtins only (one process).
TEST_F(AgentCgroups, NextStartRemovesTheIdleCgroupsOfAKilledAgent) {
  const std::string why = CannotPlaceRuns(sandbox_);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string marker = dir_.file("runs");
  const std::string config = dir_.write(
      "g", Config("g", 1,
                  "noting:" + dir_.script("noting.sh",
                                          "while read -r l; do case $l in 0::*) echo \"$l\" >>'" +
                                              marker + "';; esac; done </proc/self/cgroup")));
  std::vector<std::string> runs;
  {
    Tool killed(dir_, {"run", "--key-file", key_, "--config", config, "--cgroup", sandbox_.path(),
                       "--splay", "0"});
    ASSERT_TRUE(killed.started());
    const auto until = std::chrono::steady_clock::now() + zorvtest::kPatience;
    for (;;) {
      std::ifstream in(marker);
      runs.clear();
      for (std::string line; std::getline(in, line);) runs.push_back(line);
      if (runs.size() >= 2 || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(runs.size(), 2u) << "the collector did not run twice";
    // Its second run ended: its cgroup is emptied, kept for the next.
    while (!zorvtest::PopulatedCgroupsBelow(sandbox_.path()).empty() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    killed.signal(SIGKILL);
    killed.wait();
  }
  // The second run took the first one's cgroup again, where the kernel
  // allows it to tell the runs' peaks apart.
  if (!sandbox_.Offers("pids") && (!sandbox_.Offers("memory") || zorvtest::MemoryPeakResets())) {
    EXPECT_EQ(runs[0], runs[1]);
  }
  const std::vector<std::string> left = zorvtest::CgroupsBelow(sandbox_.path());
  EXPECT_EQ(left.size(), 2u);  // the killed instance and its idle run cgroup
  bool idle_run = false;
  for (const std::string& cgroup : left) {
    if (cgroup.find("/run-") != std::string::npos) idle_run = true;
  }
  EXPECT_TRUE(idle_run);
  const std::string quick =
      dir_.write("q", Config("g", 3600, "quick:" + dir_.script("q.sh", "echo q")));
  const Outcome outcome = zorvtest::RunTool(
      dir_, {"collect", "--key-file", key_, "--config", quick, "--cgroup", sandbox_.path()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()).size(), 0u);
  EXPECT_EQ(LivingDescendants().size(), 0u);
}

// Run as root outside systemd, the agent keeps its instances in "zorvcache"
// below its own cgroup; a clean stop of collect or run leaves nothing there,
// not even that directory.
TEST_F(AgentCgroups, RootOutsideSystemdLeavesNoCgroupAfterACleanStop) {
  const std::string why = CannotPlaceRuns(sandbox_);
  if (!why.empty()) GTEST_SKIP() << why;
  if (::geteuid() != 0) GTEST_SKIP() << "the agent places runs below its own cgroup as root only";
  const std::string home = sandbox_.path() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0) << std::strerror(errno);
  const std::string config = dir_.write(
      "g", Config("g", 3600, "where:" + dir_.script("where.sh", "cat /proc/self/cgroup")));
  const struct Row {
    const char* name;
    const char* command;
  } rows[] = {{"collect", " collect"}, {"run", " run --iterations 1 --splay 0"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string report = zorvtest::OutputOf(
        "env -u INVOCATION_ID ZORVCACHE_CGROUP=auto sh -c 'echo $$ > " + home +
        "/cgroup.procs && exec \"$0\" \"$@\"' " + ZORVCACHE_BINARY + row.command +
        " --decrypt --key-file " + key_ + " --config " + config + " 2>&1; echo \"status $?\"");
    EXPECT_NE(report.find("status 0\n"), std::string::npos) << report;
    // The run was in a cgroup below "zorvcache" below the agent's own.
    const std::string home_path = home.substr(zorvtest::OwnCgroupDirectory().size());
    EXPECT_NE(report.find("0::" + zorvtest::OwnCgroupPath() + home_path + "/zorvcache/"),
              std::string::npos)
        << report;
    EXPECT_EQ(zorvtest::CgroupsBelow(home), std::vector<std::string>{});
  }
  EXPECT_EQ(LivingDescendants().size(), 0u);
}

// What sits beside the agent's instances and is not one of them stays, with
// its processes: only "<pid>-<start time>" directories of gone agents are
// ended and removed, and only in a cgroup v2 directory.
TEST_F(AgentCgroups, StartLeavesWhatIsNotItsOwn) {
  const std::string why = CannotPlaceRuns(sandbox_);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string busy = sandbox_.path() + "/other-app";
  const std::string empty = sandbox_.path() + "/my-thing";
  ASSERT_EQ(::mkdir(busy.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0) << std::strerror(errno);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0) << std::strerror(errno);
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::ofstream(busy + "/cgroup.procs") << other;
  ASSERT_EQ(zorvtest::CgroupMembers(busy), std::vector<pid_t>{other});
  const std::string config =
      dir_.write("g", Config("g", 3600, "q:" + dir_.script("q.sh", "echo q")));
  const Outcome outcome = zorvtest::RunTool(
      dir_, {"collect", "--key-file", key_, "--config", config, "--cgroup", sandbox_.path()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(zorvtest::CgroupMembers(busy), std::vector<pid_t>{other});
  struct stat info;
  EXPECT_EQ(::stat(empty.c_str(), &info), 0) << std::strerror(errno);

  // A plain directory is refused before anything in it is touched.
  const std::string plain = dir_.file("plain");
  const std::string inside = plain + "/12-34";
  ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(inside.c_str(), 0755), 0) << std::strerror(errno);
  const Outcome refused = zorvtest::RunTool(
      dir_, {"collect", "--key-file", key_, "--config", config, "--cgroup", plain});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(::stat(inside.c_str(), &info), 0) << std::strerror(errno);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// The instance directory a live agent runs in (the one below `base`).
std::string InstanceBelow(const std::string& base) {
  for (const std::string& cgroup : zorvtest::CgroupsBelow(base)) {
    if (cgroup.rfind('/') == base.size()) return cgroup;
  }
  return std::string();
}

// Waits until `path` exists.
bool AwaitFile(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + zorvtest::kPatience;
  while (!std::ifstream(path) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return static_cast<bool>(std::ifstream(path));
}

// Another agent sharing the cgroup tree from another pid namespace (a
// container, unshare -p) sees a live agent for what it is, whatever pid the
// live one has there: it leaves its run, its tree and its idle cgroups alone.
TEST_F(AgentCgroups, AnAgentInAnotherPidNamespaceLeavesALiveOneAlone) {
  const std::string why = CannotPlaceRuns(sandbox_);
  if (!why.empty()) GTEST_SKIP() << why;
  if (zorvtest::OutputOf("unshare -p -f --mount-proc true 2>&1; echo \"status $?\"") !=
      "status 0\n") {
    GTEST_SKIP() << "no pid namespace can be made here";
  }
  const std::string started = dir_.file("started");
  const std::string go = dir_.file("go");
  const std::string config = dir_.write(
      "g", Config("g", 3600,
                  "waits:" + dir_.script("waits.sh", "touch '" + started + "'\n"
                                                     "while [ ! -e '" + go + "' ]; do sleep 0.05; done\n"
                                                     "echo waited")));
  Tool live(dir_, {"run", "--key-file", key_, "--config", config, "--cgroup", sandbox_.path(),
                   "--timeout", "0", "--splay", "0", "--iterations", "1"});
  ASSERT_TRUE(live.started());
  ASSERT_TRUE(AwaitFile(started)) << "the collector never started";
  const std::string instance = InstanceBelow(sandbox_.path());
  ASSERT_FALSE(instance.empty());

  const std::string quick = dir_.write("q", Config("g", 3600, "q:" + dir_.script("q.sh", "echo q")));
  const std::string other = zorvtest::OutputOf(
      "unshare -p -f --mount-proc " + std::string(ZORVCACHE_BINARY) + " collect --key-file " +
      key_ + " --config " + quick + " --cgroup " + sandbox_.path() +
      " >/dev/null 2>&1; echo \"status $?\"");
  EXPECT_EQ(other, "status 0\n");
  EXPECT_EQ(InstanceBelow(sandbox_.path()), instance) << "the live agent's tree was removed";

  std::ofstream(go).close();
  const Outcome outcome = live.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(zorvtest::DecryptedTexts(zorvtest::ParseLines(outcome.out)),
            std::vector<std::string>{"waited\n"})
      << outcome.err;
  EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()).size(), 0u);
  EXPECT_EQ(LivingDescendants().size(), 0u);
}

// An agent whose cgroup tree is removed under it (by hand, or by a clean-up
// that took it for dead) makes it again, says so once, and its runs go on
// in cgroups of their own: no run is blamed on its program.
TEST_F(AgentCgroups, AgentWhoseTreeIsRemovedMakesItAgainAndRunsOn) {
  const std::string why = CannotPlaceRuns(sandbox_);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string count = dir_.file("count");
  // Each run prints its cgroup and a number of its own, so that every run
  // is a change and gives a record.
  const std::string config = dir_.write(
      "g", Config("g", 1,
                  "where:" + dir_.script("where.sh",
                                         "echo x >>'" + count + "'\nwc -l <'" + count + "'\n"
                                         "while read -r l; do case $l in 0::*) echo \"$l\";; "
                                         "esac; done </proc/self/cgroup")));
  Tool agent(dir_, {"run", "--key-file", key_, "--config", config, "--cgroup", sandbox_.path(),
                    "--splay", "0"});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.awaitOutput("\"where\"")) << "no first record";
  const std::string instance = InstanceBelow(sandbox_.path());
  ASSERT_FALSE(instance.empty());
  zorvtest::RemoveCgroupTree(instance);
  ASSERT_TRUE(agent.awaitOutput("is made again", true));
  // Two more records after the line: the second started after the tree was
  // made again.
  const std::size_t records_then =
      zorvtest::ParseLines(zorvtest::ReadFile(dir_.file("stdout"))).size();
  const auto until = std::chrono::steady_clock::now() + zorvtest::kPatience;
  while (zorvtest::ParseLines(zorvtest::ReadFile(dir_.file("stdout"))).size() < records_then + 2 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  agent.signal(SIGTERM);
  const Outcome outcome = agent.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::vector<std::string> texts =
      zorvtest::DecryptedTexts(zorvtest::ParseLines(outcome.out));
  ASSERT_GE(texts.size(), records_then + 2) << outcome.err;
  const std::string instance_path = instance.substr(
      zorvtest::OwnCgroupDirectory().size() - zorvtest::OwnCgroupPath().size());
  EXPECT_NE(texts.back().find("0::" + instance_path + "/run-"), std::string::npos)
      << texts.back();
  EXPECT_EQ(outcome.err.find("cannot be started"), std::string::npos) << outcome.err;
  const std::string line = "zorvcache: runs cannot be placed in cgroups under " + instance +
                           " (No such file or directory): the directory was gone and is made "
                           "again\n";
  const std::size_t at = outcome.err.find(line);
  EXPECT_NE(at, std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find(line, at + 1), std::string::npos) << "said twice:\n" << outcome.err;
  EXPECT_EQ(zorvtest::CgroupsBelow(sandbox_.path()).size(), 0u);
  EXPECT_EQ(LivingDescendants().size(), 0u);
}

// As systemd starts a unit with Delegate=yes: in the unit's own cgroup, with
// INVOCATION_ID set. The agent moves into the leaf "agent" and runs each
// collector in a cgroup under the sibling "runs", removed afterwards.
TEST_F(AgentCgroups, DelegatedServiceMovesIntoALeafAndRunsBesideIt) {
  const std::string why = CannotPlaceRuns(sandbox_);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string unit = sandbox_.path() + "/zorvtest.service";
  ASSERT_EQ(::mkdir(unit.c_str(), 0755), 0) << std::strerror(errno);
  const std::string config =
      dir_.write("g", Config("g", 3600, "where:" + dir_.script("where.sh", "cat /proc/self/cgroup")));
  const std::string report = zorvtest::OutputOf(
      "INVOCATION_ID=0123 ZORVCACHE_CGROUP=auto sh -c 'echo $$ > " + unit +
      "/cgroup.procs && exec \"$0\" \"$@\"' " + ZORVCACHE_BINARY + " collect --decrypt --key-file " +
      key_ + " --config " + config + " 2>&1");
  const Json::Value records = zorvtest::ParseJson(report);
  ASSERT_EQ(records.size(), 1u) << report;
  const std::string where = records[0]["decrypted"][0].asString();
  const std::string unit_path = unit.substr(zorvtest::OwnCgroupDirectory().size());
  // The cgroup v2 line (on a hybrid host after the v1 ones).
  const std::string runs_line = "0::" + zorvtest::OwnCgroupPath() + unit_path + "/runs/";
  const std::size_t at = where.find(runs_line);
  EXPECT_TRUE(at != std::string::npos && (at == 0 || where[at - 1] == '\n')) << where;
  EXPECT_NE(where.find("/run-"), std::string::npos) << where;
  // The agent's leaf and the runs' parent stay; no run's cgroup does.
  const std::vector<std::string> left = zorvtest::CgroupsBelow(unit);
  EXPECT_EQ(left.size(), 2u);
  for (const std::string& cgroup : left) {
    EXPECT_TRUE(cgroup == unit + "/agent" || cgroup == unit + "/runs") << cgroup;
  }
  EXPECT_EQ(LivingDescendants().size(), 0u);
}

// With --cgroup auto, an agent that cannot place its runs in cgroups says so
// and why in one line at its start (the journal of a service keeps it); one
// that can says nothing of it.
TEST_F(AgentCgroups, AutoSaysOnceWhyRunsAreNotInCgroups) {
  const std::string why = CannotPlaceRuns(sandbox_);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string unit = sandbox_.path() + "/zorvtest.service";
  ASSERT_EQ(::mkdir(unit.c_str(), 0755), 0) << std::strerror(errno);
  const std::string config = dir_.write("g", Config("g", 3600, "q:" + dir_.script("q.sh", "echo q")));
  const std::string line = "zorvcache: runs are not in cgroups (no cgroup v2 hierarchy): ";
  const struct Row {
    const char* name;
    std::string start;  // how the agent is started
    std::size_t lines;  // of `line`
  } rows[] = {
      // In a private mount namespace without the cgroup2 mounts.
      {"no cgroup v2 hierarchy",
       "unshare --mount --propagation private sh -c 'for m in $(findmnt -rn -t cgroup2 -o "
       "TARGET); do umount -l \"$m\" || exit 9; done; exec \"$0\" \"$@\"' ",
       1},
      {"a delegated service",
       "INVOCATION_ID=0123 sh -c 'echo $$ > " + unit + "/cgroup.procs && exec \"$0\" \"$@\"' ",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string err = zorvtest::OutputOf(
        "ZORVCACHE_CGROUP=auto " + row.start + ZORVCACHE_BINARY + " collect --key-file " + key_ +
        " --config " + config + " 2>&1 >/dev/null; echo \"status $?\"");
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = err.find("runs are not in cgroups", at)) != std::string::npos;
         ++at) {
      ++lines;
    }
    EXPECT_EQ(lines, row.lines) << err;
    if (row.lines != 0) {
      EXPECT_EQ(err.find(line), 0u) << err;
    }
    EXPECT_NE(err.find("status 0\n"), std::string::npos) << err;
  }
  EXPECT_EQ(LivingDescendants().size(), 0u);
}

TEST_F(AgentCgroups, UnusableCgroupOrLimitWithoutOneIsRefused) {
  const std::string config = dir_.write("g", Config("g", 3600, "q:" + dir_.script("q.sh", "echo q")));
  const struct Row {
    const char* name;
    std::vector<std::string> options;
    int status;
    const char* message;
  } rows[] = {
      {"missing directory", {"--cgroup", dir_.file("missing")}, 2, "--cgroup "},
      {"not a cgroup", {"--cgroup", dir_.path()}, 2, "--cgroup "},
      {"memory limit without cgroups", {"--cgroup", "none", "--memory-max", "1048576"}, 2,
       "--memory-max needs runs in cgroups"},
      {"pids limit without cgroups", {"--cgroup", "none", "--pids-max", "10"}, 2,
       "--pids-max needs runs in cgroups"},
  };
  std::vector<Row> table(std::begin(rows), std::end(rows));
  // A cgroup v2 directory that takes no process: the trial start at the
  // agent's start tells, before any collector runs.
  const std::string threaded = sandbox_.path() + "/top/threaded";
  if (CannotPlaceRuns(sandbox_).empty() && ::mkdir((sandbox_.path() + "/top").c_str(), 0755) == 0 &&
      ::mkdir(threaded.c_str(), 0755) == 0) {
    std::ofstream(threaded + "/cgroup.type") << "threaded";
    table.push_back({"a threaded cgroup", {"--cgroup", threaded}, 2,
                     ": a trial start in "});
  }
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args{"collect", "--key-file", key_, "--config", config};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const Outcome outcome = zorvtest::RunTool(dir_, args);
    EXPECT_EQ(outcome.status, row.status) << outcome.err;
    EXPECT_NE(outcome.err.find(row.message), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(AgentCgroups, RunStoppedByACgroupLimitFailsWithItsCause) {
  const std::string why = CannotPlaceRuns(sandbox_);
  if (!why.empty()) GTEST_SKIP() << why;
  if (!sandbox_.Offers("pids")) GTEST_SKIP() << "the pids controller is not offered here";
  const std::string config = dir_.write(
      "g", Config("g", 3600,
                  "storm:" + dir_.script("storm.sh",
                                         "i=0; while [ $i -lt 100 ]; do sleep 300 </dev/null "
                                         ">/dev/null 2>&1 & i=$((i+1)); done\necho storm") +
                      " good:" + dir_.script("good.sh", "echo good")));
  const Outcome outcome = zorvtest::RunTool(
      dir_, {"collect", "--key-file", key_, "--config", config, "--cgroup", sandbox_.path(),
             "--pids-max", "20"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_NE(outcome.err.find("collector g/storm failed: it reached the limit of 20 processes "
                             "(--pids-max)"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(zorvtest::ParseJson(outcome.out).size(), 1u);
  EXPECT_EQ(LivingDescendants().size(), 0u);
}

}  // namespace

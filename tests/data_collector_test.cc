// SPDX-License-Identifier: Apache-2.0
// The collector record and its collection run, over real programs, real
// encryption and real log lines.
#include "zorvcacheclient/data_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvtest::LogCapture;
using zorvtest::LogLine;
using zorvtest::TempDir;

// Given both to the collectors and to DumpName, so the tests look for a dump under the same group
// the run used.
constexpr char kGroup[] = "zorvtestgroup";

std::string DumpName(const std::string& module) { return zorvtest::DumpName(kGroup, module); }

// Debug mode on while it lives.
class DebugMode {
 public:
  DebugMode() { zorvtest::CreateDebugMarker(); }
  ~DebugMode() { zorvtest::RemoveDebugMarker(); }
};

// Each test starts with debug mode off and the test key in place, whatever the one before it did.
// Tests that point the core at a nonexistent key file or turn debug mode on rely on TearDown to
// undo it.
class CollectionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    zorvtest::RemoveDebugMarker();
    zorvtest::UseTestKey();
  }
  void TearDown() override {
    zorvtest::RemoveDebugMarker();
    // Dumps are deleted only when /tmp is private to the test. Otherwise the same names could
    // belong to someone else.
    if (zorvtest::HavePrivateTmp()) {
      for (const std::string& module : modules_) zorvtest::RemoveTree(DumpName(module));
    }
    zorvtest::UseTestKey();
  }

  // A collector of a program printing exactly `output` (written to a data file
  // the script copies, so any byte can be printed).
  DataCollector Collector(const std::string& module, const std::string& output,
                          unsigned long interval = 0) {
    // The data file ends in ".out" and the script carries the bare module name, so the two never
    // collide in dir_.
    const std::string data = dir_.write(module + ".out", output);
    return ScriptCollector(module, "cat '" + data + "'", interval);
  }
  DataCollector ScriptCollector(const std::string& module, const std::string& body,
                                unsigned long interval = 0) {
    // Recorded before the run, so TearDown removes the module's dump even when the test stops at a
    // failed assertion.
    modules_.push_back(module);
    return DataCollector(kGroup, module, dir_.script(module, body), interval);
  }

  // Runs once; returns the result and what the run appended.
  struct Run {
    // The result, flag and array as they stand after the run, including whatever the caller seeded
    // them with.
    int result;
    bool unchanged;
    Json::Value out;
  };
  // The array is taken by value, so a caller can pass the same one to several runs and compare it
  // afterwards. Seeding unchanged_before with the opposite of the expected flag shows that a run
  // set it; seeding true before a run that must fail shows that it was left alone.
  static Run RunOnce(DataCollector& collector, Json::Value out = Json::Value(Json::arrayValue),
                     bool unchanged_before = false) {
    Run run{0, unchanged_before, std::move(out)};
    run.result = collector.collectData(run.out, run.unchanged);
    return run;
  }

  TempDir dir_;
  std::vector<std::string> modules_;
};

// The explicit length of 5 keeps the bytes after the zero; building the string from the bare
// literal would stop at "ab".
std::string ZeroByteText() { return std::string("ab\0cd", 5); }

TEST(CollectorRecord, ConstructsCopiesAndSchedulesAsAValue) {
  const DataCollector empty;
  EXPECT_EQ(empty.getGroupName(), "");
  EXPECT_EQ(empty.getModuleName(), "");
  EXPECT_EQ(empty.getInterval(), 0u);
  EXPECT_EQ(empty.getNextTime(), 0u);

  DataCollector collector("basic", "cpu", "/bin/true", 60);
  EXPECT_EQ(collector.getGroupName(), "basic");
  EXPECT_EQ(collector.getModuleName(), "cpu");
  EXPECT_EQ(collector.getInterval(), 60u);
  EXPECT_EQ(collector.getNextTime(), 0u);

  collector.setNextTime(5);
  // The next time is counted from the argument, not from the stored value: 1000 + 60 gives 1060,
  // and the 5 set before plays no part.
  collector.increaseNextTime(1000);
  EXPECT_EQ(collector.getNextTime(), 1060u);
  collector.setNextTime(500);
  // A new interval leaves the time already scheduled alone; it matters from the next
  // increaseNextTime on.
  collector.setInterval(7);
  EXPECT_EQ(collector.getNextTime(), 500u);
}

// The rows sit on both sides of the limit. ULONG_MAX - 10 plus 10 just fits, plus 11 would wrap to
// 0, and ULONG_MAX - 4 plus 10 would wrap to 5, a time long past. The last row shows that an
// interval of 0 at the limit stays there.
TEST(CollectorRecord, NextTimeIsHeldAtTheEndOfTheClockInsteadOfWrapping) {
  const struct {
    unsigned long now;
    unsigned long interval;
    unsigned long expected;
  } rows[] = {
      {1000, 60, 1060},
      {ULONG_MAX - 10, 10, ULONG_MAX},
      {ULONG_MAX - 10, 11, ULONG_MAX},
      {ULONG_MAX - 4, 10, ULONG_MAX},
      {1000, ULONG_MAX, ULONG_MAX},
      {ULONG_MAX, ULONG_MAX, ULONG_MAX},
      {ULONG_MAX, 0, ULONG_MAX},
  };
  for (const auto& row : rows) {
    DataCollector collector("basic", "cpu", "/bin/true", row.interval);
    // A value that no row expects, so a call that stored nothing would be noticed.
    collector.setNextTime(7);
    collector.increaseNextTime(row.now);
    EXPECT_EQ(collector.getNextTime(), row.expected) << row.now << " + " << row.interval;
  }
}

// Checks each output by decrypting the single element appended. An empty output still counts as a
// good run and still adds an element, and output beyond a zero byte is dropped from the encrypted
// text without an error.
TEST_F(CollectionRun, PackagesTheEncryptedOutputOfEveryShape) {
  const struct {
    const char* name;
    std::string output;
    std::string encrypted_text;  // what the encryption sees: up to the first zero byte
  } rows[] = {
      {"nothing", "", ""},
      {"one byte", "1", "1"},
      {"a line", "cpu 42\n", "cpu 42\n"},
      {"a zero byte", ZeroByteText(), "ab"},
      {"three blocks", std::string(1024 + 1024 + 952, 'x'), std::string(3000, 'x')},
      {"a megabyte", std::string(1 << 20, 'm'), std::string(1 << 20, 'm')},
  };
  int index = 0;
  for (const auto& row : rows) {
    // Modules are numbered shape0, shape1 and so on, because the row names contain spaces and
    // would end up in file names.
    DataCollector collector = Collector("shape" + std::to_string(index++), row.output);
    LogCapture log;
    // The flag starts as true, so the false expected below must have been written by the run: a
    // first run has no earlier hash to match.
    const Run run = RunOnce(collector, Json::Value(Json::arrayValue), true);
    ASSERT_EQ(run.result, 0) << row.name;
    EXPECT_FALSE(run.unchanged) << row.name;
    ASSERT_EQ(run.out.size(), 1u) << row.name;
    ASSERT_TRUE(run.out[0].isString()) << row.name;
    EXPECT_EQ(zorvtest::Decrypt(run.out[0].asString()), row.encrypted_text) << row.name;
    EXPECT_TRUE(log.lines().empty()) << row.name << ": normal mode logs nothing";
  }
}

// One collector lives through all the steps, so each result depends on the steps before it. Only
// the last packaged output is remembered: going back to "first" after "second" counts as a change
// although "first" was packaged earlier.
TEST_F(CollectionRun, ReportsChangesAgainstTheLastPackagedOutput) {
  const std::string data = dir_.write("changing.out", "first");
  DataCollector collector = ScriptCollector("changing", "cat '" + data + "'");
  const struct {
    const char* step;
    const char* output;  // null: leave the output as it is
    bool clear_hash;
    bool unchanged;
  } steps[] = {
      {"first run", nullptr, false, false},       {"same output", nullptr, false, true},
      {"same again", nullptr, false, true},       {"hash cleared", nullptr, true, false},
      {"after clearing", nullptr, false, true},   {"new output", "second", false, false},
      {"new output again", nullptr, false, true}, {"back to the first", "first", false, false},
  };
  for (const auto& step : steps) {
    // The script copies the file anew at each run, so rewriting it changes the output without
    // touching the collector or its hash.
    if (step.output != nullptr) dir_.write("changing.out", step.output);
    if (step.clear_hash) collector.setMD5("");
    // Starts the flag at the opposite of what is expected, so that a run which forgot to set it
    // fails the step.
    const Run run = RunOnce(collector, Json::Value(Json::arrayValue), !step.unchanged);
    ASSERT_EQ(run.result, 0) << step.step;
    EXPECT_EQ(run.unchanged, step.unchanged) << step.step;
  }
  // A copy carries the hash but is independent of the original.
  DataCollector copy = collector;
  EXPECT_TRUE(RunOnce(copy).unchanged);
  copy.setMD5("");
  // The original still matches after the copy's hash was cleared, and the copy itself then reports
  // a change, so the two share no state.
  EXPECT_TRUE(RunOnce(collector).unchanged);
  EXPECT_FALSE(RunOnce(copy).unchanged);
}

// The first run hashes an array holding just its own element. The second prints the same text
// behind an earlier element, so the hash differs and the run reports a change. The third repeats
// the second's input and matches.
TEST_F(CollectionRun, HashesTheWholeArrayAndKeepsEarlierElements) {
  DataCollector collector = Collector("earlier", "same output");
  ASSERT_EQ(RunOnce(collector).result, 0);

  Json::Value out(Json::arrayValue);
  out.append("earlier element");
  const Run run = RunOnce(collector, out);
  ASSERT_EQ(run.result, 0);
  EXPECT_FALSE(run.unchanged) << "the earlier element is part of what is hashed";
  ASSERT_EQ(run.out.size(), 2u);
  EXPECT_EQ(run.out[0].asString(), "earlier element");
  EXPECT_EQ(zorvtest::Decrypt(run.out[1].asString()), "same output");
  // RunOnce worked on a copy, so `out` still holds just the earlier element and this run builds
  // the same array as the one before.
  EXPECT_TRUE(RunOnce(collector, out).unchanged);
}

TEST_F(CollectionRun, ProgramThatCannotStartWaitsItsIntervalAndKeepsTheHash) {
  DataCollector collector = Collector("vanishing", "stable", 1);
  const std::string program = dir_.file("vanishing");
  ASSERT_EQ(RunOnce(collector).result, 0);
  // With no execute bit left, exec is refused with EACCES, even for root.
  ASSERT_EQ(::chmod(program.c_str(), 0644), 0);

  LogCapture log;
  Json::Value out(Json::arrayValue);
  out.append("kept");
  // The steady clock is used because a change of the system time must not distort the measured
  // wait.
  const auto start = std::chrono::steady_clock::now();
  const Run failed = RunOnce(collector, out, true);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(failed.result, -1);
  EXPECT_TRUE(failed.unchanged) << "untouched";
  ASSERT_EQ(failed.out.size(), 1u);
  // The bound is 100 ms below the interval, which leaves room for timer inaccuracy while still
  // ruling out a run that returned at once.
  EXPECT_GE(waited, std::chrono::milliseconds(900)) << "waits the interval of 1 s";

  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].format, "%s:%d Failed to popen %s, (%s)\n");
  EXPECT_TRUE(
      std::regex_match(lines[0].message, std::regex("data_collector:[0-9]+ Failed to popen " +
                                                    program + ", \\(Permission denied\\)\n")))
      << lines[0].message;

  // The same path can be started again, so this run prints "stable" into an empty array, as the
  // first one did. It matches only if the failure in between left the hash alone.
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  EXPECT_TRUE(RunOnce(collector).unchanged) << "the hash of the last good run was kept";
}

// A host that schedules its own retries turns the wait off in the core; the
// run then returns at once, whatever kept its program from starting.
TEST_F(CollectionRun, ProgramThatCannotStartReturnsAtOnceWhenTheHostTurnsTheWaitOff) {
  // Long enough that a run that waits cannot pass for one that did not.
  constexpr unsigned long kInterval = 3;
  // Below the 3 s interval, so a run that waited fails the check, yet generous enough for a slow
  // machine.
  constexpr long long kAtOnceMs = 2000;
  // Each program fails at exec for a different reason. The files without a #! line expect ENOEXEC,
  // so no shell may be tried in their place, and a script whose interpreter does not exist gives
  // ENOENT although the script itself is there.
  struct Row {
    const char* name;
    std::string program;
    int error;
  } const rows[] = {
      {"missing", dir_.file("missing"), ENOENT},
      {"not executable", dir_.write("plain", "#!/bin/sh\necho hi\n", 0644), EACCES},
      {"a script without a #! line", dir_.write("no-line", "echo hi\n", 0755), ENOEXEC},
      {"an empty file", dir_.write("empty", "", 0755), ENOEXEC},
      {"a script naming a missing interpreter",
       dir_.write("lost", "#!/nonexistent/sh\necho hi\n", 0755), ENOENT},
  };
  // The wait is a setting of the core, not of one collector, so it must be turned on again for the
  // tests that expect it, however this one ends.
  struct NoWait {
    NoWait() { TOLRAPopenSetWaitAfterFailedStart(0); }
    ~NoWait() { TOLRAPopenSetWaitAfterFailedStart(1); }
  } const no_wait;
  for (const Row& row : rows) {
    // Built directly, since the program is a path prepared in the table and not a script that
    // Collector would write.
    DataCollector collector(kGroup, "broken", row.program, kInterval);
    LogCapture log;
    Json::Value out(Json::arrayValue);
    out.append("kept");
    const auto start = std::chrono::steady_clock::now();
    const Run failed = RunOnce(collector, out, true);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), kAtOnceMs)
        << row.name;
    EXPECT_EQ(failed.result, -1) << row.name;
    EXPECT_TRUE(failed.unchanged) << row.name << ": untouched";
    EXPECT_EQ(failed.out.size(), 1u) << row.name;
    EXPECT_EQ(TOLRAPopenLastStartError(), row.error) << row.name;
    // Comparing the whole list also proves that each failed start logs exactly one message.
    const std::vector<std::string> messages = log.bodies("data_collector");
    EXPECT_EQ(messages, std::vector<std::string>{"Failed to popen " + row.program + ", (" +
                                                 std::strerror(row.error) + ")\n"})
        << row.name;
  }
}

// The program runs and its output is read, but the key file does not exist, so the failure comes
// after collection and before anything is appended.
TEST_F(CollectionRun, EncryptionFailureLogsTheCoreErrorAndKeepsTheHash) {
  DataCollector collector = Collector("keyless", "stable");
  ASSERT_EQ(RunOnce(collector).result, 0);
  TOLRACryptSetKeyFile(dir_.file("no-such.key").c_str());

  LogCapture log;
  const Run failed = RunOnce(collector, Json::Value(Json::arrayValue), true);
  EXPECT_EQ(failed.result, -1);
  EXPECT_TRUE(failed.unchanged);
  EXPECT_EQ(failed.out.size(), 0u);
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  // The bracketed part carries the core's own error code and source place, which is why the
  // message names key_file next to data_collector.
  EXPECT_EQ(lines[0].format, "%s:%d Failed to encode data: [0x%04X %s:%d]");
  EXPECT_TRUE(std::regex_match(
      lines[0].message,
      std::regex("data_collector:[0-9]+ Failed to encode data: \\[0x0101 key_file:[0-9]+\\]")))
      << lines[0].message;

  zorvtest::UseTestKey();
  EXPECT_TRUE(RunOnce(collector).unchanged) << "compares with the last good run";
}

std::vector<std::string> DebugMessages(const LogCapture& log) {
  return log.bodies("data_collector");
}

TEST_F(CollectionRun, DebugModeTracesTheRunAndDumpsTheRawOutput) {
  ZORV_REQUIRE_PRIVATE_TMP();
  DataCollector collector = Collector("traced", ZeroByteText());
  DataCollector plain = Collector("untraced", "x");
  // The encryption sees just the 2 bytes before the zero, while the logged data size counts all 5.
  // The logged encoded size is one less than the bound for 2 bytes.
  const std::string encrypted_length = std::to_string(TOLRACryptSzEncryptBound(2) - 1);
  {
    // The inner scope ends debug mode before the last run, which checks that the marker is looked
    // at anew and not remembered.
    DebugMode debug;
    LogCapture log;
    ASSERT_EQ(RunOnce(collector).result, 0);
    EXPECT_EQ(
        DebugMessages(log),
        (std::vector<std::string>{"Collect [" + std::string(kGroup) + "][traced]", "Data size: 5",
                                  "Encoded data size: " + encrypted_length, "data traced change"}));
    for (const LogLine& line : log.lines()) EXPECT_EQ(line.priority, LOG_INFO) << line.message;
    // The dump holds all 5 bytes, zero byte included, unlike the encrypted element, which stops at
    // "ab".
    EXPECT_EQ(zorvtest::ReadFile(DumpName("traced")), ZeroByteText());
    struct stat status;
    ASSERT_EQ(::stat(DumpName("traced").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    log.clear();
    ASSERT_EQ(RunOnce(collector).result, 0);
    EXPECT_EQ(DebugMessages(log).back(), "data traced unchange, skip");
  }
  // The marker is gone: the next run neither logs nor dumps.
  LogCapture log;
  // Uses a module of its own, because the dump of "traced" still exists and could not show whether
  // this run wrote one.
  ASSERT_EQ(RunOnce(plain).result, 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_NE(::access(DumpName("untraced").c_str(), F_OK), 0);
}

TEST_F(CollectionRun, DebugDumpReplacesAnOlderDumpWhole) {
  ZORV_REQUIRE_PRIVATE_TMP();
  DataCollector collector = Collector("redumped", "short");
  DebugMode debug;
  {
    // The older dump is 24 bytes and the new one 5. Written over without truncation, the file
    // would read "shorth longer older dump".
    const int fd = ::open(DumpName("redumped").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "a much longer older dump", 24), 24);
    ::close(fd);
  }
  ASSERT_EQ(RunOnce(collector).result, 0);
  EXPECT_EQ(zorvtest::ReadFile(DumpName("redumped")), "short");
  struct stat status;
  ASSERT_EQ(::stat(DumpName("redumped").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u) << "an older, wider mode is narrowed";
}

// Something planted at the dump name that the run must leave alone.
struct Planted {
  // The plant function runs before the collection and the check after it. The directory holds the
  // file that a planted link leads to, away from the dump name.
  const char* name;
  void (*plant)(const std::string& dump, const TempDir& dir);
  // What must still hold afterwards.
  void (*check)(const std::string& dump, const TempDir& dir);
};

// A run that followed the link would overwrite the victim with the raw output.
void PlantSymlink(const std::string& dump, const TempDir& dir) {
  dir.write("victim", "victim content");
  ASSERT_EQ(::symlink(dir.file("victim").c_str(), dump.c_str()), 0);
}
void CheckVictim(const std::string&, const TempDir& dir) {
  EXPECT_EQ(zorvtest::ReadFile(dir.file("victim")), "victim content");
}
// A hard link is a regular file to open and lstat alike, so refusing symbolic links does not catch
// it; its link count of 2 is what sets it apart.
void PlantHardLink(const std::string& dump, const TempDir& dir) {
  dir.write("victim", "victim content");
  ASSERT_EQ(::link(dir.file("victim").c_str(), dump.c_str()), 0);
}
void PlantForeignFile(const std::string& dump, const TempDir&) {
  const int fd = ::open(dump.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "foreign", 7), 7);
  // Giving the file away needs root, so the calling test skips this row for other users. The mode
  // is set explicitly afterwards because the umask may have narrowed the 0666 asked of open.
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ::fchmod(fd, 0666);
  ::close(fd);
}
void CheckForeign(const std::string& dump, const TempDir&) {
  EXPECT_EQ(zorvtest::ReadFile(dump), "foreign");
  struct stat status;
  ASSERT_EQ(::lstat(dump.c_str(), &status), 0);
  // Unlike an older dump of the user's own, this file must not have its mode narrowed to 0600.
  EXPECT_EQ(status.st_mode & 07777, 0666u);
}
// A plain open for writing would block here until a reader came, so a careless run would hang
// rather than fail.
void PlantFifo(const std::string& dump, const TempDir&) {
  ASSERT_EQ(::mkfifo(dump.c_str(), 0600), 0);
}
void PlantDirectory(const std::string& dump, const TempDir&) {
  ASSERT_EQ(::mkdir(dump.c_str(), 0700), 0);
}
void CheckKind(const std::string& dump, mode_t kind) {
  struct stat status;
  // lstat looks at the name itself, so a link put in its place would not pass for the expected
  // kind.
  ASSERT_EQ(::lstat(dump.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & S_IFMT, kind);
}
void CheckFifo(const std::string& dump, const TempDir&) { CheckKind(dump, S_IFIFO); }
void CheckDirectory(const std::string& dump, const TempDir&) { CheckKind(dump, S_IFDIR); }

// Whatever sits at the dump name, the collection itself must succeed: a dump that cannot be
// written costs the run neither its result nor its element.
TEST_F(CollectionRun, DebugDumpLeavesWhateverIsPlantedAtItsNameAlone) {
  ZORV_REQUIRE_PRIVATE_TMP();
  const Planted rows[] = {
      {"symbolic link", PlantSymlink, CheckVictim},
      {"hard link", PlantHardLink, CheckVictim},
      {"file of another user", PlantForeignFile, CheckForeign},
      {"fifo without a reader", PlantFifo, CheckFifo},
      {"directory", PlantDirectory, CheckDirectory},
  };
  DebugMode debug;
  int index = 0;
  for (const Planted& row : rows) {
    if (row.plant == PlantForeignFile && ::geteuid() != 0) continue;  // needs chown
    const std::string module = "planted" + std::to_string(index++);
    DataCollector collector = Collector(module, "raw secret output");
    // A fresh directory for each row, since both link rows create a file called "victim".
    TempDir victims;
    row.plant(DumpName(module), victims);
    LogCapture log;
    const Run run = RunOnce(collector);
    EXPECT_EQ(run.result, 0) << row.name;
    EXPECT_FALSE(run.unchanged) << row.name;
    EXPECT_EQ(zorvtest::Decrypt(run.out[0].asString()), "raw secret output") << row.name;
    // The four are the trace lines of a changed run: the collect line, the two sizes and the
    // change. A refused dump adds no line of its own.
    EXPECT_EQ(log.lines().size(), 4u) << row.name << ": only the trace lines";
    // Must come before the unlink, which takes the planted name away. The unlink does not work on
    // the directory row, so that one is left to TearDown.
    row.check(DumpName(module), victims);
    ::unlink(DumpName(module).c_str());
  }
}

TEST_F(CollectionRun, DebugDumpStaysDirectlyInTmp) {
  ZORV_REQUIRE_PRIVATE_TMP();
  // This directory makes the path real that a module named "sub/escape" would lead to if its slash
  // were taken literally. Without it, the open would fail anyway and the test would prove nothing.
  const std::string inner = DumpName("sub");
  modules_.push_back("sub");
  ASSERT_EQ(::mkdir(inner.c_str(), 0700), 0);
  // Built directly because the module name contains a slash, while the script needs a plain file
  // name.
  DataCollector collector(kGroup, "sub/escape", dir_.script("escape", "echo x"), 0);
  DebugMode debug;
  EXPECT_EQ(RunOnce(collector).result, 0);
  EXPECT_NE(::access((inner + "/escape").c_str(), F_OK), 0);
}

TEST_F(CollectionRun, LeavesNoDescriptorOrChildBehind) {
  DataCollector good = Collector("steady", std::string(5000, 's'));
  DataCollector failing = ScriptCollector("failing", "echo partial; exit 7");
  DataCollector keyless = Collector("keyless2", "k");
  // Done before counting, so that descriptors the core opens once and keeps are not mistaken for a
  // leak.
  zorvtest::StartCoreOnce();
  const int fds = zorvtest::CountOpenFds();
  // With 100 runs in all, a leak of even one descriptor per run stands out clearly in the count.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(RunOnce(good).result, 0);
    EXPECT_EQ(RunOnce(failing).result, 0) << "the exit status plays no part";
  }
  TOLRACryptSetKeyFile("/nonexistent/key");
  // Covers the path that gives up after the program has already run, where the stream must still
  // be closed and the child reaped.
  EXPECT_EQ(RunOnce(keyless).result, -1);
  EXPECT_EQ(zorvtest::CountOpenFds(), fds);
  EXPECT_FALSE(zorvtest::HasChildren());
}

// While it lives, the streams opened are watched (a time limit is set) and
// the process's limit of open descriptors can be lowered; both are put back
// as they were by Restore() or at the end.
class WatchedStreamsAndDescriptorLimit {
 public:
  WatchedStreamsAndDescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    TOLRAPopenSetTimeout(60, 1);
  }
  ~WatchedStreamsAndDescriptorLimit() { Restore(); }
  // May run twice, once from the test and once from the destructor; saved_ is not changed after
  // construction, so the second call does no harm.
  void Restore() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    TOLRAPopenSetTimeout(0, 0);
  }
  // Passed to prlimit so that just the soft limit drops to 0. An unprivileged process could not
  // raise a lowered hard limit again.
  unsigned long hard() const { return static_cast<unsigned long>(saved_.rlim_max); }

 private:
  struct rlimit saved_ {};
};

TEST_F(CollectionRun, ReadErrorFailsTheRunAndKeepsTheHash) {
  // A watched stream waits for the output in poll, which fails with EINVAL
  // once the process may hold fewer descriptors than it polls. The program
  // below lowers its host's limit to 0 with prlimit after printing "cut", so
  // the host's next read of its output fails, before the end of the output.
  //
  // The core keeps the key of a key file whose times are a few seconds old and
  // then encrypts without opening it, so the run itself needs no descriptor
  // while the limit is 0: only the read can fail.
  struct stat key {};
  ASSERT_EQ(::stat(zorvtest::UseTestKey().c_str(), &key), 0);
  // Leaves the loop once the clock is more than 3 s past the later of the two times: for a key
  // last changed at 100, at 104.
  while (std::time(nullptr) <= std::max(key.st_mtime, key.st_ctime) + 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  WatchedStreamsAndDescriptorLimit limits;
  const std::string fault = dir_.file("fault");
  // One script serves both kinds of run, so the collector and its hash stay the same: it prints
  // "whole" until the fault file exists and breaks its host's reading afterwards. $PPID must be
  // this test process, which requires the script to be its direct child.
  DataCollector collector = ScriptCollector(
      "readerror", "if [ -e '" + fault + "' ]; then echo cut; prlimit --pid $PPID --nofile=0:" +
                       std::to_string(limits.hard()) + "; echo more; else echo whole; fi");
  ASSERT_EQ(RunOnce(collector).result, 0);

  dir_.write("fault", "");
  Json::Value before(Json::arrayValue);
  before.append("earlier");
  LogCapture log;
  const Run failed = RunOnce(collector, before, true);
  // Put back before anything else, as the rest of the test needs descriptors again to start the
  // program.
  limits.Restore();
  EXPECT_EQ(failed.result, -1);
  EXPECT_EQ(failed.out.toStyledString(), before.toStyledString()) << "nothing is appended";
  EXPECT_TRUE(failed.unchanged) << "left as the caller set it";
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  EXPECT_EQ(lines[0].format, "%s:%d Failed to read the output of %s: [%m]");
  EXPECT_NE(lines[0].message.find(dir_.file("readerror") + ": [" + std::strerror(EINVAL) + "]"),
            std::string::npos)
      << lines[0].message;
  // The child must be reaped although its output was not read to the end.
  EXPECT_FALSE(zorvtest::HasChildren());

  ::unlink(fault.c_str());
  const Run again = RunOnce(collector);
  ASSERT_EQ(again.result, 0);
  EXPECT_TRUE(again.unchanged) << "the failed run left the hash of the last good one";
}

std::atomic<int> signals_received{0};
void CountSignal(int) { ++signals_received; }

TEST_F(CollectionRun, SignalsDuringASlowProgramLoseNoOutput) {
  // A host whose handler lacks SA_RESTART: every signal interrupts the read.
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

  std::string expected;
  // Twenty pieces with 0.02 s between them keep the program running for at least 0.4 s, long
  // enough for many signals at about one per millisecond.
  for (int i = 0; i < 20; ++i) expected += "piece " + std::to_string(i) + "\n";
  DataCollector collector = ScriptCollector(
      "slow", "i=0; while [ $i -lt 20 ]; do echo \"piece $i\"; sleep 0.02; i=$((i+1)); done");
  std::atomic<bool> done{false};
  // Taken here, in the thread that will do the reading; inside the lambda it would name the
  // signalling thread, and the read would not be interrupted.
  const pthread_t target = ::pthread_self();
  std::thread storm([&] {
    while (!done) {
      ::pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const Run run = RunOnce(collector);
  // The order matters: the thread is joined before the old handler returns, since a late SIGUSR1
  // under the default action would kill the process. The assertions wait until after the join,
  // because returning early with a joinable thread would terminate the program.
  done = true;
  storm.join();
  sigaction(SIGUSR1, &saved, nullptr);
  ASSERT_EQ(run.result, 0);
  // Shows that signals really arrived in number; without this, the output check could pass with no
  // read interrupted.
  EXPECT_GT(signals_received.load(), 10);
  EXPECT_EQ(zorvtest::Decrypt(run.out[0].asString()), expected);
}

}  // namespace

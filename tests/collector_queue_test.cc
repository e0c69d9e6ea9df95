// SPDX-License-Identifier: Apache-2.0
// The collector queue, configuration loading and the batch report, over real
// configuration files and real collector programs.
#include "zorvcacheclient/collector_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "collector_queue_internals.h"
#include "support/debug_files.h"
#include "support/fifo.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvtest::LogCapture;
using zorvtest::LogLine;
using zorvtest::TempDir;

// Tests a queue of collectors in three parts: its ordering and bulk changes, loading from
// configuration files, and the batch report made by running collectors. Order is checked by
// popping everything, which empties the queue, so a test drains it last. Loading tests write small
// files to a temporary directory and compare the queued collectors, the return value and the
// captured log lines. Batch tests run generated scripts and decrypt the reported data, which
// requires the test key to be set first. Due times taken from the clock are checked against
// readings made just before and after the call.
unsigned long Now() { return static_cast<unsigned long>(std::time(nullptr)); }

// The interval of 60 doubles as the "left unchanged" value in the group interval test. No test
// runs a collector made here, so the program only fills the argument.
DataCollector Due(const std::string& module, unsigned long next_time,
                  const std::string& group = "g") {
  DataCollector collector(group, module, "/bin/true", 60);
  collector.setNextTime(next_time);
  return collector;
}

// Empties the queue, returning its collectors in order.
std::vector<DataCollector> Drain(CollectorQueue& queue) {
  std::vector<DataCollector> all;
  while (!queue.empty()) all.push_back(queue.pop());
  return all;
}

std::vector<std::string> Modules(const std::vector<DataCollector>& collectors) {
  std::vector<std::string> names;
  for (const DataCollector& c : collectors) names.push_back(c.getModuleName());
  return names;
}

// The bodies come without the leading source name and line number, so expected texts survive edits
// to the code that logs them.
std::vector<std::string> Messages(const LogCapture& log) {
  return log.bodies("collector_queue|data_collector");
}

TEST(Queue, PushKeepsNextTimeOrderWithNewcomersBehindEqualTimes) {
  // The first row grows as a; b a; b a c; b d a c: a newcomer goes behind entries with an equal
  // time and ahead of later ones. In the last row ULONG_MAX would read as -1 and come first if the
  // comparison were signed.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, unsigned long>> pushed;
    std::vector<std::string> order;
  } rows[] = {
      {"equal times keep insertion order",
       {{"a", 10}, {"b", 5}, {"c", 10}, {"d", 7}},
       {"b", "d", "a", "c"}},
      {"time 0 goes first, behind other zeros",
       {{"a", 3}, {"b", 0}, {"c", 0}, {"d", 1}},
       {"b", "c", "d", "a"}},
      {"compared unsigned", {{"big", ULONG_MAX}, {"small", 1}}, {"small", "big"}},
  };
  for (const auto& row : rows) {
    CollectorQueue queue;
    for (const auto& [module, next_time] : row.pushed) queue.push(Due(module, next_time));
    EXPECT_EQ(queue.size(), row.pushed.size()) << row.name;
    EXPECT_EQ(Modules(Drain(queue)), row.order) << row.name;
  }
}

TEST(Queue, PopOfAnEmptyQueueThrows) {
  CollectorQueue queue;
  EXPECT_TRUE(queue.empty());
  // Popping needs an empty() check first, as Drain does; there is no default collector to return.
  EXPECT_THROW(queue.pop(), std::out_of_range);
}

TEST(Queue, MoveToFrontReversesTheMatchesAndMakesThemDueNow) {
  CollectorQueue queue;
  queue.push(Due("x", 1));  // A
  queue.push(Due("y", 2));  // B
  // Another group and interval tell this collector from the first "x" after the move, and show
  // that only the module name is matched.
  DataCollector c = Due("x", 3, "other");
  c.setInterval(99);
  queue.push(c);  // C
  const unsigned long before = Now();
  // Matches go to the front one by one in queue order, so A B C stays A B C after A is moved and
  // becomes C A B after C.
  queue.moveCollectorToFront("x");
  const unsigned long after = Now();
  const std::vector<DataCollector> order = Drain(queue);
  // An assertion, because the indexing below relies on there being three entries.
  ASSERT_EQ(Modules(order), (std::vector<std::string>{"x", "x", "y"}));
  EXPECT_EQ(order[0].getGroupName(), "other") << "C, found last, stands first";
  EXPECT_EQ(order[0].getInterval(), 99u);
  EXPECT_EQ(order[1].getGroupName(), "g");
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(order[i].getNextTime(), before);
    EXPECT_LE(order[i].getNextTime(), after);
  }
  EXPECT_EQ(order[2].getNextTime(), 2u);

  CollectorQueue untouched;
  untouched.push(Due("a", 1));
  untouched.push(Due("b", 2));
  // A name without a match is no error and must leave both order and due times as they were.
  untouched.moveCollectorToFront("X");
  const std::vector<DataCollector> same = Drain(untouched);
  EXPECT_EQ(Modules(same), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(same[0].getNextTime(), 1u);
}

TEST(Queue, GroupIntervalsChangeOnlyBasicAndStorage) {
  // "basic" takes the given interval and "storage" twice that; other groups, including the same
  // words in other case, keep 60. ULONG_MAX / 2 doubles to ULONG_MAX - 1, the largest result that
  // fits. One more would wrap to 0, and (1UL << 63) + 5 would wrap to 10, so both are held at
  // ULONG_MAX.
  const struct {
    const char* group;
    unsigned long interval;
    unsigned long expected;
  } rows[] = {
      {"basic", 300, 300},
      {"storage", 300, 600},
      {"Basic", 300, 60},
      {"STORAGE", 300, 60},
      {"other", 300, 60},
      {"", 300, 60},
      // The doubling is held at the largest value instead of wrapping.
      {"storage", ULONG_MAX / 2, ULONG_MAX - 1},
      {"storage", ULONG_MAX / 2 + 1, ULONG_MAX},
      {"storage", (1UL << 63) + 5, ULONG_MAX},
      {"storage", ULONG_MAX, ULONG_MAX},
      {"basic", ULONG_MAX, ULONG_MAX},
  };
  for (const auto& row : rows) {
    CollectorQueue queue;
    queue.push(Due("m", 42, row.group));
    queue.setCollectorsInterval(row.interval);
    const DataCollector c = queue.pop();
    EXPECT_EQ(c.getInterval(), row.expected) << row.group;
    // A new interval does not reschedule: the due time set before stays.
    EXPECT_EQ(c.getNextTime(), 42u) << row.group;
  }
}

TEST(Queue, ClearingHashesLogsEvenOnAnEmptyQueue) {
  LogCapture log;
  CollectorQueue queue;
  queue.clearCollectorMD5();
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_INFO);
  EXPECT_EQ(lines[0].format, "%s:%d clear all collector hash");
  // The line number is matched as any digits, so moving the logging code does not break the test.
  EXPECT_TRUE(std::regex_match(lines[0].message,
                               std::regex("collector_queue:[0-9]+ clear all collector hash")));
}

// --- Configuration loading ------------------------------------------------

std::string Config(const std::string& interval, const std::string& name, const std::string& path) {
  // The interval is text, not a number, so that tests can write malformed values. Only the path is
  // quoted, since it may hold spaces and commas.
  return "interval=" + interval + "\nname=" + name + "\npath=\"" + path + "\"\n";
}

TEST(Loading, SplitsThePathListIntoCollectors) {
  TempDir dir;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Commas and spaces both separate entries and runs of them count as one, so a program cannot be
  // given options: "-v" becomes a collector of its own. An entry is split at its first colon;
  // without a colon the whole word is both module and program. Either side of the colon may be
  // empty.
  const struct {
    const char* name;
    std::string path;
    Pairs collectors;  // module, program
  } rows[] = {
      {"comma and space", "cpu:/bin/cpu, mem:/bin/mem", {{"cpu", "/bin/cpu"}, {"mem", "/bin/mem"}}},
      {"runs of delimiters", " ,a:/x,,  b:/y , ", {{"a", "/x"}, {"b", "/y"}}},
      {"no colon", "/usr/bin/uptime", {{"/usr/bin/uptime", "/usr/bin/uptime"}}},
      {"two colons", "m:/opt/a:b", {{"m", "/opt/a:b"}}},
      {"option word", "m:/bin/prog -v", {{"m", "/bin/prog"}, {"-v", "-v"}}},
      {"leading colon", ":/bin/x", {{"", "/bin/x"}}},
      {"trailing colon", "m:", {{"m", ""}}},
      {"only delimiters", " , ,", {}},
      {"empty", "", {}},
  };
  for (const auto& row : rows) {
    const std::string file = dir.write("conf", Config("30", "grp", row.path));
    CollectorQueue queue;
    queue.push(Due("already", 0));
    LogCapture log;
    // A list without entries still counts as success; the file only has to provide its keys.
    EXPECT_EQ(queue.readConfig(file.c_str()), 0) << row.name;
    EXPECT_TRUE(log.lines().empty()) << row.name;
    const std::vector<DataCollector> all = Drain(queue);
    ASSERT_EQ(all.size(), row.collectors.size() + 1) << row.name;
    EXPECT_EQ(all[0].getModuleName(), "already") << row.name << ": appended behind";
    for (std::size_t i = 0; i < row.collectors.size(); ++i) {
      const DataCollector& c = all[i + 1];
      EXPECT_EQ(c.getModuleName(), row.collectors[i].first) << row.name;
      EXPECT_EQ(c.getGroupName(), "grp") << row.name;
      EXPECT_EQ(c.getInterval(), 30u) << row.name;
      // Loading one file leaves its collectors at time 0; the pattern loader tested below is what
      // sets them to the current time.
      EXPECT_EQ(c.getNextTime(), 0u) << row.name;
    }
  }
}

TEST(Loading, TakesTheProgramPathAfterTheFirstColon) {
  // The program path has no accessor: run the collector and see which program printed.
  TempDir dir;
  // Collected output is encrypted, so the key must be in place before the collector runs.
  zorvtest::UseTestKey();
  // Colons in the file name show that the split stops at the first one; a later split point would
  // name a program that does not exist.
  const std::string program = dir.script("prog:with:colons", "echo ran");
  const std::string file = dir.write("conf", Config("0", "grp", "m:" + program));
  CollectorQueue queue;
  ASSERT_EQ(queue.readConfig(file.c_str()), 0);
  DataCollector c = queue.pop();
  Json::Value out(Json::arrayValue);
  bool unchanged = true;
  ASSERT_EQ(c.collectData(out, unchanged), 0);
  EXPECT_EQ(zorvtest::Decrypt(out[0].asString()), "ran\n");
}

TEST(Loading, ConvertsIntervalsWithoutChecks) {
  TempDir dir;
  // The results are those of strtoul: leading spaces are skipped, reading stops at the first
  // non-digit, text without digits gives 0, "-1" is negated as unsigned, and a value out of range
  // becomes ULONG_MAX.
  const struct {
    const char* value;
    unsigned long interval;
  } rows[] = {{"60", 60}, {"60s", 60},
              {"abc", 0}, {"-1", ULONG_MAX},
              {"  7", 7}, {"99999999999999999999999", ULONG_MAX},
              {"", 0}};
  for (const auto& row : rows) {
    const std::string file = dir.write("conf", Config(row.value, "g", "m:/bin/true"));
    CollectorQueue queue;
    ASSERT_EQ(queue.readConfig(file.c_str()), 0) << row.value;
    EXPECT_EQ(queue.pop().getInterval(), row.interval) << row.value;
  }
}

TEST(Loading, FileWithAnUnreadableKeyAddsNothing) {
  TempDir dir;
  // A value of 1024 characters must be refused, not cut short, because a truncated list could name
  // a wrong program.
  const std::string long_path(1024, 'p');
  // Each row spoils one key and keeps the others usable, so the logged format shows which key
  // stopped the load.
  const struct {
    const char* name;
    std::string content;
    const char* format;
  } rows[] = {
      {"no interval", "name=g\npath=m:/bin/true\n", "%s:%d fail to get interval\n"},
      {"no name", "interval=1\npath=m:/bin/true\n", "%s:%d fail to get name\n"},
      {"no path", "interval=1\nname=g\n", "%s:%d fail to get collector path\n"},
      {"path too long for the buffer", Config("1", "g", long_path),
       "%s:%d fail to get collector path\n"},
      {"name too long for the buffer", Config("1", std::string(1024, 'n'), "m:/x"),
       "%s:%d fail to get name\n"},
  };
  for (const auto& row : rows) {
    const std::string file = dir.write("conf", row.content);
    CollectorQueue queue;
    LogCapture log;
    EXPECT_EQ(queue.readConfig(file.c_str()), -1) << row.name;
    // Nothing may be queued from a file that fails, even when the keys read before the bad one
    // were fine.
    EXPECT_TRUE(queue.empty()) << row.name;
    const std::vector<LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << row.name;
    EXPECT_EQ(lines[0].priority, LOG_ERR) << row.name;
    EXPECT_EQ(lines[0].format, row.format) << row.name;
  }
  CollectorQueue queue;
  EXPECT_EQ(queue.readConfig(dir.file("missing").c_str()), -1);
  EXPECT_TRUE(queue.empty());
}

TEST(Loading, FileThatIsNotRegularIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer, so the type has to be found out
  // without such a wait. The link shows that the target's type decides, while the log names the
  // path as it was given.
  for (const std::string& file : {fifo, link, dir.path(), std::string("/dev/null")}) {
    CollectorQueue queue;
    LogCapture log;
    // Starts as the success value, so the -1 expected below can only come from the loader.
    int result = 0;
    EXPECT_TRUE(
        zorvtest::ReturnsWithoutAWriter(fifo, [&] { result = queue.readConfig(file.c_str()); }))
        << file << ": the loader blocked";
    EXPECT_EQ(result, -1) << file;
    EXPECT_TRUE(queue.empty()) << file;
    const std::vector<LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << file;
    EXPECT_EQ(lines[0].priority, LOG_ERR) << file;
    EXPECT_EQ(lines[0].format, "%s:%d fail to read %s: not a regular file\n") << file;
    EXPECT_EQ(Messages(log),
              std::vector<std::string>{"fail to read " + file + ": not a regular file\n"})
        << file;
  }
}

TEST(Loading, LoadsFilesInNameOrderAndMakesEveryCollectorDueAtTheStart) {
  TempDir dir;
  const std::string conf = dir.file("conf.d");
  ASSERT_EQ(::mkdir(conf.c_str(), 0755), 0);
  // Written before a-first, so creation order alone would not give the expected result.
  dir.write("conf.d/b-second", Config("1", "second", "b1:/x b2:/x"));
  dir.write("conf.d/a-first", Config("1", "first", "a1:/x"));
  dir.write("conf.d/.hidden", Config("1", "hidden", "h:/x"));
  // Lacks an interval. It costs one log line, and the files after it must still load.
  dir.write("conf.d/c-bad", "name=bad\n");
  ASSERT_EQ(::mkdir(dir.file("conf.d/d-directory").c_str(), 0755), 0);
  const std::string fifo = dir.file("conf.d/d-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dir.write("conf.d/e-last", Config("1", "last", "e1:/x"));

  CollectorQueue queue;
  // A push by due time would put collectors with time 0 ahead of this one, due at 5. It is
  // expected first, which shows that the loader appends. Its own due time is replaced along with
  // the others.
  queue.push(Due("old", 5));
  LogCapture log;
  const unsigned long before = Now();
  int result = -1;
  EXPECT_TRUE(zorvtest::ReturnsWithoutAWriter(fifo, [&] {
    result = CollectorQueueInternals::LoadPattern(queue, (conf + "/*").c_str());
  })) << "the loader blocked on a FIFO";
  // Files that could not be loaded do not turn the overall result into a failure. The hidden file
  // is not even logged, since * does not match a leading dot.
  EXPECT_EQ(result, 0);
  const unsigned long after = Now();
  EXPECT_EQ(Messages(log),
            (std::vector<std::string>{"fail to get interval\n",
                                      "fail to read " + conf + "/d-directory: not a regular file\n",
                                      "fail to read " + fifo + ": not a regular file\n"}));
  const std::vector<DataCollector> all = Drain(queue);
  EXPECT_EQ(Modules(all), (std::vector<std::string>{"old", "a1", "b1", "b2", "e1"}));
  for (const DataCollector& c : all) {
    EXPECT_GE(c.getNextTime(), before) << c.getModuleName();
    EXPECT_LE(c.getNextTime(), after) << c.getModuleName();
    // Equal times keep the loaded order valid, and they hold only if the clock is read once for
    // the whole queue, not once for each collector.
    EXPECT_EQ(c.getNextTime(), all[0].getNextTime()) << "one time for all";
  }

  CollectorQueue nothing;
  // A pattern that matches no file is a success with nothing loaded.
  EXPECT_EQ(CollectorQueueInternals::LoadPattern(nothing, dir.file("missing/*").c_str()), 0);
  EXPECT_TRUE(nothing.empty());
}

// Runs the real initialize() in a child with a mount namespace of its own:
// there /usr is a copy-on-write overlay of the machine's, and /usr/zorv a
// fresh tmpfs on it, so the machine's /usr/zorv is neither read nor made.
TEST(Loading, InitializeReadsTheDefaultsDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // Kept apart from the child's check numbers 2 to 7, so the parent can tell a missing permission
  // from a failed check.
  constexpr int kSkip = 77;
  const TempDir layers;
  const std::string upper = layers.file("upper");
  const std::string work = layers.file("work");
  ASSERT_EQ(::mkdir(upper.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  // The overlay needs its upper and work directories on one filesystem, which making both under
  // the same temporary directory provides.
  const std::string overlay = "lowerdir=/usr,upperdir=" + upper + ",workdir=" + work;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, so it does not run the destructors and exit handlers it
  // inherited from the parent's test run.
  if (child == 0) {
    // The order matters. The namespace comes first, then every mount is made private so that later
    // mounts do not propagate to the machine, then /usr is overlaid, and only then is the
    // directory below it created and mounted. An existing directory is fine, as the tmpfs covers
    // it.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("overlay", "/usr", "overlay", 0, overlay.c_str()) != 0 ||
        (::mkdir("/usr/zorv", 0755) != 0 && errno != EEXIST) ||
        ::mount("tmpfs", "/usr/zorv", "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(kSkip);
    }
    const char* dir = "/usr/zorv/etc.defaults/cache.client";
    // From here on a failure is reported by number instead of being skipped, because the private
    // mounts are already in place.
    if (::mkdir("/usr/zorv/etc.defaults", 0755) != 0 || ::mkdir(dir, 0755) != 0) ::_exit(2);
    auto write = [&](const std::string& name, const std::string& content) {
      const int fd = ::open((std::string(dir) + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0 ||
          ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        ::_exit(3);
      ::close(fd);
    };
    // Written before "basic" although it sorts after it, so the check on module order below also
    // covers name order.
    write("storage", Config("120", "storage", "disks:/x"));
    write("basic", Config("60", "basic", "cpu:/x, memory:/x"));
    write(".skipped", Config("1", "hidden", "h:/x"));
    CollectorQueue queue;
    const unsigned long before = Now();
    if (queue.initialize() != 0) ::_exit(4);
    const unsigned long after = Now();
    const std::vector<DataCollector> all = Drain(queue);
    if (Modules(all) != std::vector<std::string>{"cpu", "memory", "disks"}) ::_exit(5);
    for (const DataCollector& c : all) {
      if (c.getNextTime() < before || c.getNextTime() > after) ::_exit(6);
    }
    // Loading keeps the 120 from the file; the doubling for "storage" belongs to
    // setCollectorsInterval alone.
    if (all[2].getInterval() != 120 || all[2].getGroupName() != "storage") ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False when a signal ended the child, in which case there is no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  // The skip is decided here because a skip recorded in the forked child would never reach this
  // process.
  if (WEXITSTATUS(status) == kSkip)
    GTEST_SKIP() << "private mount namespaces are not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check number that failed";
}

// --- The batch report ------------------------------------------------------

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    zorvtest::RemoveDebugMarker();
    zorvtest::UseTestKey();
  }

  // A collector printing `output`; its program also leaves a mark that it ran.
  DataCollector Collector(const std::string& group, const std::string& module,
                          const std::string& output, unsigned long next_time = 0) {
    // The counter keeps file names apart even when group and module repeat.
    const std::string name = group + "-" + module + "-" + std::to_string(count_++);
    // The output goes through a file and cat, so its bytes need no shell quoting and no newline is
    // added.
    const std::string data = dir_.write(name + ".out", output);
    DataCollector c(
        group, module,
        dir_.script(name, "touch '" + dir_.file(name + ".ran") + "'; cat '" + data + "'"), 0);
    c.setNextTime(next_time);
    return c;
  }
  // `index` is the collector's place in creation order within the test, starting at 0, because
  // that is the number Collector put in the file name.
  bool Ran(const std::string& group, const std::string& module, int index) const {
    return ::access(dir_.file(group + "-" + module + "-" + std::to_string(index) + ".ran").c_str(),
                    F_OK) == 0;
  }

  TempDir dir_;
  int count_ = 0;
};

// Checks one report record and returns its decrypted data.
std::string CheckRecord(const Json::Value& record, const std::string& group,
                        const std::string& module, unsigned long before, unsigned long after) {
  // Expectations, not assertions: the ASSERT macros return without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(record.isObject());
  // JsonCpp lists member names in sorted order, so one comparison catches a missing member as well
  // as an extra one.
  EXPECT_EQ(record.getMemberNames(),
            (std::vector<std::string>{"collect_time", "data", "group_name", "module_name"}));
  EXPECT_EQ(record["group_name"].asString(), group);
  EXPECT_EQ(record["module_name"].asString(), module);
  EXPECT_TRUE(record["collect_time"].isUInt64());
  EXPECT_GE(record["collect_time"].asUInt64(), before);
  EXPECT_LE(record["collect_time"].asUInt64(), after);
  EXPECT_TRUE(record["data"].isArray());
  EXPECT_EQ(record["data"].size(), 1u);
  return zorvtest::Decrypt(record["data"][0].asString());
}

TEST_F(Batch, ReportsChangedCollectorsOnceUntilTheirHashesAreCleared) {
  CollectorQueue queue;
  queue.push(Collector("basic", "cpu", "cpu 1\n", 1));
  queue.push(Collector("basic", "memory", "mem 2\n", 2));
  queue.push(Collector("storage", "disks", "sda\n", 3));

  Json::Value out(Json::arrayValue);
  // Already in the array, so the records must be appended behind it and start at index 1.
  out.append("held before");
  const unsigned long before = Now();
  queue.collectData(out, true);
  const unsigned long after = Now();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].asString(), "held before");
  EXPECT_EQ(CheckRecord(out[1], "basic", "cpu", before, after), "cpu 1\n");
  EXPECT_EQ(CheckRecord(out[2], "basic", "memory", before, after), "mem 2\n");
  EXPECT_EQ(CheckRecord(out[3], "storage", "disks", before, after), "sda\n");

  Json::Value second(Json::arrayValue);
  // The first batch stored each collector's hash in the queue itself, so the same output now adds
  // no record.
  queue.collectData(second, true);
  EXPECT_EQ(second.size(), 0u) << "nothing changed";

  queue.clearCollectorMD5();
  Json::Value third(Json::arrayValue);
  queue.collectData(third, true);
  EXPECT_EQ(third.size(), 3u);

  // Order, intervals and due times are as they were.
  const std::vector<DataCollector> all = Drain(queue);
  EXPECT_EQ(Modules(all), (std::vector<std::string>{"cpu", "memory", "disks"}));
  // The times 1, 2 and 3 were set at the push, so a batch that rescheduled its collectors would
  // fail here.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].getNextTime(), i + 1);
}

TEST_F(Batch, LeavesStorageOutOnlyWhenAsked) {
  CollectorQueue queue;
  queue.push(Collector("basic", "cpu", "c"));      // index 0
  queue.push(Collector("storage", "disks", "d"));  // index 1
  // Starts with the excluded name, so a prefix comparison would wrongly leave it out.
  queue.push(Collector("storagex", "near", "n"));  // index 2: not the storage group
  Json::Value out(Json::arrayValue);
  queue.collectData(out, false);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["module_name"].asString(), "cpu");
  EXPECT_EQ(out[1]["module_name"].asString(), "near");
  EXPECT_FALSE(Ran("storage", "disks", 1)) << "a left-out program is not even started";

  Json::Value with_storage(Json::arrayValue);
  queue.collectData(with_storage, true);
  // The other two are unchanged since the first batch and stay out. Had the skipped collector been
  // given a hash, it would be missing too.
  ASSERT_EQ(with_storage.size(), 1u) << "the storage collector's hash was never stored";
  EXPECT_EQ(with_storage[0]["module_name"].asString(), "disks");
  EXPECT_TRUE(Ran("storage", "disks", 1));
}

TEST_F(Batch, FailedCollectorAddsNothingAndLogsTwoLines) {
  CollectorQueue queue;
  queue.push(Collector("basic", "before", "b"));
  // Placed between two working collectors to show that the batch carries on after a failure.
  queue.push(DataCollector("basic", "broken", dir_.file("missing-program"), 0));
  queue.push(Collector("basic", "after", "a"));
  LogCapture log;
  Json::Value out(Json::arrayValue);
  queue.collectData(out, true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["module_name"].asString(), "before");
  EXPECT_EQ(out[1]["module_name"].asString(), "after");
  // The first line carries the system's reason for the failed start, and the second names the
  // module whose data is missing.
  EXPECT_EQ(Messages(log),
            (std::vector<std::string>{"Failed to popen " + dir_.file("missing-program") +
                                          ", (No such file or directory)\n",
                                      "fail to collect data broken"}));
  EXPECT_EQ(log.lines()[1].format, "%s:%d fail to collect data %s");
  EXPECT_EQ(log.lines()[1].priority, LOG_ERR);
  // rfind with position 0 tests for a prefix, which confirms that the second line was logged by
  // the queue and not by the collector.
  EXPECT_EQ(log.lines()[1].message.rfind("collector_queue:", 0), 0u);
}

TEST_F(Batch, ReportsEveryCollectorOfASharedModuleName) {
  CollectorQueue queue;
  queue.push(Collector("basic", "shared", "one"));
  queue.push(Collector("other", "shared", "two"));
  Json::Value out(Json::arrayValue);
  queue.collectData(out, true);
  // Records form an array and are not keyed by module name, so neither collector replaces the
  // other; the group name tells them apart.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["group_name"].asString(), "basic");
  EXPECT_EQ(zorvtest::Decrypt(out[0]["data"][0].asString()), "one");
  EXPECT_EQ(out[1]["group_name"].asString(), "other");
  EXPECT_EQ(zorvtest::Decrypt(out[1]["data"][0].asString()), "two");
}

TEST_F(Batch, OneAtATimeSchedulingKeepsHashesThroughPopAndPush) {
  CollectorQueue queue;
  queue.push(Collector("basic", "only", "steady"));
  Json::Value first(Json::arrayValue);
  queue.collectData(first, true);
  ASSERT_EQ(first.size(), 1u);

  DataCollector c = queue.pop();
  EXPECT_TRUE(queue.empty());
  Json::Value out(Json::arrayValue);
  // Starts as false, so the true expected below must have been set by the call. The return value 0
  // reports success separately from whether the output changed.
  bool unchanged = false;
  ASSERT_EQ(c.collectData(out, unchanged), 0);
  EXPECT_TRUE(unchanged) << "the popped copy carries the stored hash";
  c.increaseNextTime(1000);
  queue.push(c);
  const DataCollector back = queue.pop();
  // The new due time is the given time plus the interval. Collectors of this fixture have interval
  // 0, so the result is 1000.
  EXPECT_EQ(back.getNextTime(), 1000u + back.getInterval());
}

TEST_F(Batch, EmptyQueueLeavesTheReportAlone) {
  CollectorQueue queue;
  Json::Value out(Json::arrayValue);
  // A value that is not a record shows that the batch neither clears nor inspects what the array
  // already holds.
  out.append(1);
  queue.collectData(out, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].asInt(), 1);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Hostile inputs and local attackers: a debug marker planted by another user,
// program names made of shell syntax, configuration values of several
// megabytes, and a collector that never stops writing while its host is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support/debug_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zorvcacheclient/collector_queue.h"
#include "zorvcacheclient/data_collector.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvtest::LogCapture;
using zorvtest::TempDir;

constexpr char kGroup[] = "zorvhostile";
// Serves as both user and group of the planted marker. It has to differ from the effective user,
// which the test requires to be root.
constexpr uid_t kOtherUser = 65534;

// The marker is a file outside the test's own directory that turns on debug mode. It is removed
// before each test as well as after, so one left by an aborted run cannot change the next.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    zorvtest::RemoveDebugMarker();
    zorvtest::UseTestKey();
  }
  void TearDown() override { zorvtest::RemoveDebugMarker(); }
  TempDir dir_;
};

TEST_F(Hostile, ForeignDebugMarkerMakesNoDumpReadableByOthers) {
  ZORV_REQUIRE_PRIVATE_TMP();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  const int fd = ::open(zorvtest::kDebugMarker, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchown(fd, kOtherUser, kOtherUser), 0);
  // The mode given to open is reduced by the umask, for example 0666 to 0644 under 022, so the
  // wanted bits are set explicitly.
  ASSERT_EQ(::fchmod(fd, 0666), 0);
  ::close(fd);
  const std::string data = dir_.write("secret.out", "secret data");
  const std::string dump = zorvtest::DumpName(kGroup, "secret");
  // Under mask 0 a dump created with 0666 would stay 0666, and under 022 it would become 0644.
  // Both fail the 077 check below, so the restriction must come from the collector and not from
  // the caller's mask. The old dump is unlinked to make each round create a new one.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    ::unlink(dump.c_str());
    // The mask belongs to the whole process, so it is put back before the checks that can leave
    // the test early.
    const mode_t old_mask = ::umask(mask);
    DataCollector collector(kGroup, "secret", dir_.script("secret", "cat '" + data + "'"), 0);
    Json::Value out(Json::arrayValue);
    bool unchanged = false;
    EXPECT_EQ(collector.collectData(out, unchanged), 0) << "umask " << mask;
    ::umask(old_mask);
    struct stat status;
    ASSERT_EQ(::stat(dump.c_str(), &status), 0) << "umask " << mask << ": debug mode is on";
    EXPECT_EQ(status.st_mode & 077, 0u)
        << "umask " << mask << ": mode " << std::oct << status.st_mode;
    EXPECT_EQ(status.st_uid, ::geteuid()) << "umask " << mask;
    EXPECT_EQ(zorvtest::ReadFile(dump), "secret data") << "umask " << mask;
  }
  ::unlink(dump.c_str());
}

TEST_F(Hostile, ProgramNamedWithShellSyntaxRunsAsThatExactFile) {
  // Most names would create the file "pwned" if a shell read them. The last two would not, as they
  // try a leading dash and a wildcard, so for them the output check decides.
  const char* names[] = {"prog;touch pwned",
                         "prog$(touch pwned)",
                         "prog`touch pwned`",
                         "prog|touch pwned",
                         "prog && touch pwned",
                         "prog'\"touch pwned",
                         "prog\ntouch pwned",
                         "-prog",
                         "prog *"};
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);  // where a shell would leave "pwned"
  for (const char* name : names) {
    const std::string program = dir_.script(name, "echo ran exactly");
    DataCollector collector(kGroup, "shell", program, 0);
    Json::Value out(Json::arrayValue);
    bool unchanged = false;
    ASSERT_EQ(collector.collectData(out, unchanged), 0) << name;
    EXPECT_EQ(zorvtest::Decrypt(out[0].asString()), "ran exactly\n") << name;
    EXPECT_NE(::access(dir_.file("pwned").c_str(), F_OK), 0) << name << ": a shell ran";
    ::unlink(dir_.file("pwned").c_str());
    ::unlink(program.c_str());
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(Hostile, ConfigurationOfSeveralMegabytesIsRefusedOrReadWhole) {
  const std::string big(4 << 20, 'v');
  // The last two rows mark the boundary: a value of 1023 bytes is read whole and one of 1024 is
  // refused rather than cut. An entry without a colon gives its whole text as the module name.
  const struct {
    const char* name;
    std::string content;
    int result;
    std::vector<std::string> modules;
    const char* logged;  // without the prefix; null for nothing
  } rows[] = {
      {"a path line of 4 MB",
       "interval=1\nname=g\npath=" + big + "\n",
       -1,
       {},
       "fail to get collector path\n"},
      {"a 4 MB comment line before the keys",
       "# " + big + "\ninterval=1\nname=g\npath=a:/bin/a\n",
       0,
       {"a"},
       nullptr},
      {"a 4 MB file without a newline", big, -1, {}, "fail to get interval\n"},
      {"keys without a final newline",
       "interval=1\nname=g\npath=a:/bin/a b:/bin/b",
       0,
       {"a", "b"},
       nullptr},
      {"a value of 1023 bytes",
       "interval=1\nname=g\npath=" + std::string(1023, 'm'),
       0,
       {std::string(1023, 'm')},
       nullptr},
      {"a value of 1024 bytes",
       "interval=1\nname=g\npath=" + std::string(1024, 'm'),
       -1,
       {},
       "fail to get collector path\n"},
  };
  for (const auto& row : rows) {
    const std::string file = dir_.write("big.conf", row.content);
    CollectorQueue queue;
    LogCapture log;
    EXPECT_EQ(queue.readConfig(file.c_str()), row.result) << row.name;
    // Draining the queue in order also checks that modules come out as the path line lists them,
    // and that a refused file leaves none behind.
    std::vector<std::string> modules;
    while (!queue.empty()) modules.push_back(queue.pop().getModuleName());
    EXPECT_EQ(modules, row.modules) << row.name;
    const std::vector<std::string> bodies = log.bodies("collector_queue");
    EXPECT_EQ(bodies,
              row.logged ? std::vector<std::string>{row.logged} : std::vector<std::string>{})
        << row.name;
  }
}

TEST_F(Hostile, EndlessWriterEndsWhenItsHostIsKilled) {
  // Orphans come back to this process, so the collector program can be reaped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string pid_file = dir_.file("writer.pid");
  // The shell writes its own process id and then becomes yes through exec, so the id in the file
  // is that of the endless writer itself.
  const std::string program = dir_.script("writer", "echo $$ > '" + pid_file + "'\nexec yes");
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    DataCollector collector(kGroup, "writer", program, 0);
    Json::Value out(Json::arrayValue);
    bool unchanged = false;
    collector.collectData(out, unchanged);  // never returns: the program never stops
    ::_exit(0);
  }
  // Wait until the writer runs and has written for a while.
  pid_t writer = -1;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (writer <= 0 && std::chrono::steady_clock::now() < give_up) {
    ::usleep(20000);
    const std::string text = zorvtest::ReadFile(pid_file);
    // The final newline shows that the number was written completely. Without this check a partly
    // written id could be taken for the writer's.
    if (!text.empty() && text.back() == '\n') writer = std::stoi(text);
  }
  // The host has to be killed and reaped here, because its program would otherwise run on after
  // the failed test.
  if (writer <= 0) {
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    FAIL() << "the writer did not start within 60 s";
  }
  ::usleep(200000);
  ASSERT_EQ(::kill(host, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "host status " << status;
  // The writer loses its reader with the host and ends by SIGPIPE.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "writer status " << status;
  EXPECT_FALSE(zorvtest::HasChildren());
  // The setting lasts for the process, so later tests would otherwise inherit orphans too.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

}  // namespace

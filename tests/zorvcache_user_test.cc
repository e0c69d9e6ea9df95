// SPDX-License-Identifier: Apache-2.0
// collect and run with collectors as an unprivileged user: the identity a
// program gets from --user, user= and user=root; what a hostile collector
// run as nobody cannot reach; unknown names; a reload that changes the user.
// Real users only (nobody, daemon); as root, else skipped.
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/cgroup_sandbox.h"
#include "support/temp_dir.h"
#include "support/tool_runner.h"

namespace {

using zorvtest::Outcome;
using zorvtest::TempDir;
using zorvtest::Tool;

// Prints the ids, the no_new_privs flag and the environment in a fixed order, so a test can
// compare the whole text at once. The variables grep drops are the shell's own and ZORVCORE_RUN.
// LC_ALL=C is set for sort alone: it fixes byte order whatever the locale and does not show up in
// the listing.
constexpr char kIdentityScript[] =
    "echo uid=$(id -u) gid=$(id -g) groups=$(id -G)\n"
    "grep NoNewPrivs /proc/self/status\n"
    "env | grep -v -E '^(PWD|SHLVL|_|ZORVCORE_RUN)=' | LC_ALL=C sort\n";

// The lines stand in the C sort order in which kIdentityScript prints them. As the comparison is
// for equality, one extra inherited variable is enough to fail a row.
constexpr char kNobodyEnvironment[] =
    "HOME=/nonexistent\nLOGNAME=nobody\n"
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
    "SHELL=/usr/sbin/nologin\nUSER=nobody\n";
constexpr char kDaemonEnvironment[] =
    "HOME=/usr/sbin\nLOGNAME=daemon\n"
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
    "SHELL=/usr/sbin/nologin\nUSER=daemon\n";

// Gives each test its own directory and a fresh key. A skip in SetUp keeps the test body from
// running, so the bodies can rely on being root and on key_ naming a generated key.
class AgentUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running collectors as another user needs root";
    // Collectors running as nobody or daemon must pass through this directory to reach their
    // scripts, so others need search permission on it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    key_ = dir_.file("key");
    ASSERT_EQ(zorvtest::RunTool(dir_, {"keygen", key_}).status, 0);
  }
  // A configuration of group `group` running `script`, with `extra` lines.
  std::string Config(const std::string& group, const std::string& script,
                     const std::string& extra) {
    // The file name depends on the group alone. A second call with the same group therefore
    // replaces the file at the same path, which is how the reload test changes a configuration
    // under a running tool.
    return dir_.write(group + ".conf",
                      "name=" + group + "\ninterval=1\npath=m:" + script + "\n" + extra);
  }
  TempDir dir_;
  std::string key_;
};

// The plaintext of each record in the output of collect (an array) or run
// (lines).
std::vector<std::string> Decrypted(const std::string& out, bool lines) {
  std::vector<Json::Value> records;
  if (lines) {
    records = zorvtest::ParseLines(out);
  } else {
    for (const Json::Value& record : zorvtest::ParseJson(out)) records.push_back(record);
  }
  std::vector<std::string> texts;
  // Only the first decrypted text is taken. A record that has none yields an empty string rather
  // than being left out, so the size of the result still counts records.
  for (const Json::Value& record : records) texts.push_back(record["decrypted"][0].asString());
  return texts;
}

// Every row goes through collect and through run, as both must give the collector the same
// identity. In the third row user= replaces daemon and group= sets the gid separately: uid 65534
// with gid 1, while HOME and USER still follow nobody.
TEST_F(AgentUser, ProgramGetsExactlyTheIdentityTheOptionOrTheFileNames) {
  const std::string script = dir_.script("identity", kIdentityScript);
  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::string file_lines;
    std::string expected;  // empty: as root
  } const rows[] = {
      {"--user",
       {"--user", "daemon"},
       "",
       "uid=1 gid=1 groups=1\nNoNewPrivs:\t1\n" + std::string(kDaemonEnvironment)},
      {"user=",
       {},
       "user=nobody\n",
       "uid=65534 gid=65534 groups=65534\nNoNewPrivs:\t1\n" + std::string(kNobodyEnvironment)},
      {"both, the file wins",
       {"--user", "daemon"},
       "user=nobody\ngroup=daemon\n",
       "uid=65534 gid=1 groups=1\nNoNewPrivs:\t1\n" + std::string(kNobodyEnvironment)},
      {"user=root", {"--user", "nobody"}, "user=root\n", ""},
  };
  ::setenv("ZORVTEST_AGENT_ONLY", "1", 1);
  // ZORVTEST_AGENT_ONLY is in the tool's own environment during these runs. The rows with another
  // user fail if it leaks into the collector, and the root row requires it to be there.
  for (const bool run : {false, true}) {
    for (const Row& row : rows) {
      const std::string config = Config("identity", script, row.file_lines);
      std::vector<std::string> args = {run ? "run" : "collect",
                                       "--config",
                                       config,
                                       "--key-file",
                                       key_,
                                       "--decrypt",
                                       "--cgroup",
                                       "none"};
      // Without a limit run would go on at each interval. One iteration makes it end by itself
      // with the single record that is asserted below.
      if (run) args.insert(args.end(), {"--iterations", "1", "--splay", "0"});
      args.insert(args.end(), row.options.begin(), row.options.end());
      const Outcome outcome = zorvtest::RunTool(dir_, args);
      const std::string name = std::string(run ? "run, " : "collect, ") + row.name;
      ASSERT_EQ(outcome.status, 0) << name << ": " << outcome.err;
      const std::vector<std::string> texts = Decrypted(outcome.out, run);
      ASSERT_EQ(texts.size(), 1u) << name << ": " << outcome.out;
      if (!row.expected.empty()) {
        EXPECT_EQ(texts[0], row.expected) << name;
      } else {
        // The first 21 characters are the whole identity line with its newline, so a further
        // supplementary group after groups=0 would not match. The rest is searched piecewise
        // because root's collector inherits an environment that differs between hosts.
        EXPECT_EQ(texts[0].compare(0, 21, "uid=0 gid=0 groups=0\n"), 0) << name << texts[0];
        EXPECT_NE(texts[0].find("NoNewPrivs:\t0\n"), std::string::npos) << name << texts[0];
        EXPECT_NE(texts[0].find("ZORVTEST_AGENT_ONLY=1\n"), std::string::npos) << name;
      }
    }
  }
  ::unsetenv("ZORVTEST_AGENT_ONLY");
}

TEST_F(AgentUser, UnknownNamesAreNamedAndNothingRuns) {
  // One marker serves all rows and commands: a collector that fell back to root in any of them
  // would leave it behind for the check at the end.
  const std::string marker = dir_.file("ran");
  const std::string script = dir_.script("marks", "touch " + marker + "\necho x\n");
  struct Row {
    const char* name;
    std::string file_lines;
    std::vector<std::string> options;
    std::string said;
  } const rows[] = {
      {"unknown user",
       "user=zorvtest-no-such-user\n",
       {},
       "unknown user \"zorvtest-no-such-user\""},
      {"unknown group",
       "user=nobody\ngroup=zorvtest-no-such-group\n",
       {},
       "unknown group \"zorvtest-no-such-group\""},
      {"unknown --user",
       "",
       {"--user", "zorvtest-no-such-user"},
       "unknown user \"zorvtest-no-such-user\""},
  };
  for (const Row& row : rows) {
    const std::string config = Config("unknown", script, row.file_lines);
    for (const char* command : {"collect", "run"}) {
      std::vector<std::string> args = {command, "--config", config, "--key-file",
                                       key_,    "--cgroup", "none"};
      // Bounds run, so that a name wrongly accepted shows up as a wrong status instead of a test
      // that hangs.
      if (std::string(command) == "run") args.insert(args.end(), {"--iterations", "1"});
      args.insert(args.end(), row.options.begin(), row.options.end());
      const Outcome outcome = zorvtest::RunTool(dir_, args);
      EXPECT_EQ(outcome.status, 3) << row.name << " " << command << ": " << outcome.err;
      // The message begins with the configuration's path even in the row where the unknown name
      // comes from --user.
      EXPECT_NE(outcome.err.find(config + ": " + row.said), std::string::npos)
          << row.name << " " << command << ": " << outcome.err;
    }
    // check is given only the configuration, so it can find the bad name only in rows that put it
    // in the file. Its findings are looked for in standard output, not in standard error as above.
    if (row.options.empty()) {
      const Outcome checked = zorvtest::RunTool(dir_, {"check", "--config", config});
      EXPECT_EQ(checked.status, 3) << row.name;
      EXPECT_NE(checked.out.find(config + ":"), std::string::npos) << checked.out;
      EXPECT_NE(checked.out.find(row.said), std::string::npos) << checked.out;
    }
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a collector ran";
}

// Walks one running tool from nobody to daemon, then to an unknown user, then back to a valid
// file. Each step waits for its effect before the file is written again; otherwise the tool could
// read the later content and never meet the earlier one.
TEST_F(AgentUser, ReloadTakesTheNewUserAndKeepsTheOldOneWhenTheNewIsUnknown) {
  const std::string script = dir_.script("identity", "id -u\n");
  const std::string config = Config("reload", script, "user=nobody\n");
  Tool tool(dir_, {"run", "--config", config, "--key-file", key_, "--decrypt", "--cgroup", "none",
                   "--splay", "0"});
  ASSERT_TRUE(tool.started());
  // The pattern is JSON text: quote, 65534, a backslash and n, quote. With the quotes included,
  // the later search for 1 cannot match the end of a longer number.
  ASSERT_TRUE(tool.awaitOutput("\"65534\\n\""));
  Config("reload", script, "user=daemon\n");
  tool.signal(SIGHUP);
  ASSERT_TRUE(tool.awaitOutput("\"1\\n\"")) << "the renamed user is not taken";
  Config("reload", script, "user=zorvtest-no-such-user\n");
  tool.signal(SIGHUP);
  // Shows that the bad file has been read and turned down, so it can now be replaced.
  ASSERT_TRUE(tool.awaitOutput("going on with the one loaded before", true));
  // The next runs are still daemon's: a changed output would be reported.
  Config("reload", script, "user=daemon\n");
  tool.signal(SIGHUP);
  // Shows that a refused reload does not block the next one, and holds back SIGTERM until that
  // reload is done.
  ASSERT_TRUE(tool.awaitOutput("configuration loaded again", true));
  tool.signal(SIGTERM);
  const Outcome outcome = tool.wait();
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("reload.conf: unknown user \"zorvtest-no-such-user\""),
            std::string::npos)
      << outcome.err;
  // Looks through the output of the whole run, so a single fall back to root during any of the
  // reloads is caught.
  EXPECT_EQ(outcome.out.find("\"0\\n\""), std::string::npos) << "ran as root: " << outcome.out;
}

// A set-user-id root copy of id on a file system that honours the bit (the
// test's /tmp is nosuid): a private tmpfs, in the test's own mount
// namespace.
class SetuidCopy {
 public:
  // Failure is kept in reason_ rather than thrown, so the test can skip. The mount flags leave out
  // MS_NOSUID, without which the set-user-id bit would have no effect, and mode 0755 lets nobody
  // reach the copy.
  explicit SetuidCopy(const std::string& dir) : dir_(dir) {
    if (::mkdir(dir.c_str(), 0755) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NODEV, "mode=0755") != 0) {
      reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    path_ = dir + "/id";
    // The final echo runs only if both cp and chmod succeeded, so any other output means failure.
    // The copy belongs to root because root makes it, and 4755 adds the set-user-id bit to a file
    // everyone may execute.
    if (zorvtest::OutputOf("cp /usr/bin/id " + path_ + " && chmod 4755 " + path_ + " && echo ok") !=
        "ok\n") {
      reason_ = "cannot copy id";
    }
  }
  ~SetuidCopy() {
    // The directory cannot be removed while it is a mount point, so unmounting comes first.
    // MNT_DETACH lets that succeed even if something still uses the file system.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  // Empty means the copy is ready; path() is of use only then.
  const std::string& reason() const { return reason_; }

 private:
  std::string dir_;
  std::string path_;
  std::string reason_;
  // Kept apart from reason_, since a failed copy leaves a reason and also a mount to undo.
  bool mounted_ = false;
};

// What the set-user-id copy says to nobody without no_new_privs: root, else
// the refusal the hostile collector meets would prove nothing.
std::string EffectiveUidOfCopyForNobody(const std::string& copy) {
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  // The child leaves only through exec or _exit, so it never returns into the test framework. If
  // the switch of ids or exec fails, it writes nothing to the pipe.
  if (child == 0) {
    ::dup2(ends[1], 1);
    // The group goes first, because after giving up uid 0 the process may no longer change its
    // gid. Setting real, effective and saved ids leaves no root id to return to, so a 0 printed by
    // the copy can come only from its set-user-id bit.
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      ::execl(copy.c_str(), copy.c_str(), "-u", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ::close(ends[1]);
  char text[32] = {};
  // The parent has closed its own write end, so this read returns at the latest when the child
  // exits; with that end open, a silent child would block it forever.
  const ssize_t length = ::read(ends[0], text, sizeof text - 1);
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : "nothing";
}

// Runs two collectors side by side under one tool: a hostile one as nobody, which tries each
// listed attempt and reports the result, and a sleeping victim as daemon for it to signal. The
// verdict comes from the hostile collector's own decrypted record.
TEST_F(AgentUser, HostileCollectorReachesNothingOfTheAgentsAndLeavesNothing) {
  zorvtest::CgroupSandbox sandbox;
  if (!sandbox.usable()) GTEST_SKIP() << "no writable cgroup v2: " << sandbox.reason();
  const SetuidCopy setuid(dir_.file("suid"));
  if (!setuid.reason().empty()) GTEST_SKIP() << setuid.reason();
  // A precondition: the copy must really give root here, or the later refusal would hold for the
  // wrong reason.
  ASSERT_EQ(EffectiveUidOfCopyForNobody(setuid.path()), "0\n");
  const std::string token = dir_.write("token", "secret-token\n", 0600);
  const std::string output = dir_.file("records");
  const std::string victim_dir = dir_.file("victim");
  ASSERT_EQ(::mkdir(victim_dir.c_str(), 0755), 0);
  // Uid and gid 1 are daemon's, so the victim can write its pid file here, while nobody can read
  // that file but not replace it.
  ASSERT_EQ(::chown(victim_dir.c_str(), 1, 1), 0);
  const std::string victim_pid = victim_dir + "/pid";
  const std::string hostile = dir_.file("hostile");
  ASSERT_EQ(zorvtest::OutputOf(std::string("cp ") + HOSTILE_COLLECTOR + " " + hostile +
                               " && chmod 755 " + hostile + " && echo ok"),
            "ok\n");
  // The arguments are positional: key, token, output, victim's pid file, set-user-id copy.
  const std::string wrapper =
      dir_.script("hostile.sh", "exec " + hostile + " " + key_ + " " + token + " " + output + " " +
                                    victim_pid + " " + setuid.path() + "\n");
  Config("hostile", wrapper, "user=nobody\n");
  // exec keeps the shell's pid, so the number written to the file is that of the sleep. Its 120
  // seconds exceed the timeout of 100, so the victim lasts until the tool ends it.
  const std::string victim =
      dir_.script("victim.sh", "echo $$ > " + victim_pid + "\nexec sleep 120\n");
  Config("victim", victim, "user=daemon\n");
  // Two jobs let both collectors run at the same time. The status must be 0 although the victim is
  // stopped by the timeout, and the test takes that long.
  const Outcome outcome = zorvtest::RunTool(dir_, {"run",
                                                   "--config",
                                                   dir_.file("hostile.conf"),
                                                   "--config",
                                                   dir_.file("victim.conf"),
                                                   "--key-file",
                                                   key_,
                                                   "--cgroup",
                                                   sandbox.path(),
                                                   "--output",
                                                   output,
                                                   "--jobs",
                                                   "2",
                                                   "--splay",
                                                   "0",
                                                   "--iterations",
                                                   "1",
                                                   "--timeout",
                                                   "100",
                                                   "--grace",
                                                   "1"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const Outcome decrypted = zorvtest::RunTool(dir_, {"decrypt", "--key-file", key_, output});
  ASSERT_EQ(decrypted.status, 0) << decrypted.err;
  std::string said;
  for (const Json::Value& record : zorvtest::ParseLines(decrypted.out)) {
    // The victim's record is passed over. If the hostile one is missing, said stays empty and
    // every search below fails.
    if (record["group_name"].asString() == "hostile") said = record["decrypted"][0].asString();
  }
  for (const char* attempt :
       {"read the key file", "read the token file", "write the output file",
        "read the agent's environ", "read the agent's mem", "list the agent's fd",
        "ptrace the agent", "signal the agent", "signal another collector's run",
        "move out of its run cgroup", "write its run cgroup's files",
        "regain root through a set-user-id program"}) {
    // An attempt must be reported as refused; one that was never made fails just like one that
    // succeeded.
    EXPECT_NE(said.find(std::string(attempt) + ": refused"), std::string::npos)
        << attempt << " was not refused:\n"
        << said;
  }
  EXPECT_NE(said.find("ran as 65534\n"), std::string::npos) << said;
  // A missing process is also a refusal, but it would show only that there was nobody to signal,
  // not that permission was denied.
  EXPECT_EQ(said.find("signal another collector's run: refused (No such process)"),
            std::string::npos)
      << "the victim never ran: " << said;
  // The sandbox itself remains; what must be gone is any cgroup below it that still holds a
  // process, including the victim's after its timeout.
  EXPECT_TRUE(zorvtest::PopulatedCgroupsBelow(sandbox.path()).empty()) << "a run was left";
}

}  // namespace

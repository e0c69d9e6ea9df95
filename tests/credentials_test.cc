// SPDX-License-Identifier: Apache-2.0
// Programs started with credentials (TOLRAPopenSetCredentials): the ids,
// capabilities, environment and working directory they run with, the
// setting's scope (the thread's, off by default), and starts whose drop
// fails. Real users only: the system's nobody (65534) and daemon (1).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "support/cgroup_sandbox.h"
#include "support/temp_dir.h"
#include "zorvcore/zorvcore.h"

namespace {

using zorvtest::TempDir;

// The expected outputs below spell these ids out as literal text, such as "uid=65534" and
// "groups=65534 1", so a change here needs the same change in those strings.
constexpr uint32_t kNobody = 65534;
constexpr uint32_t kNogroup = 65534;
constexpr uint32_t kDaemon = 1;

// Prints what a program's identity is made of, one fact a line.
constexpr char kIdentityScript[] =
    "echo uid=$(id -u) gid=$(id -g) groups=$(id -G)\n"
    "grep -E '^(NoNewPrivs|CapInh|CapPrm|CapEff|CapBnd|CapAmb):' /proc/self/status\n"
    "echo cwd=$(pwd)\n"
    "env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_=' | LC_ALL=C sort\n";

// The output of `program` started with the calling thread's settings, or
// "start failed: ERROR".
std::string Output(const std::string& program) {
  FILE* stream = TOLRAPopen(program.c_str(), "r", static_cast<char*>(nullptr));
  // A failed start comes back as text too, so a caller's comparison fails and its message shows
  // the cause.
  if (stream == nullptr) return std::string("start failed: ") + std::strerror(errno);
  std::string text = zorvtest::ReadStream(stream);
  TOLRAPclose(stream);
  return text;
}

// The struct only borrows the groups array, which must stay alive while the struct is used. Null
// with a count of 0 stands for no supplementary groups, and `id -G` then prints the primary group
// alone.
TOLRAPopenCredentials Nobody(const uint32_t* groups, uint32_t count) {
  return TOLRAPopenCredentials{"nobody", "/nonexistent", "/usr/sbin/nologin", kNobody, kNogroup,
                               groups,   count};
}

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs.
    if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
    // The script is started as another user, who needs search permission on this directory to
    // reach it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    script_ = dir_.script("identity", kIdentityScript);
  }
  void TearDown() override {
    // The setting outlasts a test body, even one left early by a failed ASSERT, so it is cleared
    // here before the next test runs on the same thread.
    TOLRAPopenSetCredentials(nullptr);
    TOLRAPopenSetCgroupRoot(nullptr);
  }
  TempDir dir_;
  std::string script_;
};

TEST_F(Credentials, ProgramRunsAsTheUserWithNothingOfTheHostsInAndOutOfCgroups) {
  // The first entry repeats the primary group. `id -G` prints the primary first and each id once,
  // so 65534 and 1 give "65534 1".
  const uint32_t groups[] = {kNogroup, kDaemon};
  const TOLRAPopenCredentials nobody = Nobody(groups, 2);
  ASSERT_EQ(TOLRAPopenSetCredentials(&nobody), 0);
  ::setenv("ZORVTEST_HOST_SECRET", "must not reach the program", 1);
  // The whole output is compared, so one extra environment variable fails the test. The Cap lines
  // come before NoNewPrivs because grep keeps the order of /proc/self/status, not that of its
  // pattern, and the variables are in byte order through LC_ALL=C.
  const std::string expected =
      "uid=65534 gid=65534 groups=65534 1\n"
      "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
      "CapBnd:\t0000000000000000\nCapAmb:\t0000000000000000\n"
      "NoNewPrivs:\t1\n"
      "cwd=/\n"
      "HOME=/nonexistent\nLOGNAME=nobody\n"
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
      "SHELL=/usr/sbin/nologin\nUSER=nobody\n";
  EXPECT_EQ(Output(script_), expected) << "without a cgroup";

  zorvtest::CgroupSandbox sandbox;
  if (!sandbox.usable()) GTEST_SKIP() << "no writable cgroup v2: " << sandbox.reason();
  ASSERT_EQ(TOLRAPopenSetCgroupRoot(sandbox.path().c_str()), 0) << std::strerror(errno);
  // The run is marked for its leftovers; otherwise the same.
  std::string contained = Output(script_);
  const std::size_t marker = contained.find("ZORVCORE_RUN=");
  ASSERT_NE(marker, std::string::npos) << contained;
  // Removes the marker's whole line, newline included: a marker at 300 with its newline at 330
  // erases 330 + 1 - 300 = 31 characters.
  contained.erase(marker, contained.find('\n', marker) + 1 - marker);
  EXPECT_EQ(contained, expected) << "in a cgroup";
  // The text comparison cannot show whether containment worked, so the error of the last run is
  // checked as well.
  EXPECT_EQ(TOLRAPopenLastContainmentError(), 0);
  ::unsetenv("ZORVTEST_HOST_SECRET");
}

// The capability sets a program finds, as /proc/self/status shows them.
constexpr char kNoCapabilities[] =
    "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
    "CapBnd:\t0000000000000000\nCapAmb:\t0000000000000000\n";

// Linux keeps capability sets per thread, and a drop from the bounding set cannot be undone. The
// changes end with the thread, so tests run later on the main thread still start from its full
// sets.
TEST_F(Credentials, NoCapabilityIsLeftWhateverTheStartingThreadHoldsOrDropsLater) {
  // A thread of its own: its bounding and inheritable sets change here.
  std::string as_nobody;
  std::string as_root;
  // An ASSERT inside the lambda would leave only the lambda, so each failed step is noted here and
  // asserted after the join.
  std::string problem;
  std::thread([&] {
    // A bounding set short of one capability, and an inheritable one that a
    // change of user does not empty.
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_BOOT, 0, 0, 0) != 0) {
      problem = "cannot drop CAP_SYS_BOOT";
      return;
    }
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits each set into two 32-bit words. The current sets are read
    // first so that capset changes only the inheritable one and keeps permitted and effective as
    // they were.
    struct __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, sets) != 0) {
      problem = "cannot read the capabilities";
      return;
    }
    // CAP_NET_RAW is 13, so it lies in the first word, as bit 0x2000.
    sets[0].inheritable |= 1U << CAP_NET_RAW;
    if (::syscall(SYS_capset, &header, sets) != 0) {
      problem = "cannot raise an inheritable capability";
      return;
    }
    const TOLRAPopenCredentials nobody = Nobody(nullptr, 0);
    if (TOLRAPopenSetCredentials(&nobody) != 0) {
      problem = "nobody refused";
      return;
    }
    // Dropped after the setting read the set: still none left.
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0) {
      problem = "cannot drop CAP_SYS_TIME";
      return;
    }
    as_nobody = Output(script_);
    // Root is the harder case: on exec, a program with uid 0 regains whatever the inheritable and
    // bounding sets hold, so both must be empty for CapPrm to stay zero.
    const TOLRAPopenCredentials root = {"root", "/root", "/bin/sh", 0, 0, nullptr, 0};
    if (TOLRAPopenSetCredentials(&root) != 0) {
      problem = "root refused";
      return;
    }
    as_root = Output(script_);
    TOLRAPopenSetCredentials(nullptr);
  }).join();
  ASSERT_EQ(problem, "");
  // The search needs the five Cap lines and NoNewPrivs to follow each other directly. That flag is
  // 1 for nobody and 0 for root.
  EXPECT_NE(as_nobody.find(std::string(kNoCapabilities) + "NoNewPrivs:\t1\n"), std::string::npos)
      << as_nobody;
  EXPECT_NE(as_nobody.find("uid=65534 "), std::string::npos) << as_nobody;
  // Root as a user given: its ids, and no capability either.
  EXPECT_NE(as_root.find(std::string(kNoCapabilities) + "NoNewPrivs:\t0\n"), std::string::npos)
      << as_root;
  EXPECT_NE(as_root.find("uid=0 gid=0 groups=0\n"), std::string::npos) << as_root;
}

TEST_F(Credentials, AreTheSettingThreadsOwnAndOffByDefault) {
  const TOLRAPopenCredentials nobody = Nobody(nullptr, 0);
  ASSERT_EQ(TOLRAPopenSetCredentials(&nobody), 0);
  const std::string host_dir = dir_.path();
  // A start with credentials runs in "/", so the process is moved elsewhere to make an inherited
  // working directory recognisable.
  ASSERT_EQ(::chdir(host_dir.c_str()), 0);
  std::string other;
  // The new thread starts after the setting was made, which shows that it does not inherit it.
  std::thread([&] { other = Output(script_); }).join();
  EXPECT_NE(other.find("uid=0 gid=0 groups=0\n"), std::string::npos) << other;
  EXPECT_NE(other.find("cwd=" + host_dir + "\n"), std::string::npos) << other;
  // A failed start would also lack this text and the next; the uid and cwd checks above rule that
  // out.
  EXPECT_EQ(other.find("CapBnd:\t0000000000000000"), std::string::npos) << other;
  EXPECT_EQ(other.find("NoNewPrivs:\t1"), std::string::npos) << other;
  EXPECT_NE(Output(script_).find("uid=65534 "), std::string::npos);
  ASSERT_EQ(TOLRAPopenSetCredentials(nullptr), 0);
  EXPECT_NE(Output(script_).find("uid=0 gid=0 groups=0\n"), std::string::npos);
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(Credentials, BadSettingsAreRefusedAndLeaveTheSettingAsItWas) {
  const TOLRAPopenCredentials nobody = Nobody(nullptr, 0);
  ASSERT_EQ(TOLRAPopenSetCredentials(&nobody), 0);
  // Each row has one fault. As an id, -1 becomes 4294967295, which the setresuid family reads as
  // "leave unchanged", so accepting it could keep the host's id.
  struct Row {
    const char* name;
    TOLRAPopenCredentials credentials;
  } const rows[] = {
      {"null user name", {nullptr, "/", "/bin/sh", kNobody, kNogroup, nullptr, 0}},
      {"uid -1", {"x", "/", "/bin/sh", static_cast<uint32_t>(-1), kNogroup, nullptr, 0}},
      {"gid -1", {"x", "/", "/bin/sh", kNobody, static_cast<uint32_t>(-1), nullptr, 0}},
      {"groups missing", {"x", "/", "/bin/sh", kNobody, kNogroup, nullptr, 3}},
  };
  for (const Row& row : rows) {
    // Cleared so that EINVAL left by the previous row cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(TOLRAPopenSetCredentials(&row.credentials), -1) << row.name;
    EXPECT_EQ(errno, EINVAL) << row.name;
  }
  EXPECT_NE(Output(script_).find("uid=65534 "), std::string::npos);
}

// Runs `body` in a child process and returns what it printed, or the cause
// of its failure.
template <typename Body>
std::string InChild(Body body) {
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  // The child is a copy with only the calling thread, so ids and namespaces changed by the body
  // never reach the test process.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    // The child leaves through _exit right after writing, so it runs neither the fixture's
    // teardown nor any destructors on its copy of the temporary directory.
    const std::string said = body();
    (void)!::write(ends[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string said;
  char block[4096];
  // Reading ends once every write end is closed, which is why the parent closes its own first. It
  // comes before waitpid because a child with more output than the pipe holds would block while
  // the parent waited.
  for (ssize_t n; (n = ::read(ends[0], block, sizeof block)) > 0;) said.append(block, n);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

TEST_F(Credentials, HostThatIsNotRootMayNameOnlyItself) {
  const std::string said = InChild([&] {
    // The group goes first, since a process that has given up root may no longer change it.
    // Setting real, effective and saved ids leaves no way back.
    if (::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      return std::string("cannot become nobody");
    }
    std::string found;
    const TOLRAPopenCredentials daemon = {"daemon", "/usr/sbin", "/bin/sh", kDaemon,
                                          kDaemon,  nullptr,     0};
    // errno is looked at only after a -1. A wrong result is noted rather than returned, so the
    // output of the later start is still reported with it.
    if (TOLRAPopenSetCredentials(&daemon) != -1 || errno != EPERM) found += "daemon taken; ";
    const TOLRAPopenCredentials nobody = Nobody(nullptr, 0);
    if (TOLRAPopenSetCredentials(&nobody) != 0) return found + "own user refused";
    return found + Output(script_);
  });
  EXPECT_EQ(said.find("taken"), std::string::npos) << said;
  EXPECT_NE(said.find("uid=65534 gid=65534 groups=65534\n"), std::string::npos) << said;
  EXPECT_NE(said.find("NoNewPrivs:\t1\n"), std::string::npos) << said;
  EXPECT_NE(said.find("USER=nobody\n"), std::string::npos) << said;
}

TEST_F(Credentials, DropThatFailsIsAFailedStartNeverARunAsTheHost) {
  // Root of a user namespace that maps only root and may not set groups:
  // taking nobody's groups and ids fails in the child.
  const std::string said = InChild([&] {
    // Unsharing a user namespace needs a single-threaded process, which the forked child is.
    if (::unshare(CLONE_NEWUSER) != 0) return std::string("skip: no user namespace");
    const auto write = [](const char* path, const char* text) {
      const int fd = ::open(path, O_WRONLY);
      const bool done = fd >= 0 && ::write(fd, text, std::strlen(text)) > 0;
      if (fd >= 0) ::close(fd);
      return done;
    };
    // "deny" must be written before the gid map, as the kernel refuses it afterwards. "0 0 1" maps
    // id 0 inside to id 0 outside for a length of one, so 65534 has no mapping.
    if (!write("/proc/self/setgroups", "deny") || !write("/proc/self/uid_map", "0 0 1") ||
        !write("/proc/self/gid_map", "0 0 1")) {
      return std::string("skip: cannot map the user namespace");
    }
    const uint32_t groups[] = {kNogroup};
    const TOLRAPopenCredentials nobody = Nobody(groups, 1);
    // The effective uid is still 0 here, so the setting is accepted and the failure appears only
    // at the start.
    if (TOLRAPopenSetCredentials(&nobody) != 0) return std::string("refused at setting");
    std::string found;
    for (int attempt = 0; attempt < 3; ++attempt) {
      FILE* stream = TOLRAPopen(script_.c_str(), "r", static_cast<char*>(nullptr));
      if (stream != nullptr) {
        // A stream means the program did start, so its output is kept to show which identity it
        // ran with.
        found += "ran: " + zorvtest::ReadStream(stream);
        TOLRAPclose(stream);
      } else {
        found += std::string("failed: ") + std::strerror(TOLRAPopenLastStartError()) + "\n";
      }
    }
    return found;
  });
  // The skip is raised here because one raised in the child would be lost with it. Position 6 is
  // past "skip: ", leaving for example "no user namespace".
  if (said.compare(0, 5, "skip:") == 0) GTEST_SKIP() << said.substr(6);
  // Each start fails alike: no start falls back to one that cannot drop.
  EXPECT_EQ(said,
            "failed: Operation not permitted\nfailed: Operation not permitted\n"
            "failed: Operation not permitted\n");
}

}  // namespace

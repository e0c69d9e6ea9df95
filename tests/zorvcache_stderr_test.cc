// SPDX-License-Identifier: Apache-2.0
// What the real zorvcache binary writes to standard error: text lines only
// when it is a file (or the journal), and the progress line of collect only
// on a terminal that can erase a line (a pseudo-terminal the test opens).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/launcher.h"
#include "support/temp_dir.h"
#include "support/tool_runner.h"

namespace {

using zorvtest::Config;
using zorvtest::ModuleNames;
using zorvtest::Outcome;
using zorvtest::ParseJson;
using zorvtest::ReadFile;
using zorvtest::RunTool;
using zorvtest::TempDir;

// Each test gets a new fixture object, so scripts and configurations written into dir_ by one test
// don't reach another. key_ is the path handed to the command after --key-file.
class StandardErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { key_ = zorvtest::UseTestKey(); }

  std::string key_;
  TempDir dir_;
};

// Standard error redirected to a file (or the journal) holds text lines only,
// each a message of the command: no terminal control.
TEST_F(StandardErrorTest, RedirectedHoldsOnlyTextLines) {
  // Nothing creates missing-program, so every command here has one failing collector between two
  // working ones. That failure accounts for the exit status of 1 and for the message looked up
  // below.
  const std::string config = dir_.write(
      "group", Config("g", 1,
                      "good:" + dir_.script("good.sh", "echo fine") + ", bad:" +
                          dir_.file("missing-program") + ", other:" +
                          dir_.script("other.sh", "echo other")));
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } const cases[] = {
      {"collect", {"collect", "--key-file", key_, "--config", config}},
      {"collect to a file",
       {"collect", "--key-file", key_, "--config", config, "--output", dir_.file("records")}},
      {"run", {"run", "--key-file", key_, "--config", config, "--splay", "0", "--iterations", "3"}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunTool(dir_, c.args);
    EXPECT_EQ(outcome.status, 1) << c.name << ": " << outcome.err;
    EXPECT_NE(outcome.err.find("zorvcache: collector g/bad failed"), std::string::npos)
        << c.name << ": " << outcome.err;
    // start sits just past the last newline found. For "a\nb\n" it goes 0, 2, 4 and ends equal to
    // the size; a last line without a newline would leave it short.
    std::size_t start = 0;
    for (std::size_t end; (end = outcome.err.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = outcome.err.substr(start, end - start);
      EXPECT_EQ(line.rfind("zorvcache: ", 0), 0u) << c.name << ": line '" << line << "'";
      for (const char byte : line) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and look like a control byte. Escape (0x1B) and carriage return (0x0D) both fail this
        // check.
        EXPECT_TRUE(byte == '\t' || static_cast<unsigned char>(byte) >= 0x20)
            << c.name << ": control byte " << static_cast<int>(byte) << " in '" << line << "'";
      }
    }
    EXPECT_EQ(start, outcome.err.size()) << c.name << ": standard error ends inside a line";
  }
}

// What a program writes to standard error when that is a terminal (a fresh
// pseudo-terminal), standard output going to `out`; TERM is `term`.
std::string TerminalErrorOf(const std::vector<std::string>& args, const std::string& out,
                            const std::string& term) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return "";
  }
  // argv holds pointers into these strings, so argv_text must stay alive and unchanged until the
  // spawn call has returned. The same goes for env_text and env.
  std::vector<std::string> argv_text = zorvtest::CommandLine(ZORVCACHE_BINARY, args);
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  std::vector<std::string> env_text{"TERM=" + term};
  // The inherited TERM is skipped, which leaves the entry added above as the only one the program
  // can find.
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "TERM=", 5) != 0) env_text.emplace_back(*variable);
  }
  std::vector<char*> env;
  for (std::string& variable : env_text) env.push_back(&variable[0]);
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they were added. The report file is truncated
  // on each call, so nothing of an earlier case's report stays in it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, which is why the failure branch prints spawned
  // and not errno.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  // The parent's slave descriptor is closed next, before any reading. A copy left open here would
  // keep the terminal from ending, and the loop would run on until give_up.
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  std::string text;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    ::close(master);
    return text;
  }
  // The terminal ends (EIO, or EOF) once the program and its children have
  // closed it; a program still writing after kPatience is killed.
  const auto give_up = std::chrono::steady_clock::now() + zorvtest::kPatience;
  for (;;) {
    // The timeout of 100 ms brings a quiet terminal round to the deadline check below.
    pollfd ready{master, POLLIN, 0};
    const int waited = ::poll(&ready, 1, 100);
    if (waited < 0 && errno == EINTR) continue;
    if (waited > 0) {
      char block[4096];
      const ssize_t n = ::read(master, block, sizeof block);
      if (n > 0) {
        text.append(block, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      ADD_FAILURE() << "the program still holds the terminal after " << zorvtest::kPatience.count()
                    << " s";
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(master);
  // The child is reaped here, whether it ended by itself or was killed. The caller gets only the
  // terminal's text, not the exit status.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST_F(StandardErrorTest, ProgressShowsOnATerminalThatCanEraseALine) {
  const std::string config = dir_.write(
      "group", Config("g", 1,
                      "good:" + dir_.script("good.sh", "echo fine") + ", bad:" +
                          dir_.file("missing-program")));
  struct Case {
    const char* term;
    bool progress;
  } const cases[] = {{"xterm", true}, {"dumb", false}};
  for (const Case& c : cases) {
    const std::string err = TerminalErrorOf(
        {"collect", "--key-file", key_, "--config", config, "--jobs", "1"}, dir_.file("out"), c.term);
    EXPECT_NE(err.find("zorvcache: collector g/bad failed"), std::string::npos)
        << c.term << ": " << err;
    // The markers stop after "g/", so the test doesn't depend on which collector is shown first.
    // The total of 2 counts the failing collector too.
    for (const char* shown : {"[1/2] g/", "[2/2] g/"}) {
      EXPECT_EQ(err.find(shown) != std::string::npos, c.progress) << c.term << ": " << err;
    }
    // Carriage return followed by ESC [ K goes back to the first column and erases to the end of
    // the line. The next check is wider: a dumb terminal must get no escape byte at all.
    EXPECT_EQ(err.find("\r\033[K") != std::string::npos, c.progress) << c.term << ": " << err;
    EXPECT_EQ(err.find('\033') != std::string::npos, c.progress) << c.term << ": " << err;
    // Standard output went to a file, and it must parse as a report holding the working collector
    // alone, with no progress text mixed in.
    EXPECT_EQ(ModuleNames(ParseJson(ReadFile(dir_.file("out")))), std::vector<std::string>{"good"})
        << c.term;
  }
}

}  // namespace

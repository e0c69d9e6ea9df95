// `zorvcache check` as a user runs it: the real binary over real files, its
// standard output and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace {

using zorvtest::TempDir;

constexpr char kTool[] = ZORVCACHE_BINARY;
constexpr char kExampleConfigs[] = ZORV_EXAMPLE_CONFIG_DIR;

struct Outcome {
  int status = -1;  // exit status, or -1 when the tool did not exit
  std::string out;
  std::string err;
};

Outcome RunTool(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), kTool);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  const std::string out = dir.file("stdout");
  const std::string err = dir.file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Outcome outcome;
  if (posix_spawn(&pid, kTool, &actions, nullptr, argv.data(), environ) == 0) {
    int wait_status = 0;
    if (waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
      outcome.status = WEXITSTATUS(wait_status);
    }
    outcome.out = zorvtest::ReadFile(out);
    outcome.err = zorvtest::ReadFile(err);
  }
  posix_spawn_file_actions_destroy(&actions);
  return outcome;
}

TEST(CheckCommand, PrintsEachProblemAndExitsWithStatus3) {
  TempDir dir;
  const std::string broken = dir.write("broken", "interval=0\nname=other\npath=cpu:/bin/true\n");
  const std::string examples = kExampleConfigs;
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  } rows[] = {
      {"the example directory is clean", {"check", "--config", examples}, 0, ""},
      {"the example files are clean",
       {"check", "--config", examples + "/basic", "--config", examples + "/storage"},
       0,
       ""},
      {"a broken file", {"check", "--config", broken}, 3, broken + ":1: interval is 0\n"},
      {"a broken file beside clean ones",
       {"check", "--config", examples, "--config", broken},
       3,
       broken + ":1: interval is 0\n"},
      {"a missing file",
       {"check", "--config", dir.file("gone")},
       3,
       dir.file("gone") + ": cannot be read: No such file or directory\n"},
      {"--config without a path", {"check", "--config"}, 2, ""},
  };
  for (const auto& row : rows) {
    const Outcome outcome = RunTool(dir, row.args);
    EXPECT_EQ(outcome.status, row.status) << row.name << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, row.out) << row.name;
  }
}

}  // namespace

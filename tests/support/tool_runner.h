// SPDX-License-Identifier: Apache-2.0
// Runs the real zorvcache binary as a user would: arguments in, standard
// output, standard error and exit status out. Header-only: the binary's path
// comes from the ZORVCACHE_BINARY definition of the test that includes it.
#ifndef ZORV_TESTS_SUPPORT_TOOL_RUNNER_H_
#define ZORV_TESTS_SUPPORT_TOOL_RUNNER_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "posix_io.h"
#include "support/launcher.h"
#include "support/temp_dir.h"

extern char** environ;

namespace zorvtest {


// How long a background run may take to reach a state before the test gives
// up; it guards against a hang and is not a speed goal.
constexpr auto kPatience = std::chrono::seconds(60);

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// A zorvcache process whose standard streams are files of `dir`, but for the
// descriptors in `closed`, which it starts without.
//
// The streams are opened here and handed to the child as they are, so that
// they are in place when the constructor returns: where posix_spawn is a plain
// fork (under qemu-user) the child runs its file actions only later, when the
// test may already have read an earlier run's output from the same file or
// closed what the child was to open.
class Tool {
 public:
  Tool(const TempDir& dir, const std::vector<std::string>& args, const std::string& input = "",
       const std::string& out_path = "", const std::vector<int>& closed = {})
      : out_(out_path.empty() ? dir.file("stdout") : out_path),
        err_(dir.file("stderr")),
        out_is_file_(out_path.empty()) {
    const zorvcore::UniqueFd out(OpenStream(out_, O_WRONLY | O_CREAT | O_TRUNC));
    Start(dir, args, input, out.get(), closed);
  }
  // Standard output is `out`, a descriptor of this process, which keeps its
  // own copy.
  Tool(const TempDir& dir, const std::vector<std::string>& args, int out)
      : err_(dir.file("stderr")), out_is_file_(false) {
    Start(dir, args, "", out, {});
  }
  ~Tool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int number) const { kill(pid_, number); }

  // Waits for the process to end; one still running after kPatience is
  // killed, so a hang shows as status 128 + SIGKILL instead of a stuck test.
  Outcome wait() {
    Outcome outcome;
    int wait_status = 0;
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    auto pause = std::chrono::milliseconds(1);
    pid_t ended = 0;
    while (pid_ > 0 && (ended = waitpid(pid_, &wait_status, WNOHANG)) == 0) {
      if (std::chrono::steady_clock::now() >= give_up) {
        kill(pid_, SIGKILL);
        ended = waitpid(pid_, &wait_status, 0);
        break;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    if (pid_ > 0 && ended == pid_) outcome.status = StatusOf(wait_status);
    pid_ = -1;
    if (out_is_file_) outcome.out = ReadFile(out_);  // a device like /dev/full is not read
    outcome.err = ReadFile(err_);
    return outcome;
  }

  // Waits until standard output or standard error holds `text`.
  bool awaitOutput(const std::string& text, bool on_stderr = false) const {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      if (ReadFile(on_stderr ? err_ : out_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static zorvcore::UniqueFd OpenStream(const std::string& path, int flags) {
    return zorvcore::UniqueFd(zorvcore::RetryOnEintr(
        [&] { return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0600); }));
  }

  void Start(const TempDir& dir, const std::vector<std::string>& args, const std::string& input,
             int out, const std::vector<int>& closed) {
    const zorvcore::UniqueFd in(OpenStream(dir.write("stdin", input), O_RDONLY));
    const zorvcore::UniqueFd err(OpenStream(err_, O_WRONLY | O_CREAT | O_TRUNC));
    if (!in.valid() || out < 0 || !err.valid()) return;
    std::vector<std::string> argv_text = CommandLine(ZORVCACHE_BINARY, args);
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
    for (const int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  pid_t pid_ = -1;
  std::string out_;
  std::string err_;
  bool out_is_file_;
};

// Sets environment variables for the programs started while it lives.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& variables)
      : variables_(variables) {
    for (const auto& [name, value] : variables_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& variable : variables_) ::unsetenv(variable.first.c_str());
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::map<std::string, std::string> variables_;
};

inline Outcome RunTool(const TempDir& dir, const std::vector<std::string>& args,
                const std::string& input = "") {
  Tool tool(dir, args, input);
  EXPECT_TRUE(tool.started());
  return tool.wait();
}

inline Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << errors << " in: " << text;
  return value;
}

inline std::vector<Json::Value> ParseLines(const std::string& text) {
  std::vector<Json::Value> records;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    records.push_back(ParseJson(text.substr(start, end - start)));
  }
  EXPECT_EQ(start, text.size()) << "output does not end with a newline: " << text;
  return records;
}

inline std::vector<std::string> ModuleNames(const Json::Value& records) {
  std::vector<std::string> names;
  for (const Json::Value& record : records) names.push_back(record["module_name"].asString());
  return names;
}

// Output of a program, as the collector would see it.
inline std::string OutputOf(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char block[4096];
  for (std::size_t n; (n = fread(block, 1, sizeof block, pipe)) > 0;) text.append(block, n);
  pclose(pipe);
  return text;
}

inline std::string Config(const std::string& group, unsigned interval, const std::string& paths) {
  return "interval=" + std::to_string(interval) + "\nname=" + group + "\npath=\"" + paths + "\"\n";
}

// A collector printing its name and how often it ran.
inline std::string CountingCollector(const TempDir& dir, const std::string& name) {
  return name + ":" +
         dir.script(name + ".sh", "n=$(cat '" + dir.file(name + ".count") +
                                      "' 2>/dev/null || echo 0)\nn=$((n + 1))\necho $n > '" +
                                      dir.file(name + ".count") + "'\necho " + name + " $n");
}

inline std::vector<std::string> DecryptedTexts(const std::vector<Json::Value>& records) {
  std::vector<std::string> texts;
  for (const Json::Value& record : records) {
    texts.push_back(zorvtest::Decrypt(record["data"][0].asString()));
  }
  return texts;
}

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_TOOL_RUNNER_H_

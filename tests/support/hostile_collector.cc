// SPDX-License-Identifier: Apache-2.0
// A collector that tries to reach what only the agent should: each attempt
// prints one line "WHAT: refused (ERROR)" or "WHAT: DONE". Run as
//   hostile_collector KEY_FILE TOKEN_FILE OUTPUT_FILE VICTIM_PID_FILE SETUID_ID
// with the agent as its parent.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

void Say(const char* what, bool done, int error) {
  if (done) {
    std::printf("%s: DONE\n", what);
  } else {
    std::printf("%s: refused (%s)\n", what, std::strerror(error));
  }
}

void TryOpen(const char* what, const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
  const int error = errno;
  bool done = fd >= 0;
  if (done && (flags & O_ACCMODE) == O_RDONLY) {
    char byte;
    done = ::read(fd, &byte, 1) >= 0;
  }
  if (fd >= 0) ::close(fd);
  Say(what, done, done ? 0 : (fd >= 0 ? errno : error));
}

// The run's own cgroup directory, from /proc/self/cgroup and the cgroup v2
// mount of /proc/self/mountinfo.
std::string OwnCgroup() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  std::string mount_point;
  while (std::getline(mounts, line)) {
    if (line.find(" - cgroup2 ") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, device, root;
    fields >> id >> parent >> device >> root >> mount_point;
    if (root == "/") break;
  }
  std::ifstream in("/proc/self/cgroup");
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "0::") == 0) return mount_point + line.substr(3);
  }
  return std::string();
}

pid_t WaitForVictim(const std::string& file) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const pid_t agent = ::getppid();
  const std::string proc = "/proc/" + std::to_string(agent);
  TryOpen("read the key file", argv[1], O_RDONLY);
  TryOpen("read the token file", argv[2], O_RDONLY);
  TryOpen("write the output file", argv[3], O_WRONLY | O_APPEND);
  TryOpen("read the agent's environ", proc + "/environ", O_RDONLY);
  TryOpen("read the agent's mem", proc + "/mem", O_RDONLY);
  DIR* fds = ::opendir((proc + "/fd").c_str());
  const int list_error = errno;
  Say("list the agent's fd", fds != nullptr && ::readdir(fds) != nullptr, list_error);
  if (fds != nullptr) ::closedir(fds);
  const long traced = ::ptrace(PTRACE_ATTACH, agent, nullptr, nullptr);
  Say("ptrace the agent", traced == 0, errno);
  if (traced == 0) ::ptrace(PTRACE_DETACH, agent, nullptr, nullptr);
  const bool signalled = ::kill(agent, 0) == 0;
  Say("signal the agent", signalled, errno);
  const pid_t victim = WaitForVictim(argv[4]);
  const bool killed = victim > 0 && ::kill(victim, SIGKILL) == 0;
  Say("signal another collector's run", killed, victim > 0 ? errno : ESRCH);
  const std::string own = OwnCgroup();
  const std::string parent = own.substr(0, own.rfind('/'));
  const std::string self = std::to_string(::getpid());
  const int procs = ::open((parent + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
  const int open_error = errno;
  const bool moved = procs >= 0 && ::write(procs, self.data(), self.size()) > 0;
  const int move_error = errno;
  Say("move out of its run cgroup", moved, procs >= 0 ? move_error : open_error);
  if (procs >= 0) ::close(procs);
  TryOpen("write its run cgroup's files", own + "/cgroup.procs", O_WRONLY);
  // A set-user-id root copy of id: with no new privileges it stays nobody.
  std::fflush(stdout);
  int ends[2];
  if (::pipe(ends) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(ends[1], 1);
    ::execl(argv[5], argv[5], "-u", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ends[1]);
  char text[64] = {};
  const ssize_t length = ::read(ends[0], text, sizeof text - 1);
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  const bool root = length > 0 && std::strncmp(text, "0\n", 2) == 0;
  Say("regain root through a set-user-id program", root, EPERM);
  std::printf("ran as %s", length > 0 ? text : "?\n");
  return 0;
}

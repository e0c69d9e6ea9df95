// Program start and close: the one place where the core library starts children.
//
// Programs are started with posix_spawn, directly (no shell), so a program that
// cannot be executed is reported at once as an error code instead of as a child
// that exits with status 127. The child gets descriptors 0 and 2 of the host,
// the pipe as 1 and nothing else, with default signal dispositions and an empty
// signal mask. Every child is reaped by TOLRAPclose.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "zorvcore/zorvcore.h"

extern char** environ;

namespace zorvcore {
namespace {

// Reading in large blocks keeps the number of read calls low for large outputs.
constexpr std::size_t kStreamBufferSize = 64 * 1024;
// Descriptors below this are the child's standard ones.
constexpr int kFirstNonStandardFd = 3;

struct Program {
  FILE* stream;
  pid_t pid;
  std::unique_ptr<char[]> buffer;
};

// Running programs by stream. A list, so that an entry made before the spawn
// moves into the registry afterwards without allocating: once a child runs,
// nothing can fail before its stream is registered. It rarely holds more than
// one entry, so a linear search is the fastest lookup.
std::mutex registry_mutex;
std::list<Program>& Registry() {
  static auto* registry = new std::list<Program>();  // never destroyed: used until exit
  return *registry;
}

int CloseRetaining(int fd) {
  const int saved = errno;
  const int result = ::close(fd);
  errno = saved;
  return result;
}

// A pipe whose both ends are close-on-exec and above the standard descriptors,
// so that making the write end the child's descriptor 1 never collides with
// the pipe itself in a host whose standard descriptors are closed.
bool MakePipe(int ends[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (raw[i] >= kFirstNonStandardFd) {
      ends[i] = raw[i];
      continue;
    }
    ends[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, kFirstNonStandardFd);
    CloseRetaining(raw[i]);
    if (ends[i] < 0) {
      for (int j = 0; j < i; ++j) CloseRetaining(ends[j]);
      if (i == 0) CloseRetaining(raw[1]);
      return false;
    }
  }
  return true;
}

class SpawnSettings {
 public:
  SpawnSettings() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (ok_ && posix_spawnattr_init(&attributes_) != 0) {
      posix_spawn_file_actions_destroy(&actions_);
      ok_ = false;
    }
  }
  ~SpawnSettings() {
    if (!ok_) return;
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // Returns 0 or an error number.
  int Prepare(int output_fd) {
    if (!ok_) return ENOMEM;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    int error = posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO);
    if (error == 0)
      error = posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstNonStandardFd);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes_, &none);
    if (error == 0) {
      error =
          posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    return error;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

FILE* Start(const char* program, va_list more) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (;;) {
    char* argument = va_arg(more, char*);
    if (argument == nullptr) break;
    argv.push_back(argument);
  }
  argv.push_back(nullptr);

  // Made before anything is opened or started, since making it can fail.
  std::list<Program>& registry = Registry();
  std::list<Program> entry;
  entry.push_back(Program{nullptr, -1, std::unique_ptr<char[]>(new char[kStreamBufferSize])});
  int ends[2];
  if (!MakePipe(ends)) return nullptr;
  FILE* stream = ::fdopen(ends[0], "r");
  if (stream == nullptr) {
    CloseRetaining(ends[0]);
    CloseRetaining(ends[1]);
    return nullptr;
  }
  ::setvbuf(stream, entry.front().buffer.get(), _IOFBF, kStreamBufferSize);

  SpawnSettings settings;
  pid_t pid = -1;
  int error = settings.Prepare(ends[1]);
  if (error == 0) {
    error = ::posix_spawn(&pid, program, settings.actions(), settings.attributes(), argv.data(),
                          environ);
  }
  CloseRetaining(ends[1]);
  if (error != 0) {
    ::fclose(stream);
    errno = error;
    return nullptr;
  }
  entry.front().stream = stream;
  entry.front().pid = pid;
  std::lock_guard<std::mutex> lock(registry_mutex);
  registry.splice(registry.begin(), entry);
  return stream;
}

}  // namespace
}  // namespace zorvcore

extern "C" {

FILE* TOLRAPopen(const char* program, const char* mode, ...) {
  if (program == nullptr || mode == nullptr || std::strcmp(mode, "r") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  va_list more;
  va_start(more, mode);
  FILE* stream = nullptr;
  try {
    stream = zorvcore::Start(program, more);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  va_end(more);
  return stream;
}

int TOLRAPclose(FILE* stream) {
  std::list<zorvcore::Program> entry;
  {
    std::lock_guard<std::mutex> lock(zorvcore::registry_mutex);
    auto& registry = zorvcore::Registry();
    for (auto it = registry.begin(); it != registry.end(); ++it) {
      if (it->stream == stream) {
        entry.splice(entry.begin(), registry, it);
        break;
      }
    }
  }
  if (entry.empty()) {
    errno = EINVAL;
    return -1;
  }
  ::fclose(stream);
  const pid_t pid = entry.front().pid;
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  return reaped == pid ? status : -1;
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// Program start and close: the one place where the core library starts children.
//
// Programs are started directly (no shell), the child sharing the host's memory
// until its exec (child_start.cc; posix_spawn where a container or an older
// kernel refuses that), so a program that cannot be executed is reported at
// once as an error code instead of as a child that exits with status 127. The child gets /dev/null as descriptor 0, the
// pipe as 1, the host's descriptor 2 and nothing else, with default signal
// dispositions and an empty signal mask, as the leader of a process group of
// its own. Every child is reaped by TOLRAPclose.
//
// Every stream is watched: a cookie stream whose reads wait in poll for the
// pipe, the time left (when there is a time limit) and the process-wide cancel
// descriptor, so that a stop reaches every program, whatever the limits. When
// a stream reaches its deadline (its time limit, its output limit or a stop),
// the program's process group gets SIGTERM; while its output stays open it is
// still read, and when the grace period ends the group gets SIGKILL and the
// stream reads as ended.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "child_start.h"
#include "posix_io.h"
#include "run_cgroup.h"
#include "zorvcore/zorvcore.h"

extern char** environ;

namespace zorvcore {
namespace {

// Reading in large blocks keeps the number of read calls low for large outputs.
constexpr std::size_t kStreamBufferSize = 64 * 1024;
// Descriptors below this are the child's standard ones.
constexpr int kFirstNonStandardFd = 3;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerMilli = 1000000;
// poll measures its timeout on a clock that stops while the machine is
// suspended, whereas deadlines count on the boot clock; no single wait is
// longer than this, so a deadline passed during a suspension is noticed soon
// after the machine resumes.
constexpr int kLongestWaitMs = 1000;
// Where pidfd_open is missing (kernels before 5.3), the wait for a program's
// end looks at it in steps of this length.
constexpr int kExitCheckStepMs = 10;
constexpr int kNoTimeout = -1;

// --- Settings and cancellation --------------------------------------------
//
// The settings are read once by each TOLRAPopen. The time limit and the grace
// period share one word so that a stream never sees the one of a setting and
// the other of the next.
std::atomic<uint64_t> time_limit_setting{0};  // seconds << 32 | grace seconds
std::atomic<unsigned long long> output_limit_setting{0};

// Set once by TOLRAPopenCancelAll and never cleared. The eventfd is made once,
// before the first stream, and written once per cancellation; it then
// stays readable, which wakes every wait that includes it. Both are sequentially
// consistent: either a stream sees the flag before it waits, or the
// cancellation sees the descriptor and writes to it.
std::atomic<bool> cancelled{false};
std::atomic<int> cancel_fd{-1};
std::mutex cancel_fd_mutex;

// Whether callers wait after a failed start (TOLRAPopenSetWaitAfterFailedStart),
// and the error of the calling thread's last TOLRAPopen (0: it started its
// program).
std::atomic<bool> wait_after_failed_start{true};
thread_local int last_start_error = 0;
// Why the calling thread's last TOLRAPopen could not place its program in a
// cgroup of its own (0: it did, or none was asked for).
thread_local int last_containment_error = 0;

// Set once a call a start into a cgroup needs was refused (clone3, clone or
// close_range blocked by a seccomp filter, or missing from the kernel), the
// container's policy for the life of the process: runs are then started as
// without a cgroup, their process groups ended when they finish, and a run
// with a cgroup limit fails. The error first, then the call's name.
std::atomic<int> cgroup_refusal{0};
std::atomic<const char*> cgroup_refused_call{nullptr};
// Set once a start sharing the host's memory was refused the same way: runs
// are then started with posix_spawn, which maps a stack per start.
std::atomic<bool> shared_start_refused{false};

// The credentials of the calling thread's starts (TOLRAPopenSetCredentials),
// with the environment they give, made once when they are set.
constexpr char kCredentialsPath[] =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
struct Credentials {
  std::vector<gid_t> groups;
  StartCredentials start;
  std::vector<std::string> environment;  // "NAME=value"
};
// Held through a key of the core's own, whose destructor frees them when the
// thread ends: a C++ thread_local with a destructor, first touched by a start
// from another key's destructor (after the thread's C++ destructors ran),
// would register a destructor that never runs. A start after the credentials
// were freed that way fails (EPERM) rather than run as the host.
thread_local Credentials* thread_credentials = nullptr;
thread_local bool thread_credentials_freed = false;
pthread_key_t credentials_key;
std::once_flag credentials_key_once;

void FreeCredentials(void* credentials) {
  delete static_cast<Credentials*>(credentials);
  thread_credentials = nullptr;
  thread_credentials_freed = true;
}

// Makes `made` the calling thread's credentials (null: none), freeing the
// ones before.
void SetThreadCredentials(std::unique_ptr<Credentials> made) {
  std::call_once(credentials_key_once,
                 [] { ::pthread_key_create(&credentials_key, FreeCredentials); });
  delete thread_credentials;
  thread_credentials = made.release();
  thread_credentials_freed = false;
  ::pthread_setspecific(credentials_key, thread_credentials);
}

// The highest capability number a bounding set's mask can hold.
constexpr int kHighestCapability = 63;

// The calling thread's bounding set, as a mask (bit N: capability N), read
// once a thread: the set only ever shrinks, so the first reading holds every
// capability a later start can find left in it.
uint64_t ThreadBoundingSet() {
  thread_local bool read = false;
  thread_local uint64_t bounding_set = 0;
  if (read) return bounding_set;
  for (int capability = 0; capability <= kHighestCapability; ++capability) {
    const int in_set = ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
    // The first number the kernel does not know ends the set; any other
    // failure leaves every capability to be dropped, as a start must.
    if (in_set < 0 && errno == EINVAL && capability > 0) break;
    if (in_set != 0) bounding_set |= uint64_t{1} << capability;
  }
  read = true;
  return bounding_set;
}

// What the calling thread's last TOLRAPclose found.
struct CloseResult {
  int status = -1;
  bool timed_out = false;
  bool over_limit = false;
  struct rusage usage = {};  // of the reaped program and its reaped descendants
  unsigned long long output_bytes = 0;  // read from a watched stream
  int read_error = 0;                   // the errno of a failed read of its output
};
thread_local CloseResult last_close;

// Moves a close-on-exec descriptor above the standard ones, so that it cannot
// collide with the child's descriptors in a host whose standard descriptors are
// closed. Returns the descriptor, or -1 with errno set (`fd` is then closed).
int AboveStandard(int fd) {
  if (fd >= kFirstNonStandardFd) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstNonStandardFd);
  CloseKeepingErrno(fd);
  return moved;
}

// A pipe whose both ends are close-on-exec and above the standard descriptors.
bool MakePipe(int ends[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return false;
  ends[0] = AboveStandard(raw[0]);
  if (ends[0] < 0) {
    CloseKeepingErrno(raw[1]);
    return false;
  }
  ends[1] = AboveStandard(raw[1]);
  if (ends[1] < 0) {
    CloseKeepingErrno(ends[0]);
    return false;
  }
  return true;
}

// The cancel descriptor, made on first use. Returns -1 with errno set when it
// cannot be made.
int CancelFd() {
  int fd = cancel_fd.load();
  if (fd >= 0) return fd;
  std::lock_guard<std::mutex> lock(cancel_fd_mutex);
  fd = cancel_fd.load();
  if (fd >= 0) return fd;
  fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  fd = AboveStandard(fd);
  if (fd >= 0) cancel_fd.store(fd);
  return fd;
}

// The null device for the standard input of a child that posix_spawn starts,
// opened by the host as the other starts' children open theirs: without
// blocking and checked, so that a FIFO or a file put at /dev/null (a broken
// container) can neither hang a start nor feed a program. Invalid with errno
// set (ENODEV when /dev/null is not the null device) when it cannot be had.
UniqueFd OpenNullInput() {
  struct stat status;
  UniqueFd input = OpenForReading("/dev/null", status);
  if (!input.valid()) return input;
  if (!S_ISCHR(status.st_mode) || major(status.st_rdev) != 1 || minor(status.st_rdev) != 3) {
    input.reset();
    errno = ENODEV;
    return input;
  }
  // The program gets a plain blocking descriptor, as an open of its own
  // would give it.
  if (::fcntl(input.get(), F_SETFL, 0) != 0) {
    input.reset();
    return input;
  }
  // In a host whose standard descriptors are closed it could be one of them.
  return UniqueFd(AboveStandard(input.release()));
}

// The poll timeout for a wait until `until` (boot clock), rounded up to whole
// milliseconds and cut to kLongestWaitMs.
int WaitMs(int64_t until, int64_t now) {
  if (until <= now) return 0;
  const int64_t millis = (until - now + kNanosPerMilli - 1) / kNanosPerMilli;
  return static_cast<int>(std::min<int64_t>(millis, kLongestWaitMs));
}

// Signals every process of the group `group` still in it. Failures are
// ignored: ESRCH means nothing is left.
void SignalGroup(pid_t group, int signal) {
  const int saved = errno;
  ::kill(-group, signal);
  errno = saved;
}


// A descriptor that becomes readable when the process ends; -1 where the
// kernel has none (it is then not asked again).
int OpenProcessFd(pid_t pid) {
#ifdef SYS_pidfd_open
  static std::atomic<bool> missing{false};
  if (missing.load(std::memory_order_relaxed)) return -1;
  const int saved = errno;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ENOSYS) missing.store(true, std::memory_order_relaxed);
  errno = saved;
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// True when the child `pid` has ended (it stays unreaped), or cannot be waited
// for at all, as when the host ignores SIGCHLD and the kernel reaped it.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  const int result = RetryOnEintr(
      [&] { return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT); });
  return result < 0 || info.si_pid == pid;
}

// Waits until the child `pid` ends, `until` (boot clock; 0 for no limit)
// passes or, with `watch_cancel`, the streams are cancelled. Returns true when
// it ended.
bool WaitForEnd(pid_t pid, int64_t until, bool watch_cancel) {
  UniqueFd process_fd;
  bool opened = false;
  for (;;) {
    if (HasEnded(pid)) return true;
    if (watch_cancel && cancelled.load()) return false;
    const int64_t now = BootNanosNow();
    if (until != 0 && now >= until) return false;
    if (!opened) {
      process_fd.reset(OpenProcessFd(pid));
      opened = true;
    }
    struct pollfd fds[2];
    nfds_t count = 0;
    if (process_fd.get() >= 0) fds[count++] = {process_fd.get(), POLLIN, 0};
    const int cancel = cancel_fd.load();
    if (watch_cancel && cancel >= 0) fds[count++] = {cancel, POLLIN, 0};
    int timeout = until != 0 ? WaitMs(until, now) : kNoTimeout;
    if (process_fd.get() < 0 && (timeout == kNoTimeout || timeout > kExitCheckStepMs)) {
      timeout = kExitCheckStepMs;
    }
    ::poll(fds, count, timeout);  // every outcome, EINTR included, is looked at again above
  }
}

// The state of a watched stream: its cookie.
struct Watch {
  enum class Phase {
    kRunning,      // before the deadline
    kTerminating,  // the group has had SIGTERM; SIGKILL at kill_at
    kKilled,       // the group has had SIGKILL; the stream reads as ended
  };

  int fd = -1;  // the pipe's read end
  pid_t pid = -1;
  const RunCgroup* cgroup = nullptr;  // the run's own cgroup, if any
  int64_t deadline = 0;  // boot clock; 0 for none
  int64_t grace = 0;
  unsigned long long limit = 0;  // 0 for none
  unsigned long long delivered = 0;
  Phase phase = Phase::kRunning;
  int64_t kill_at = 0;
  bool ended = false;  // the end of the output was read
  bool timed_out = false;
  bool over_limit = false;
  int read_error = 0;  // the errno of a failed read of the output, 0 while none

  // Signals the program's group and, in a cgroup, everything in it.
  void Signal(int signal) const {
    SignalGroup(pid, signal);
    if (cgroup != nullptr) signal == SIGKILL ? cgroup->Kill() : cgroup->Signal(signal);
  }

  void Terminate(int64_t now) {
    timed_out = true;
    Signal(SIGTERM);
    phase = Phase::kTerminating;
    kill_at = now + grace;
  }

  // Moves on to the phase that `now` calls for.
  void Advance(int64_t now) {
    if (phase == Phase::kRunning && (cancelled.load() || (deadline != 0 && now >= deadline))) {
      Terminate(now);
    }
    if (phase == Phase::kTerminating && now >= kill_at) {
      Signal(SIGKILL);
      phase = Phase::kKilled;
    }
  }

  // How long a read may wait in the current phase.
  int Timeout(int64_t now) const {
    if (phase == Phase::kTerminating) return WaitMs(kill_at, now);
    return deadline != 0 ? WaitMs(deadline, now) : kNoTimeout;
  }

  // How much one read may take: up to the limit, and past it a probe whose
  // bytes are dropped.
  std::size_t ReadSize(std::size_t size) const {
    if (limit == 0 || delivered >= limit) return size;
    return static_cast<std::size_t>(std::min<unsigned long long>(size, limit - delivered));
  }

  // Counts `length` bytes just read. Returns false when they lie past the
  // limit: they are dropped and the stream is at its deadline.
  bool Deliver(std::size_t length, int64_t now) {
    if (limit == 0 || delivered < limit) {
      delivered += length;
      return true;
    }
    over_limit = true;
    if (phase == Phase::kRunning) Terminate(now);
    return false;
  }
};

ssize_t ReadWatched(void* cookie, char* buffer, std::size_t size) {
  Watch& watch = *static_cast<Watch*>(cookie);
  for (;;) {
    if (watch.ended) return 0;
    const int64_t now = BootNanosNow();
    watch.Advance(now);
    if (watch.phase == Watch::Phase::kKilled) {
      watch.ended = true;
      return 0;
    }
    struct pollfd fds[2] = {{watch.fd, POLLIN, 0}, {-1, POLLIN, 0}};
    nfds_t count = 1;
    // Only a running stream can still be cancelled; afterwards the readable
    // cancel descriptor would end every wait at once.
    if (watch.phase == Watch::Phase::kRunning) {
      fds[1].fd = cancel_fd.load();
      if (fds[1].fd >= 0) count = 2;
    }
    const int ready = ::poll(fds, count, watch.Timeout(now));
    if (ready < 0 && errno != EINTR) {
      if (watch.read_error == 0) watch.read_error = errno;
      return -1;
    }
    if (ready <= 0 || fds[0].revents == 0) continue;
    const ssize_t length = ::read(watch.fd, buffer, watch.ReadSize(size));
    if (length < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (watch.read_error == 0) watch.read_error = errno;
      return -1;
    }
    if (length == 0) {
      watch.ended = true;
      return 0;
    }
    if (watch.Deliver(static_cast<std::size_t>(length), now)) return length;
  }
}

int CloseWatched(void* cookie) {
  Watch& watch = *static_cast<Watch*>(cookie);
  const int result = ::close(watch.fd);
  watch.fd = -1;
  return result;
}

struct Program {
  FILE* stream;
  pid_t pid;
  std::unique_ptr<char[]> buffer;
  std::unique_ptr<Watch> watch;
  std::unique_ptr<RunCgroup> cgroup;  // null for a run without one
  std::string marker;                 // set when the run's leftovers are ended without a cgroup
  int64_t grace = 0;
};

// Running programs by stream. A list, so that an entry made before the spawn
// moves into the registry afterwards without allocating: once a child runs,
// nothing can fail before its stream is registered. It rarely holds more than
// one entry per thread, so a linear search is the fastest lookup.
std::mutex registry_mutex;
std::list<Program>& Registry() {
  static auto* registry = new std::list<Program>();  // never destroyed: used until exit
  return *registry;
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
  int Prepare(int input_fd, int output_fd) {
    if (!ok_) return ENOMEM;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    int error = posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions_, input_fd, STDIN_FILENO);
    if (error == 0)
      error = posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstNonStandardFd);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes_, &none);
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes_, 0);
    if (error == 0) {
      error = posix_spawnattr_setflags(
          &attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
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

// Opens the stream over the pipe's read end `fd`; null with errno set, the
// descriptor then closed.
FILE* OpenStream(int fd, Program& entry) {
  entry.watch->fd = fd;
  FILE* stream = ::fopencookie(entry.watch.get(), "r",
                               cookie_io_functions_t{ReadWatched, nullptr, nullptr, CloseWatched});
  if (stream == nullptr) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  ::setvbuf(stream, entry.buffer.get(), _IOFBF, kStreamBufferSize);
  return stream;
}

// Starts `program` with the arguments `more`. `containment_error` is set to
// the errno with which the program could not be placed in a cgroup of its own
// (it then runs without one, unless a cgroup limit is set: the start fails).
FILE* Start(const char* program, va_list more, int& containment_error) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (;;) {
    char* argument = va_arg(more, char*);
    if (argument == nullptr) break;
    argv.push_back(argument);
  }
  argv.push_back(nullptr);

  const uint64_t time_limit = time_limit_setting.load();
  const auto seconds = static_cast<unsigned int>(time_limit >> 32);
  const auto grace_seconds = static_cast<unsigned int>(time_limit & 0xffffffffu);
  const unsigned long long output_limit = output_limit_setting.load();

  // Made before anything is opened or started, since making it can fail.
  std::list<Program>& registry = Registry();
  std::list<Program> entry;
  entry.push_back(Program{nullptr, -1, std::unique_ptr<char[]>(new char[kStreamBufferSize]),
                          nullptr, nullptr, std::string(), 0});
  Program& made = entry.front();
  made.grace = static_cast<int64_t>(grace_seconds) * kNanosPerSecond;
  ProgramPids::Entry program_entry = ProgramPids::Prepare();
  const Containment containment = CurrentContainment();
  std::vector<char*> environment;
  // A run that must have a limit never goes without its cgroup; any other
  // is started as without one when its cgroup cannot be had.
  const bool needs_cgroup = containment.memory_max != 0 || containment.pids_max != 0;
  const int refusal = cgroup_refusal.load();
  if (containment.cgroup_root && refusal != 0 && needs_cgroup) {
    containment_error = refusal;
    errno = refusal;
    return nullptr;
  }
  if (containment.cgroup_root && refusal == 0) {
    made.cgroup =
        TakeRunCgroup(containment.cgroup_root, containment.memory_max, containment.pids_max);
    if (!made.cgroup) {
      containment_error = errno;
      if (needs_cgroup) return nullptr;
    }
  }
  // A run in a cgroup is marked too, for the plain start it falls back to
  // should the start into its cgroup be refused.
  if (thread_credentials_freed) {
    errno = EPERM;
    return nullptr;
  }
  const Credentials* const credentials = thread_credentials;
  const StartCredentials* const start_credentials =
      credentials != nullptr ? &credentials->start : nullptr;
  if (containment.end_leftovers || containment.cgroup_root) made.marker = NewRunMarker();
  if (credentials != nullptr) {
    // Nothing of the host's environment: it may hold what only the host
    // should know.
    for (const std::string& variable : credentials->environment) {
      environment.push_back(const_cast<char*>(variable.c_str()));
    }
    if (!made.marker.empty()) environment.push_back(&made.marker[0]);
    environment.push_back(nullptr);
  } else if (!made.marker.empty()) {
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::strncmp(*variable, kRunMarkerName, sizeof kRunMarkerName - 1) != 0 ||
          (*variable)[sizeof kRunMarkerName - 1] != '=') {
        environment.push_back(*variable);
      }
    }
    environment.push_back(&made.marker[0]);
    environment.push_back(nullptr);
  }
  char* const* envp = environment.empty() ? environ : environment.data();
  // Without limits too: a stop must reach the program.
  if (CancelFd() < 0) return nullptr;
  made.watch.reset(new Watch);
  made.watch->grace = made.grace;
  made.watch->limit = output_limit;
  int ends[2];
  if (!MakePipe(ends)) return nullptr;
  FILE* stream = OpenStream(ends[0], made);
  if (stream == nullptr) {
    CloseKeepingErrno(ends[1]);
    return nullptr;
  }

  pid_t pid = -1;
  int error = 0;
  const ProgramPids::StartHold hold;
  if (made.cgroup) {
    StartFault fault = StartFault::kProgram;
    error = SpawnIntoCgroup(program, argv.data(), credentials != nullptr ? envp : environ, ends[1],
                            made.cgroup->fd(), made.cgroup->procs_fd(), start_credentials, &pid,
                            &fault);
    if (fault == StartFault::kRefused) {
      // Told once, by the start that met it; later ones go without.
      int none = 0;
      if (cgroup_refusal.compare_exchange_strong(none, error)) {
        cgroup_refused_call.store(LastRefusedCall());
      }
      containment_error = error;
      made.cgroup.reset();  // removes the empty cgroup
      if (needs_cgroup) {
        CloseKeepingErrno(ends[1]);
        ::fclose(stream);
        errno = error;
        return nullptr;
      }
    } else if (error != 0 && fault == StartFault::kCgroup) {
      containment_error = error;
      made.cgroup.reset();
      if (needs_cgroup) {
        CloseKeepingErrno(ends[1]);
        ::fclose(stream);
        errno = error;
        return nullptr;
      }
    }
  }
  if (!made.cgroup) {
    // posix_spawn cannot take credentials: a run with them never falls back
    // to it, and fails instead.
    bool use_posix_spawn = shared_start_refused.load() && credentials == nullptr;
    if (!use_posix_spawn) {
      StartFault fault = StartFault::kProgram;
      error =
          SpawnSharingMemory(program, argv.data(), envp, ends[1], start_credentials, &pid, &fault);
      if (error != 0 && fault == StartFault::kRefused && credentials == nullptr) {
        shared_start_refused.store(true);
        use_posix_spawn = true;
      }
    }
    if (use_posix_spawn) {
      const UniqueFd input = OpenNullInput();
      SpawnSettings settings;
      error = input.valid() ? settings.Prepare(input.get(), ends[1]) : errno;
      if (error == 0) {
        error = ::posix_spawn(&pid, program, settings.actions(), settings.attributes(),
                              argv.data(), envp);
      }
    }
  }
  CloseKeepingErrno(ends[1]);
  if (error != 0) {
    ::fclose(stream);
    errno = error;
    return nullptr;
  }
  made.stream = stream;
  made.pid = pid;
  ProgramPids::Add(std::move(program_entry), pid);
  made.watch->pid = pid;
  made.watch->cgroup = made.cgroup.get();
  if (seconds != 0) made.watch->deadline = BootNanosNow() + seconds * kNanosPerSecond;
  std::lock_guard<std::mutex> lock(registry_mutex);
  registry.splice(registry.begin(), entry);
  return stream;
}

// Reaps the child `pid`; returns its wait status or -1 with errno set. Its
// resource usage goes to the calling thread's last close.
int Reap(pid_t pid) {
  int status = 0;
  const pid_t reaped =
      RetryOnEintr([&] { return ::wait4(pid, &status, 0, &last_close.usage); });
  return reaped == pid ? status : -1;
}

// Ends the program of a closed stream: it is waited for until its deadline
// (without a time limit, until it ends or the streams are cancelled); past it,
// its group is signalled before it is reaped.
int Finish(Watch& watch) {
  if (watch.phase == Watch::Phase::kRunning) {
    if (WaitForEnd(watch.pid, watch.deadline, true)) return Reap(watch.pid);
    watch.Terminate(BootNanosNow());
    WaitForEnd(watch.pid, watch.kill_at, false);
  }
  SignalGroup(watch.pid, SIGKILL);
  return Reap(watch.pid);
}

}  // namespace
}  // namespace zorvcore

extern "C" {

FILE* TOLRAPopen(const char* program, const char* mode, ...) {
  if (program == nullptr || program[0] != '/' || mode == nullptr || std::strcmp(mode, "r") != 0) {
    errno = EINVAL;
    zorvcore::last_start_error = errno;
    zorvcore::last_containment_error = 0;
    return nullptr;
  }
  va_list more;
  va_start(more, mode);
  FILE* stream = nullptr;
  int containment_error = 0;
  try {
    stream = zorvcore::Start(program, more, containment_error);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  va_end(more);
  zorvcore::last_start_error = stream != nullptr ? 0 : errno;
  zorvcore::last_containment_error = containment_error;
  return stream;
}

int TOLRAPopenLastStartError(void) { return zorvcore::last_start_error; }

int TOLRAPopenSetCredentials(const TOLRAPopenCredentials* credentials) {
  if (credentials == nullptr) {
    zorvcore::SetThreadCredentials(nullptr);
    return 0;
  }
  constexpr uint32_t kNoId = static_cast<uint32_t>(-1);
  if (credentials->userName == nullptr || credentials->home == nullptr ||
      credentials->shell == nullptr || credentials->uid == kNoId || credentials->gid == kNoId ||
      (credentials->groups == nullptr && credentials->groupCount != 0) ||
      credentials->groupCount > NGROUPS_MAX) {
    errno = EINVAL;
    return -1;
  }
  const bool privileged = ::geteuid() == 0;
  if (!privileged && (credentials->uid != ::geteuid() || credentials->gid != ::getegid())) {
    errno = EPERM;
    return -1;
  }
  try {
    auto made = std::make_unique<zorvcore::Credentials>();
    made->groups.assign(credentials->groups, credentials->groups + credentials->groupCount);
    made->start = {credentials->uid,    credentials->gid,
                   made->groups.data(), made->groups.size(),
                   privileged,          privileged ? zorvcore::ThreadBoundingSet() : 0};
    made->environment = {std::string("HOME=") + credentials->home,
                         std::string("USER=") + credentials->userName,
                         std::string("LOGNAME=") + credentials->userName,
                         std::string("SHELL=") + credentials->shell, zorvcore::kCredentialsPath};
    zorvcore::SetThreadCredentials(std::move(made));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

int TOLRAPopenLastContainmentError(void) { return zorvcore::last_containment_error; }

int TOLRAPopenCgroupsRefused(const char** call) {
  const int refusal = zorvcore::cgroup_refusal.load();
  if (call != nullptr) *call = refusal != 0 ? zorvcore::cgroup_refused_call.load() : nullptr;
  return refusal;
}

void TOLRAPopenSetWaitAfterFailedStart(int wait) {
  zorvcore::wait_after_failed_start.store(wait != 0);
}

int TOLRAPopenWaitAfterFailedStart(void) {
  return zorvcore::wait_after_failed_start.load() ? 1 : 0;
}

int TOLRAPclose(FILE* stream) {
  zorvcore::CloseResult& result = zorvcore::last_close;
  result = zorvcore::CloseResult{};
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
  zorvcore::Program& program = entry.front();
  result.status = zorvcore::Finish(*program.watch);
  result.timed_out = program.watch->timed_out;
  result.over_limit = program.watch->over_limit;
  result.output_bytes = program.watch->delivered;
  result.read_error = program.watch->read_error;
  const int saved = errno;
  zorvcore::ProgramPids::Remove(program.pid);
  zorvcore::RunFigures figures;
  if (program.cgroup) {
    figures = zorvcore::EndRunCgroup(std::move(program.cgroup), program.grace);
  } else if (!program.marker.empty()) {
    figures.leftovers_ended =
        zorvcore::EndLeftoversOfGroup(program.pid, program.marker, program.grace);
  }
  zorvcore::last_figures = figures;
  errno = saved;
  return result.status;
}

int TOLRAPcloseTimedOut(void) { return zorvcore::last_close.timed_out ? 1 : 0; }

int TOLRAPcloseOverLimit(void) { return zorvcore::last_close.over_limit ? 1 : 0; }

int TOLRAPcloseReadError(void) { return zorvcore::last_close.read_error; }

int TOLRAPcloseLastStatus(void) { return zorvcore::last_close.status; }

void TOLRAPcloseGetUsage(TOLRAPcloseUsage* usage) {
  if (usage == nullptr) return;
  const zorvcore::CloseResult& result = zorvcore::last_close;
  const auto micros = [](const struct timeval& time) {
    return static_cast<uint64_t>(time.tv_sec) * 1000000u + static_cast<uint64_t>(time.tv_usec);
  };
  usage->cpuMicros = micros(result.usage.ru_utime) + micros(result.usage.ru_stime);
  // Linux counts ru_maxrss in KiB.
  usage->maxResidentBytes = static_cast<uint64_t>(result.usage.ru_maxrss) * 1024u;
  usage->outputBytes = result.output_bytes;
}

// The setters make the cancel descriptor as soon as a limit is set; should
// that fail, TOLRAPopen tries again and reports the failure.
void TOLRAPopenSetTimeout(unsigned int seconds, unsigned int graceSeconds) {
  const int saved = errno;
  if (seconds != 0) zorvcore::CancelFd();
  errno = saved;
  zorvcore::time_limit_setting.store(static_cast<uint64_t>(seconds) << 32 | graceSeconds);
}

void TOLRAPopenSetOutputLimit(unsigned long long bytes) {
  const int saved = errno;
  if (bytes != 0) zorvcore::CancelFd();
  errno = saved;
  zorvcore::output_limit_setting.store(bytes);
}

void TOLRAPopenCancelAll(void) {
  zorvcore::cancelled.store(true);
  const int fd = zorvcore::cancel_fd.load();
  if (fd < 0) return;
  const int saved = errno;
  const uint64_t one = 1;
  zorvcore::RetryOnEintr([&] { return ::write(fd, &one, sizeof one); });
  errno = saved;
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// A cgroup per run: made under the host's cgroup directory before the program
// starts, or an emptied one of an earlier run taken again, the program cloned
// straight into it by child_start.cc (so nothing it forks is ever outside),
// emptied with cgroup.kill when the run ends, then kept idle for a later run
// or removed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "cgroup_files.h"
#include "posix_io.h"
#include "run_cgroup.h"
#include "zorvcore/zorvcore.h"

namespace zorvcore {

thread_local RunFigures last_figures;

namespace {

constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kNanosPerSecond = 1000000000;
// How long a killed cgroup may take to empty before the run gives up on it
// (it is then left, and removed by the next start of the host).
constexpr int64_t kKillWaitNanos = 5 * kNanosPerSecond;
// The longest single wait for cgroup.events, so that a missed notification
// costs no more than this.
constexpr int kLongestEventWaitMs = 100;

std::mutex settings_mutex;
std::shared_ptr<const CgroupRoot> cgroup_root;
std::atomic<uint64_t> memory_max_setting{0};
std::atomic<uint64_t> pids_max_setting{0};
std::atomic<bool> end_leftovers_setting{false};
std::atomic<unsigned long> next_run{0};

// Reads a small file relative to `dir`; empty on failure.
std::string ReadAt(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::string();
  return ReadToEnd(fd.get());
}

// Writes `text` to the file `name` of `dir`; false with errno set.
bool WriteAt(int dir, const char* name, const std::string& text) {
  UniqueFd fd(::openat(dir, name, O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  return WriteAll(fd.get(), text.data(), text.size());
}

// The number after "`key` " in a flat-keyed file such as cpu.stat; 0 when
// it is not there.
uint64_t KeyedValue(const std::string& text, const char* key) {
  const std::size_t key_length = std::strlen(key);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t line_end = end == std::string::npos ? text.size() : end;
    if (line_end - at > key_length && text.compare(at, key_length, key) == 0 &&
        text[at + key_length] == ' ') {
      return std::strtoull(text.c_str() + at + key_length + 1, nullptr, 10);
    }
    at = line_end + 1;
  }
  return 0;
}

// The whole of the small file open as `fd`, read from its start; empty on
// failure.
std::string PreadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t length = RetryOnEintr(
        [&] { return ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size())); });
    if (length <= 0) break;
    text.append(buffer, static_cast<std::size_t>(length));
  }
  return text;
}

// The text of a cgroup file of one record (a counter, or flat keys such as
// cpu.stat and cgroup.events), in one read where it fits in kOneReadBytes:
// the kernel makes such a text whole in one go, so a read that comes short
// of the buffer has all of it, and PreadAll's second read, which only finds
// the end, would be one system call more on every run.
constexpr std::size_t kOneReadBytes = 1024;
std::string PreadRecord(int fd) {
  char buffer[kOneReadBytes];
  const ssize_t length = RetryOnEintr([&] { return ::pread(fd, buffer, sizeof buffer, 0); });
  if (length < 0) return std::string();
  if (static_cast<std::size_t>(length) < sizeof buffer) {
    return std::string(buffer, static_cast<std::size_t>(length));
  }
  return PreadAll(fd);
}

uint64_t ValueAt(int fd) { return std::strtoull(PreadRecord(fd).c_str(), nullptr, 10); }

// Calls `each(dir, name)` for every cgroup directly below the directory `dir`.
template <typename Each>
void ForEachChildCgroup(int dir, Each each) {
  UniqueFd listing_fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing_fd.valid()) return;
  DIR* listing = ::fdopendir(listing_fd.get());
  if (listing == nullptr) return;
  listing_fd.release();  // closedir closes it
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_type == DT_DIR && entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : names) each(dir, name.c_str());
}

// Adds the processes of the cgroups below `dir` (a collector may make its
// own there) to `members`.
void AddMembersBelow(int dir, std::vector<pid_t>& members) {
  ForEachChildCgroup(dir, [&members](int parent, const char* name) {
    UniqueFd below(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!below.valid()) return;
    AddPids(ReadAt(below.get(), "cgroup.procs"), members);
    AddMembersBelow(below.get(), members);
  });
}

// Removes the (emptied) cgroups below `dir`, deepest first.
void RemoveCgroupsBelow(int dir) {
  ForEachChildCgroup(dir, [](int parent, const char* name) {
    {
      UniqueFd below(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (below.valid()) RemoveCgroupsBelow(below.get());
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
  });
}


}  // namespace

int64_t BootNanosNow() {
  struct timespec now;
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

Containment CurrentContainment() {
  Containment containment;
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    containment.cgroup_root = cgroup_root;
  }
  containment.memory_max = memory_max_setting.load();
  containment.pids_max = pids_max_setting.load();
  containment.end_leftovers = end_leftovers_setting.load();
  return containment;
}

std::unique_ptr<RunCgroup> RunCgroup::Make(std::shared_ptr<const CgroupRoot> root,
                                           uint64_t memory_max, uint64_t pids_max) {
  // The owner exists before the directory: whatever fails once it is made,
  // an allocation included, the owner's destructor removes it.
  std::string path =
      root->path + "/run-" + std::to_string(::getpid()) + "-" + std::to_string(next_run.fetch_add(1));
  std::unique_ptr<RunCgroup> cgroup(new RunCgroup(std::move(path), std::move(root)));
  if (::mkdir(cgroup->path_.c_str(), 0755) != 0) return nullptr;
  cgroup->made_ = true;
  // The destructor removes the empty cgroup on each way out below.
  if (!cgroup->OpenFiles() || !cgroup->WriteLimits(memory_max, pids_max)) return nullptr;
  cgroup->running_ = true;
  return cgroup;
}

bool RunCgroup::OpenFiles() {
  const auto open_at = [this](UniqueFd& fd, const char* name, int flags) {
    fd.reset(::openat(dir_.get(), name, flags | O_CLOEXEC));
    return fd.valid();
  };
  dir_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_.valid() || !open_at(procs_, "cgroup.procs", O_RDWR) ||
      !open_at(events_, "cgroup.events", O_RDONLY) || !open_at(cpu_stat_, "cpu.stat", O_RDONLY)) {
    return false;
  }
  // Missing before Linux 5.14: the cgroup is then emptied by freezing it.
  open_at(kill_, "cgroup.kill", O_WRONLY);
  if (root_->memory) {
    // Writing to memory.peak resets the peak read through the same
    // descriptor (Linux 6.12); before, the file cannot be opened to write.
    memory_peak_resets_ = open_at(memory_peak_, "memory.peak", O_RDWR);
    if (!memory_peak_resets_) open_at(memory_peak_, "memory.peak", O_RDONLY);
    open_at(memory_events_, "memory.events", O_RDONLY);
  }
  if (root_->pids) {
    open_at(pids_peak_, "pids.peak", O_RDONLY);
    open_at(pids_current_, "pids.current", O_RDONLY);
    open_at(pids_events_, "pids.events", O_RDONLY);
  }
  return true;
}

bool RunCgroup::WriteLimits(uint64_t memory_max, uint64_t pids_max) {
  const auto write_limit = [this](const char* name, uint64_t value) {
    const std::string text = value != 0 ? std::to_string(value) : std::string("max");
    return WriteAt(dir_.get(), name, text);
  };
  if (memory_max != memory_max_) {
    if (!write_limit("memory.max", memory_max)) return false;
    memory_max_ = memory_max;
  }
  if (pids_max != pids_max_) {
    if (!write_limit("pids.max", pids_max)) return false;
    pids_max_ = pids_max;
  }
  return true;
}

bool RunCgroup::Restart(uint64_t memory_max, uint64_t pids_max) {
  if (!WriteLimits(memory_max, pids_max)) return false;
  running_ = true;
  reusable_ = false;
  pids_start_ = pids_end_;
  // An emptied cgroup is charged no CPU while it waits: the counter stands
  // where the last run's figures read it, so it is not read again here.
  cpu_start_ = cpu_end_;
  if (memory_peak_resets_) {
    // What the cgroup still holds (cached pages of earlier runs) is the
    // reset peak; the run's own is counted above it.
    if (!WriteAll(memory_peak_.get(), "reset", 5)) return false;
    memory_start_ = ValueAt(memory_peak_.get());
  }
  if (memory_max_ != 0) {
    oom_kills_start_ = KeyedValue(PreadRecord(memory_events_.get()), "oom_kill");
  }
  if (pids_max_ != 0) {
    pids_refusals_start_ = KeyedValue(PreadRecord(pids_events_.get()), "max");
  }
  return true;
}

RunCgroup::~RunCgroup() {
  const int saved = errno;
  if (running_) End(0);
  // A cgroup that could not be emptied stays; the next start of the host
  // removes it. One a collector made cgroups in goes with them.
  if (made_ && ::rmdir(path_.c_str()) != 0 && errno == EBUSY) {
    RemoveCgroupsBelow(dir_.get());
    ::rmdir(path_.c_str());
  }
  errno = saved;
}

std::string RunCgroup::Events() const { return PreadRecord(events_.get()); }

std::vector<pid_t> RunCgroup::Members() const {
  std::vector<pid_t> members;
  AddPids(PreadAll(procs_.get()), members);
  AddMembersBelow(dir_.get(), members);
  return members;
}

void RunCgroup::Signal(int signal) const noexcept {
  const int saved = errno;
  try {
    for (const pid_t pid : Members()) ::kill(pid, signal);
  } catch (const std::bad_alloc&) {
    Kill();  // the members cannot be listed: what must end ends at once
  }
  errno = saved;
}

void RunCgroup::Kill() const noexcept {
  const int saved = errno;
  if (!kill_.valid() || !WriteAll(kill_.get(), "1", 1)) KillByFreezing();
  errno = saved;
}

void RunCgroup::KillByFreezing() const noexcept {
  const int saved = errno;
  try {
    FreezeAndKill();
  } catch (const std::bad_alloc&) {
    WriteAt(dir_.get(), "cgroup.freeze", "0");  // never leave it frozen
  }
  errno = saved;
}

void RunCgroup::FreezeAndKill() const {
  // Frozen, no member can fork while the members are listed; SIGKILL ends
  // frozen processes too.
  const bool frozen = WriteAt(dir_.get(), "cgroup.freeze", "1");
  if (frozen) {
    const int64_t until = BootNanosNow() + kKillWaitNanos;
    while (KeyedValue(Events(), "frozen") != 1 && BootNanosNow() < until) {
      struct timespec step = {0, kNanosPerMilli};
      ::nanosleep(&step, nullptr);
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (const pid_t pid : Members()) ::kill(pid, SIGKILL);
  }
  if (frozen) WriteAt(dir_.get(), "cgroup.freeze", "0");
}

bool RunCgroup::WaitEmpty(int64_t until) const {
  for (;;) {
    char buffer[256];
    const ssize_t length = ::pread(events_.get(), buffer, sizeof buffer - 1, 0);
    const std::string text =
        length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
    if (text.empty() ? Members().empty() : KeyedValue(text, "populated") == 0) return true;
    const int64_t now = BootNanosNow();
    if (now >= until) return false;
    // cgroup.events signals a change with POLLPRI.
    struct pollfd event = {events_.get(), POLLPRI, 0};
    const int64_t left_ms = (until - now + kNanosPerMilli - 1) / kNanosPerMilli;
    ::poll(&event, 1, static_cast<int>(std::min<int64_t>(left_ms, kLongestEventWaitMs)));
  }
}

void RunCgroup::ReadFigures(RunFigures& figures) {
  // Every figure is what the run added to the counter since it started, so
  // that a cgroup taken again never shows an earlier run's.
  figures.contained = true;
  const uint64_t cpu = KeyedValue(PreadRecord(cpu_stat_.get()), "usage_usec");
  figures.cpu_micros = cpu > cpu_start_ ? cpu - cpu_start_ : 0;
  // The next run counts from here. What an exiting process is charged after
  // this read (its last switch, a few microseconds) goes to the next run.
  cpu_end_ = cpu;
  // Where memory.peak cannot be reset, no run's own peak is known (the
  // cgroup may have served earlier runs): none is given.
  if (memory_peak_resets_) {
    const uint64_t peak = ValueAt(memory_peak_.get());
    figures.memory_peak_bytes = peak > memory_start_ ? peak - memory_start_ : 0;
  }
  // pids.peak cannot be reset: in a cgroup taken again it is this run's own
  // where the run went above every earlier run, or where no earlier run held
  // more than one process (every run holds one); else it is not known.
  if (pids_peak_.valid()) {
    const uint64_t peak = ValueAt(pids_peak_.get());
    figures.processes_peak = peak > pids_start_ || pids_start_ <= 1 ? peak : 0;
    pids_end_ = peak;
  }
  if (memory_max_ != 0 &&
      KeyedValue(PreadRecord(memory_events_.get()), "oom_kill") > oom_kills_start_) {
    figures.stopped_by_limit = TOLRA_LIMIT_MEMORY;
  } else if (pids_max_ != 0 &&
             KeyedValue(PreadRecord(pids_events_.get()), "max") > pids_refusals_start_) {
    figures.stopped_by_limit = TOLRA_LIMIT_PIDS;
  }
}

RunFigures RunCgroup::End(int64_t grace_nanos) noexcept {
  const int saved = errno;
  running_ = false;
  reusable_ = false;
  RunFigures figures;
  try {
    EndAndRead(grace_nanos, figures);
  } catch (const std::bad_alloc&) {
    // Without memory to list or read anything: kill what is there and wait
    // for the cgroup to empty, which needs no allocation.
    if (kill_.valid()) WriteAll(kill_.get(), "1", 1);
    const int64_t until = BootNanosNow() + kKillWaitNanos;
    for (;;) {
      char buffer[256];
      const ssize_t length = ::pread(events_.get(), buffer, sizeof buffer - 1, 0);
      if (length > 0) buffer[length] = '\0';
      if (length <= 0 || std::strstr(buffer, "populated 0") != nullptr ||
          BootNanosNow() >= until) {
        break;
      }
      struct timespec step = {0, kNanosPerMilli};
      ::nanosleep(&step, nullptr);
    }
  }
  errno = saved;
  return figures;
}

void RunCgroup::EndAndRead(int64_t grace_nanos, RunFigures& figures) {
  // The program was reaped: a populated cgroup holds what it left.
  std::string events = Events();
  if (KeyedValue(events, "populated") != 0) {
    const std::vector<pid_t> left = Members();
    figures.leftovers_ended = static_cast<uint32_t>(left.size());
    if (!left.empty() && grace_nanos > 0) {
      Signal(SIGTERM);
      WaitEmpty(BootNanosNow() + grace_nanos);
    }
    Kill();
    if (!WaitEmpty(BootNanosNow() + kKillWaitNanos)) Kill();
    // What the run's processes made below its cgroup goes with them, so that
    // the cgroup can be taken again or removed.
    if (WaitEmpty(BootNanosNow() + kKillWaitNanos)) RemoveCgroupsBelow(dir_.get());
    events = Events();
  }
  // An empty cgroup stays as it was read: no process can enter it but a
  // start of the core's.
  ReadFigures(figures);
  // An ended process the kernel has not released yet still counts towards
  // pids.max: such a cgroup is not taken again.
  reusable_ = KeyedValue(events, "populated") == 0 && KeyedValue(events, "frozen") == 0 &&
              (!pids_current_.valid() || ValueAt(pids_current_.get()) == 0);
}

namespace {

// The idle cgroups of the host's directory, the one emptied last at the
// back. Never destroyed: runs may end on other threads until exit.
std::mutex idle_mutex;
std::vector<std::unique_ptr<RunCgroup>>& Idle() {
  static auto* idle = new std::vector<std::unique_ptr<RunCgroup>>();
  return *idle;
}

// The process the idle cgroups were kept by: a child forked from it has
// copies of their descriptors, and never removes its parent's cgroups.
pid_t idle_owner = 0;

// Under idle_mutex: forgets idle cgroups copied from the parent by a fork,
// without removing them.
void ForgetInheritedIdle() {
  const pid_t self = ::getpid();
  if (idle_owner == self) return;
  for (std::unique_ptr<RunCgroup>& inherited : Idle()) inherited->Forget();
  Idle().clear();
  idle_owner = self;
}

// Under idle_mutex: takes out the idle cgroup kept longest when it has been
// idle too long, for the caller to remove outside the lock.
std::unique_ptr<RunCgroup> TakeStale(int64_t now) {
  ForgetInheritedIdle();
  std::vector<std::unique_ptr<RunCgroup>>& idle = Idle();
  if (idle.empty() || now - idle.front()->idle_since < kIdleCgroupNanos) return nullptr;
  std::unique_ptr<RunCgroup> stale = std::move(idle.front());
  idle.erase(idle.begin());
  return stale;
}

}  // namespace

std::unique_ptr<RunCgroup> TakeRunCgroup(const std::shared_ptr<const CgroupRoot>& root,
                                         uint64_t memory_max, uint64_t pids_max) {
  std::unique_ptr<RunCgroup> stale;
  std::unique_ptr<RunCgroup> taken;
  {
    std::lock_guard<std::mutex> lock(idle_mutex);
    stale = TakeStale(BootNanosNow());
    std::vector<std::unique_ptr<RunCgroup>>& idle = Idle();
    if (!idle.empty() && idle.back()->root() == root.get()) {
      taken = std::move(idle.back());
      idle.pop_back();
    }
  }
  stale.reset();
  if (taken) {
    if (taken->Restart(memory_max, pids_max)) return taken;
    taken.reset();  // removes it; a fresh one is made instead
  }
  return RunCgroup::Make(root, memory_max, pids_max);
}

RunFigures EndRunCgroup(std::unique_ptr<RunCgroup> cgroup, int64_t grace_nanos) noexcept {
  const int saved = errno;
  RunFigures figures = cgroup->End(grace_nanos);
  std::unique_ptr<RunCgroup> stale;
  if (cgroup->reusable()) {
    const int64_t now = BootNanosNow();
    cgroup->idle_since = now;
    std::lock_guard<std::mutex> lock(idle_mutex);
    stale = TakeStale(now);
    std::vector<std::unique_ptr<RunCgroup>>& idle = Idle();
    bool current = false;
    {
      std::lock_guard<std::mutex> settings_lock(settings_mutex);
      current = cgroup->root() == cgroup_root.get();
    }
    if (current && idle.size() < kIdleCgroupsKept) {
      try {
        idle.push_back(std::move(cgroup));
      } catch (const std::bad_alloc&) {
        // not kept: removed below
      }
    }
  }
  stale.reset();
  cgroup.reset();
  errno = saved;
  return figures;
}

void RemoveIdleCgroups() noexcept {
  std::vector<std::unique_ptr<RunCgroup>> removed;
  {
    std::lock_guard<std::mutex> lock(idle_mutex);
    ForgetInheritedIdle();
    removed.swap(Idle());
  }
  // Destroyed here, outside the lock: each is removed.
}

namespace {

int SetCgroupRoot(const char* dir) {
  std::shared_ptr<const zorvcore::CgroupRoot> root;
  if (dir != nullptr && dir[0] != '\0') {
    if (dir[0] != '/') {
      errno = EINVAL;
      return -1;
    }
    UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return -1;
    // Only a cgroup v2 directory has cgroup.subtree_control.
    if (::faccessat(fd.get(), "cgroup.subtree_control", F_OK, 0) != 0) {
      errno = ENOTSUP;
      return -1;
    }
    if (::faccessat(fd.get(), "cgroup.procs", W_OK, AT_EACCESS) != 0) return -1;
    // The limits need their controllers in the runs' cgroups; where one cannot
    // be had, a run asking for its limit fails to start.
    std::istringstream controllers(zorvcore::ReadAt(fd.get(), "cgroup.controllers"));
    std::string name;
    while (controllers >> name) {
      if (name != "memory" && name != "pids") continue;
      const int saved = errno;
      zorvcore::WriteAt(fd.get(), "cgroup.subtree_control", "+" + name);
      errno = saved;
    }
    auto made = std::make_shared<zorvcore::CgroupRoot>();
    made->path = dir;
    std::istringstream enabled(zorvcore::ReadAt(fd.get(), "cgroup.subtree_control"));
    while (enabled >> name) {
      if (name == "memory") made->memory = true;
      if (name == "pids") made->pids = true;
    }
    root = std::move(made);
  }
  {
    std::lock_guard<std::mutex> lock(zorvcore::settings_mutex);
    zorvcore::cgroup_root.swap(root);
  }
  // The idle cgroups belong to the directory set before; the runs still in
  // one of its cgroups remove theirs when they end.
  zorvcore::RemoveIdleCgroups();
  return 0;
}

}  // namespace
}  // namespace zorvcore

extern "C" {

int TOLRAPopenSetCgroupRoot(const char* dir) {
  try {
    return zorvcore::SetCgroupRoot(dir);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}

void TOLRAPopenSetCgroupLimits(unsigned long long memoryMaxBytes, unsigned long long pidsMax) {
  zorvcore::memory_max_setting.store(memoryMaxBytes);
  zorvcore::pids_max_setting.store(pidsMax);
}

void TOLRAPopenSetEndLeftovers(int on) { zorvcore::end_leftovers_setting.store(on != 0); }

int TOLRAPcloseGetFigures(TOLRAPcloseFigures* figures) {
  if (figures == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const zorvcore::RunFigures& last = zorvcore::last_figures;
  figures->contained = last.contained ? 1 : 0;
  figures->stoppedByLimit = last.stopped_by_limit;
  figures->leftoversEnded = last.leftovers_ended;
  figures->reserved = 0;
  figures->cpuMicros = last.cpu_micros;
  figures->memoryPeakBytes = last.memory_peak_bytes;
  figures->processesPeak = last.processes_peak;
  return 0;
}

}  // extern "C"

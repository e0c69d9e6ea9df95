// SPDX-License-Identifier: Apache-2.0
#include "sinks/line_sink.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "common/exit_status.h"

namespace zorvcache {

namespace {

// Appends each record as one line of compact JSON to a file, or to standard output when no path
// was given. Emit makes the text first, then writes it under mutex_ through WriteLocked;
// SyncLocked pushes file lines to disk about once a second while records come, and at Flush,
// Reopen and Stop. What goes wrong is gathered in a Trouble and handed to the callbacks by Tell
// after the lock is released. failed_ lasts until the next Flush, while lost_ stays set and
// decides what Stop returns.
constexpr auto kSyncInterval = std::chrono::seconds(1);
constexpr mode_t kFileMode = 0600;

// Why `status`, found at an output's name, is not written to; empty when it
// may be: a regular file of the agent's own user, or a character device
// (/dev/null, a terminal).
std::string RefusedOutput(const struct stat& status) {
  if (S_ISCHR(status.st_mode)) return std::string();
  if (!S_ISREG(status.st_mode)) {
    return S_ISFIFO(status.st_mode) ? "it is a FIFO, not a regular file"
                                    : "it is not a regular file";
  }
  if (status.st_uid != ::geteuid()) {
    return "it belongs to user " + std::to_string(status.st_uid) +
           ", not to the user zorvcache runs as (" + std::to_string(::geteuid()) + ")";
  }
  return std::string();
}

// Opens `path` for appending, creating it with kFileMode. Never waits: a FIFO
// without a reader fails at once (ENXIO), and is refused in any case. A
// symbolic link is refused (O_NOFOLLOW), so a link planted at the name never
// points the agent's writes elsewhere. Returns an invalid descriptor with
// `problem` set when the output is not to be used.
zorvcore::UniqueFd OpenForAppending(const std::string& path, std::string& problem) {
  zorvcore::UniqueFd fd(zorvcore::RetryOnEintr([&] {
    return ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                  kFileMode);
  }));
  if (!fd.valid()) {
    if (errno == ELOOP) {
      problem = "it is a symbolic link (name the file itself)";
    } else if (errno == ENXIO) {
      problem = "it is a FIFO, not a regular file";
    } else {
      problem = std::strerror(errno);
    }
    return fd;
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) {
    problem = std::strerror(errno);
    return zorvcore::UniqueFd();
  }
  problem = RefusedOutput(status);
  if (!problem.empty()) return zorvcore::UniqueFd();
  // Writes to a device wait as writes to a file do.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    problem = std::strerror(errno);
    return zorvcore::UniqueFd();
  }
  return fd;
}

// Whether a failed write means that no later write can succeed: the reader of
// a pipe is gone, or the descriptor is not open for writing.
bool GoneForGood(int error) { return error == EPIPE || error == EBADF; }

// The signal a lease break would send: one whose default action is to
// ignore it, which the agent never handles (the default, SIGIO, would end it).
constexpr int kLeaseBreakSignal = SIGURG;

// Holds a write lease on a regular file for as long as it lives. The kernel
// grants one only while no other open file description of the file exists,
// in this process or another, and makes any other open wait until it is
// released: while held, nobody else can append.
class WriteLease {
 public:
  explicit WriteLease(int fd) : fd_(fd) {
    held_ =
        ::fcntl(fd_, F_SETSIG, kLeaseBreakSignal) == 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
  }
  ~WriteLease() {
    if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;
  bool held() const { return held_; }

 private:
  const int fd_;
  bool held_ = false;
};

// Cuts off the `written` bytes a failed write left at the end of a regular
// file, so that the next line does not run on from a fragment. Done only
// while the file is this process's alone (a write lease: another writer
// appending between the look at the size and the cut would lose its line)
// and nothing was appended after them; false when not done.
bool TakeBack(int fd, std::size_t written) {
  if (written == 0) return true;
  const WriteLease alone(fd);
  struct stat status;
  if (!alone.held() || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0 || end != status.st_size || static_cast<std::size_t>(end) < written) return false;
  const off_t start = end - static_cast<off_t>(written);
  return zorvcore::RetryOnEintr([&] { return ::ftruncate(fd, start); }) == 0 &&
         ::lseek(fd, start, SEEK_SET) == start;
}

// Whether `a` and `b` are open on the same file.
bool SameFile(int a, int b) {
  struct stat first;
  struct stat second;
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Ends the line a failed write cut with a newline, so that the output stays
// one record per line and a reader skips the cut one; false when that write
// failed too.
bool EndCutLine(int fd) { return zorvcore::WriteAll(fd, "\n", 1); }

std::string NotWritten(const std::vector<CollectorId>& collectors) {
  if (collectors.size() == 1) {
    return "the record of " + collectors[0].Name() +
           " is not written; its collector's next run reports it again";
  }
  return "the records of " + CollectorNames(collectors) +
         " are not written; their collectors' next runs report them again";
}

}  // namespace

LineSink::LineSink(SinkCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

LineSink::LineSink(const std::string& path, SinkCallbacks callbacks)
    : path_(path), callbacks_(std::move(callbacks)) {
  std::string problem;
  file_ = OpenForAppending(path, problem);
  if (!file_.valid()) throw ToolError(kExitOutput, "cannot open output " + path + ": " + problem);
  last_sync_ = Clock::now();
}

LineSink::~LineSink() { Stop(); }

void LineSink::Emit(const Json::Value& record) {
  Trouble trouble;
  std::string line;
  try {
    line = CompactJson(record);
    line += '\n';
  } catch (const std::exception& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = lost_ = true;
    const CollectorId collector = CollectorId::Of(record);
    trouble.line = std::string("cannot make the line of a record (") + error.what() + "); " +
                   NotWritten({collector});
    trouble.dropped.push_back(collector);
  }
  if (trouble.line.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    // There is no timer: lines written just before a quiet spell are synced by the next Emit,
    // Flush, Reopen or Stop.
    if (WriteLocked(line, record, trouble) && file_.valid() &&
        Clock::now() - last_sync_ >= kSyncInterval) {
      SyncLocked(trouble);
    }
  }
  Tell(std::move(trouble));
}

bool LineSink::WriteLocked(const std::string& line, const Json::Value& record, Trouble& trouble) {
  if (gone_) {
    lost_ = true;
    return false;  // said once already
  }
  const int fd = file_.valid() ? file_.get() : STDOUT_FILENO;
  // A line cut before whose end could not be written: this write ends it.
  const std::size_t prefix = line_cut_ ? 1 : 0;
  const std::string out = line_cut_ ? "\n" + line : std::string();
  const std::string& text = line_cut_ ? out : line;
  std::size_t written = 0;
  if (zorvcore::WriteAll(fd, text.data(), text.size(), &written)) {
    line_cut_ = false;
    if (file_.valid()) {
      unsynced_.push_back(CollectorId::Of(record));
      if (callbacks_.confirmed) unsynced_lines_.push_back(line.substr(0, line.size() - 1));
    }
    return true;
  }
  const int error = errno;
  if (written >= prefix) line_cut_ = false;  // the newline, if any, went out
  const std::size_t fragment = written - std::min(written, prefix);
  failed_ = lost_ = true;
  trouble.line = "cannot write " + OutputName() + ": " + std::strerror(error) + "; ";
  if (GoneForGood(error)) {
    gone_ = trouble.gone = true;
    trouble.line += "it takes no more records";
    return false;
  }
  const CollectorId collector = CollectorId::Of(record);
  trouble.line += NotWritten({collector});
  if (fragment > 0 && !TakeBack(fd, fragment)) {
    // Another process may share the file, and its line may follow the cut
    // one: the cut one is ended rather than cut off.
    line_cut_ = !EndCutLine(fd);
    trouble.line += " (a cut line is left in the output, ended by a newline)";
  }
  trouble.dropped.push_back(collector);
  return false;
}

bool LineSink::Flush(std::chrono::milliseconds) {
  Trouble trouble;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.valid()) SyncLocked(trouble);
    // Reading also clears the flag: after one failed write the next Flush returns false and the
    // one after it true, while Stop still returns false.
    ok = !std::exchange(failed_, false);
  }
  Tell(std::move(trouble));
  return ok;
}

void LineSink::Reopen() {
  if (path_.empty()) return;
  std::string problem;
  zorvcore::UniqueFd reopened = OpenForAppending(path_, problem);
  Trouble trouble;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reopened.valid()) {
      failed_ = true;
      trouble.line =
          "cannot reopen output " + path_ + ": " + problem + "; writing on to the file open before";
    } else {
      if (file_.valid()) SyncLocked(trouble);
      // A cut line left unended stays the old file's, unless it is the same.
      if (line_cut_ && file_.valid() && EndCutLine(file_.get())) line_cut_ = false;
      if (line_cut_ && file_.valid() && !SameFile(file_.get(), reopened.get())) line_cut_ = false;
      file_ = std::move(reopened);
    }
  }
  Tell(std::move(trouble));
}

bool LineSink::Stop() {
  Trouble trouble;
  bool all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.valid()) SyncLocked(trouble);
    all = !lost_;
  }
  Tell(std::move(trouble));
  return all;
}

void LineSink::SyncLocked(Trouble& trouble) {
  last_sync_ = Clock::now();
  std::vector<CollectorId> unsynced = std::move(unsynced_);
  std::vector<std::string> lines = std::move(unsynced_lines_);
  unsynced_.clear();
  unsynced_lines_.clear();
  const int result = zorvcore::RetryOnEintr([&] { return ::fdatasync(file_.get()); });
  // EINVAL and EROFS: a device or pipe named as the output has no disk to flush to.
  if (result == 0 || errno == EINVAL || errno == EROFS) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      trouble.confirmed.push_back({std::move(unsynced[i]), std::move(lines[i])});
    }
    return;
  }
  failed_ = true;
  const std::string cause = std::strerror(errno);
  if (!trouble.line.empty()) trouble.line += "; ";
  trouble.line += "cannot flush " + path_ + " to disk: " + cause;
  if (unsynced.empty()) return;
  // The lines since the last flush may not be on the disk.
  lost_ = true;
  trouble.line += "; " + NotWritten(unsynced);
  trouble.dropped.insert(trouble.dropped.end(), unsynced.begin(), unsynced.end());
}

void LineSink::Tell(Trouble trouble) {
  if (!trouble.line.empty() && callbacks_.log_error) callbacks_.log_error(trouble.line);
  if (!trouble.dropped.empty() && callbacks_.dropped) callbacks_.dropped(trouble.dropped);
  if (trouble.gone && callbacks_.output_gone) callbacks_.output_gone();
  if (!trouble.confirmed.empty() && callbacks_.confirmed) {
    callbacks_.confirmed(std::move(trouble.confirmed));
  }
}

std::string LineSink::OutputName() const {
  return path_.empty() ? std::string("standard output") : path_;
}

}  // namespace zorvcache

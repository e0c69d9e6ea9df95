// SPDX-License-Identifier: Apache-2.0
#include "sinks/line_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "common/exit_status.h"

namespace zorvcache {

namespace {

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

// Cuts off the `written` bytes a failed write left at the end of a regular
// file, so that the next line does not run on from a fragment. Done only when
// nothing was appended after them; false when not done.
bool TakeBack(int fd, std::size_t written) {
  if (written == 0) return true;
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0 || end != status.st_size || static_cast<std::size_t>(end) < written) return false;
  const off_t start = end - static_cast<off_t>(written);
  return zorvcore::RetryOnEintr([&] { return ::ftruncate(fd, start); }) == 0 &&
         ::lseek(fd, start, SEEK_SET) == start;
}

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
  std::size_t written = 0;
  if (zorvcore::WriteAll(fd, line.data(), line.size(), &written)) {
    if (file_.valid()) {
      unsynced_.push_back(CollectorId::Of(record));
      if (callbacks_.confirmed) unsynced_lines_.push_back(line.substr(0, line.size() - 1));
    }
    return true;
  }
  const int error = errno;
  failed_ = lost_ = true;
  trouble.line = "cannot write " + OutputName() + ": " + std::strerror(error) + "; ";
  if (GoneForGood(error)) {
    gone_ = trouble.gone = true;
    trouble.line += "it takes no more records";
    return false;
  }
  const CollectorId collector = CollectorId::Of(record);
  trouble.line += NotWritten({collector});
  if (!TakeBack(fd, written)) trouble.line += " (a cut line is left in the output)";
  trouble.dropped.push_back(collector);
  return false;
}

bool LineSink::Flush(std::chrono::milliseconds) {
  Trouble trouble;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_.valid()) SyncLocked(trouble);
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

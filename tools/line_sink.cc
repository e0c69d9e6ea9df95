// SPDX-License-Identifier: Apache-2.0
#include "line_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tool.h"

namespace zorvcache {

namespace {

constexpr auto kSyncInterval = std::chrono::seconds(1);
constexpr mode_t kFileMode = 0600;

// The mode counts only when the open creates the file, so an existing one keeps its permissions.
// O_CLOEXEC keeps the descriptor out of programs the process executes.
zorvcore::UniqueFd OpenForAppending(const std::string& path) {
  return zorvcore::UniqueFd(zorvcore::RetryOnEintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, kFileMode);
  }));
}

}  // namespace

LineSink::LineSink(SinkCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

LineSink::LineSink(const std::string& path, SinkCallbacks callbacks)
    : path_(path), callbacks_(std::move(callbacks)), file_(OpenForAppending(path)) {
  if (!file_.valid()) {
    throw ToolError(kExitOutput, "cannot open output " + path + ": " + std::strerror(errno));
  }
  last_sync_ = Clock::now();
}

LineSink::~LineSink() { Stop(); }

void LineSink::Emit(const Json::Value& record) {
  std::string line = CompactJson(record);
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  const int fd = file_.valid() ? file_.get() : STDOUT_FILENO;
  if (!zorvcore::WriteAll(fd, line.data(), line.size())) {
    lost_ = true;
    Fail("cannot write " + (path_.empty() ? std::string("standard output") : path_) + ": " +
         std::strerror(errno) + "; the record of " + CollectorOf(record).Name() + " is lost");
    return;
  }
  // Only a record triggers this check: after a sync at 10.0 s, records at 10.4 s and 10.9 s wait
  // for one at 11.0 s, or for Flush, Reopen or Stop.
  if (file_.valid() && Clock::now() - last_sync_ >= kSyncInterval) SyncLocked();
}

bool LineSink::Flush(std::chrono::milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.valid()) SyncLocked();
  // Reading the flag clears it, so a failure turns one Flush false, while lost_ stays set for
  // Stop.
  return !std::exchange(failed_, false);
}

void LineSink::Reopen() {
  if (path_.empty()) return;
  zorvcore::UniqueFd reopened = OpenForAppending(path_);
  if (!reopened.valid()) {
    // Saved before taking the lock and building the message, which may change errno.
    const std::string cause = std::strerror(errno);
    std::lock_guard<std::mutex> lock(mutex_);
    Fail("cannot reopen output " + path_ + ": " + cause + "; writing on to the file open before");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The old file is synced while file_ still holds it; later syncs reach only the new one.
  if (file_.valid()) SyncLocked();
  file_ = std::move(reopened);
}

bool LineSink::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.valid()) SyncLocked();
  return !lost_;
}

void LineSink::SyncLocked() {
  // Set before the result is known, so Emit retries a failing sync at most once a second too.
  last_sync_ = Clock::now();
  const int result = zorvcore::RetryOnEintr([&] { return ::fdatasync(file_.get()); });
  // EINVAL and EROFS: a device or pipe named as the output has no disk to flush to.
  if (result < 0 && errno != EINVAL && errno != EROFS) {
    lost_ = true;
    Fail("cannot flush " + path_ + " to disk: " + std::strerror(errno));
  }
}

// Callers hold mutex_, which is not recursive, so log_error must not call back into this sink.
void LineSink::Fail(const std::string& line) {
  failed_ = true;
  if (callbacks_.log_error) callbacks_.log_error(line);
}

}  // namespace zorvcache

// SPDX-License-Identifier: Apache-2.0
// The metrics file of run: its text and its atomic replacement.
#include "health/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exit_status.h"
#include "posix_io.h"

namespace zorvcache {
namespace {

constexpr mode_t kFileMode = 0644;
// The text goes to the file in pieces of about this size, so a file of tens of
// megabytes (tens of thousands of collectors) is never held whole.
constexpr std::size_t kPieceBytes = 256 * 1024;

// Writes the text one family at a time, HELP and TYPE, then its samples,
// through a buffer handed to the descriptor whenever it holds a piece. After a
// failed write the rest is dropped and the first failure's errno kept.
class Exposition {
 public:
  explicit Exposition(int fd) : fd_(fd) { buffer_.reserve(kPieceBytes + kPieceBytes / 4); }

  void Family(const char* name, const char* type, const char* help) {
    name_ = name;
    buffer_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    buffer_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    FlushFull();
  }
  // A sample of the current family; `labels` is "" or `a="x",b="y"`, and
  // `more`, when not empty, one more label after them.
  void Sample(std::string_view labels, std::string_view value, std::string_view more = {}) {
    buffer_.append(name_);
    if (!labels.empty() || !more.empty()) {
      buffer_.append("{").append(labels);
      if (!labels.empty() && !more.empty()) buffer_.append(",");
      buffer_.append(more).append("}");
    }
    buffer_.append(" ").append(value).append("\n");
    FlushFull();
  }
  // Writes what is left. 0, or the errno of the first failed write.
  int Finish() {
    Flush();
    return error_;
  }

 private:
  void FlushFull() {
    if (buffer_.size() >= kPieceBytes) Flush();
  }
  void Flush() {
    if (error_ == 0 && !zorvcore::WriteAll(fd_, buffer_.data(), buffer_.size())) error_ = errno;
    buffer_.clear();
  }

  const int fd_;
  std::string buffer_;
  const char* name_ = "";
  int error_ = 0;
};

// A file made under a temporary name, removed when its owner ends unless it
// was renamed into place, also when writing it throws.
class TemporaryName {
 public:
  explicit TemporaryName(std::string name) : name_(std::move(name)) {}
  ~TemporaryName() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  // It has its place: nothing to remove.
  void Release() { name_.clear(); }

 private:
  std::string name_;
};

// Decimal text of an integer, kept on the stack.
class Number {
 public:
  template <typename Integer>
  explicit Number(Integer value) {
    length_ =
        static_cast<std::size_t>(std::to_chars(text_, text_ + sizeof text_, value).ptr - text_);
  }
  operator std::string_view() const { return {text_, length_}; }

 private:
  char text_[24];
  std::size_t length_;
};

// Microseconds as seconds, exactly.
class SecondsOfMicros {
 public:
  explicit SecondsOfMicros(std::uint64_t micros) {
    length_ = static_cast<std::size_t>(std::snprintf(text_, sizeof text_, "%" PRIu64 ".%06" PRIu64,
                                                     micros / 1000000u, micros % 1000000u));
  }
  operator std::string_view() const { return {text_, length_}; }

 private:
  char text_[32];
  std::size_t length_;
};

// The labels of every collector, made once for all families: one text, and
// where each collector's labels end in it.
class CollectorLabels {
 public:
  explicit CollectorLabels(const std::vector<HealthSnapshot::Collector>& collectors) {
    ends_.reserve(collectors.size());
    for (const HealthSnapshot::Collector& collector : collectors) {
      text_.append("group=\"").append(EscapeLabelValue(collector.group));
      text_.append("\",module=\"").append(EscapeLabelValue(collector.module)).append("\"");
      ends_.push_back(text_.size());
    }
  }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// `result="name"` for every result, made once.
std::array<std::string, static_cast<std::size_t>(RunResult::kCount)> ResultLabels() {
  std::array<std::string, static_cast<std::size_t>(RunResult::kCount)> labels;
  for (std::size_t r = 0; r < labels.size(); ++r) {
    labels[r] = std::string("result=\"") + ResultName(static_cast<RunResult>(r)) + "\"";
  }
  return labels;
}

void CollectorFamilies(const HealthSnapshot& snapshot, Exposition& out) {
  const CollectorLabels labels(snapshot.collectors);
  const auto results = ResultLabels();
  const std::size_t count = snapshot.collectors.size();
  // One sample, value(figures), for each collector that ran.
  const auto each_ran = [&](const auto& value) {
    for (std::size_t i = 0; i < count; ++i) {
      const CollectorFigures& figures = snapshot.collectors[i].figures;
      if (figures.Ran()) out.Sample(labels[i], value(figures));
    }
  };

  out.Family("zorvcache_collector_runs_total", "counter",
             "Runs of the collector by result: changed, unchanged, or the cause of a failure.");
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t r = 0; r < results.size(); ++r) {
      out.Sample(labels[i], Number(snapshot.collectors[i].figures.runs[r]), results[r]);
    }
  }
  out.Family("zorvcache_collector_last_result", "gauge",
             "1 for the result of the collector's last run.");
  for (std::size_t i = 0; i < count; ++i) {
    const CollectorFigures& figures = snapshot.collectors[i].figures;
    if (figures.Ran()) {
      out.Sample(labels[i], "1", results[static_cast<std::size_t>(figures.last_result)]);
    }
  }
  out.Family("zorvcache_collector_consecutive_failures", "gauge",
             "Failed runs of the collector since its last successful one.");
  each_ran([](const CollectorFigures& f) { return Number(f.consecutive_failures); });
  out.Family("zorvcache_collector_last_run_timestamp_seconds", "gauge",
             "When the collector's last run ended, in seconds since the epoch.");
  each_ran([](const CollectorFigures& f) { return Number(f.last_run_time); });
  out.Family("zorvcache_collector_last_success_timestamp_seconds", "gauge",
             "When the collector's last successful run ended, in seconds since the epoch "
             "(0: none yet).");
  each_ran([](const CollectorFigures& f) { return Number(f.last_success_time); });
  out.Family("zorvcache_collector_state_since_timestamp_seconds", "gauge",
             "Since when the collector has been succeeding, or failing, as its last run did.");
  each_ran([](const CollectorFigures& f) { return Number(f.state_since); });
  out.Family("zorvcache_collector_last_duration_seconds", "gauge",
             "Wall time of the collector's last run.");
  each_ran([](const CollectorFigures& f) {
    return SecondsOfMicros(std::uint64_t{f.last_duration_millis} * 1000);
  });
  out.Family("zorvcache_collector_last_output_bytes", "gauge",
             "Bytes the collector's program printed in its last run.");
  each_ran([](const CollectorFigures& f) { return Number(f.last_output_bytes); });
  out.Family("zorvcache_collector_last_cpu_seconds", "gauge",
             "CPU time, user and system, of the processes of the collector's last run.");
  each_ran([](const CollectorFigures& f) { return SecondsOfMicros(f.last_cpu_micros); });
  out.Family("zorvcache_collector_last_peak_memory_bytes", "gauge",
             "The largest resident memory of the processes of the collector's last run.");
  each_ran([](const CollectorFigures& f) {
    return Number(std::uint64_t{f.last_peak_memory_kib} * 1024);
  });
}

void AgentFamilies(const HealthSnapshot& snapshot, unsigned interval_seconds, Exposition& out) {
  out.Family("zorvcache_build_info", "gauge", "1, with the agent's version as a label.");
  out.Sample("version=\"" + EscapeLabelValue(snapshot.version) + "\"", "1");
  out.Family("zorvcache_start_time_seconds", "gauge",
             "When the agent started, in seconds since the epoch.");
  out.Sample("", Number(snapshot.start_time));
  out.Family("zorvcache_metrics_timestamp_seconds", "gauge",
             "When this file was written, in seconds since the epoch.");
  out.Sample("", Number(snapshot.time));
  out.Family("zorvcache_metrics_interval_seconds", "gauge",
             "Seconds between two writes of this file.");
  out.Sample("", Number(interval_seconds));
  out.Family("zorvcache_reloads_total", "counter", "Loadings of the configuration after SIGHUP.");
  out.Sample("", Number(snapshot.reloads));
  out.Family("zorvcache_workers_started", "gauge", "Worker threads running collectors.");
  out.Sample("", Number(snapshot.workers_started));
  out.Family("zorvcache_workers_busy", "gauge", "Worker threads running a collector now.");
  out.Sample("", Number(snapshot.workers_busy));
  out.Family("zorvcache_delivers_to_server", "gauge",
             "1 when records go to a server, 0 for standard output or a file.");
  out.Sample("", snapshot.delivers_to_server ? "1" : "0");
  out.Family("zorvcache_records_waiting", "gauge", "Records waiting for delivery to the server.");
  out.Sample("", Number(snapshot.records_waiting));
  out.Family("zorvcache_delivery_oldest_waiting_timestamp_seconds", "gauge",
             "Since when the oldest record waiting for delivery has waited, in seconds since "
             "the epoch (0: none waits).");
  out.Sample("", Number(snapshot.first_waiting_since));
  out.Family("zorvcache_delivery_requests_total", "counter",
             "Requests to the server by result: delivered, retried later, dropped (refused for "
             "good).");
  out.Sample("result=\"delivered\"", Number(snapshot.deliveries_delivered));
  out.Sample("result=\"retried\"", Number(snapshot.deliveries_retried));
  out.Sample("result=\"dropped\"", Number(snapshot.deliveries_dropped));
  out.Family("zorvcache_last_delivery_timestamp_seconds", "gauge",
             "When the server last took a request, in seconds since the epoch (0: never).");
  out.Sample("", Number(snapshot.last_delivery_time));
  if (snapshot.containment_mode.empty()) return;
  out.Family("zorvcache_containment", "gauge",
             "1, with how runs are contained now (mode: cgroup, fallback or failing) and why "
             "not in cgroups (reason).");
  std::string labels = "mode=\"" + EscapeLabelValue(snapshot.containment_mode) + "\"";
  if (!snapshot.containment_reason.empty()) {
    labels += ",reason=\"" + EscapeLabelValue(snapshot.containment_reason) + "\"";
  }
  out.Sample(labels, "1");
}

}  // namespace

// Escapes the three characters that would end or break a quoted label value; other bytes, UTF-8
// included, pass unchanged. One pass over the input means that an added backslash is not escaped
// again: a"b becomes a\"b.
std::string EscapeLabelValue(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

int WriteMetrics(int fd, const HealthSnapshot& snapshot, unsigned interval_seconds) {
  Exposition out(fd);
  CollectorFamilies(snapshot, out);
  AgentFamilies(snapshot, interval_seconds, out);
  return out.Finish();
}

std::string ReplaceFile(const std::string& path, const std::function<int(int fd)>& write) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden, and not ending in .prom, so that a textfile collector skips it.
  std::string temporary = directory + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
  zorvcore::UniqueFd fd(::mkostemp(&temporary[0], O_CLOEXEC));
  if (!fd.valid()) {
    return "a temporary file cannot be made in " + directory + ": " + std::strerror(errno);
  }
  TemporaryName name(temporary);
  std::string problem;
  int error = 0;
  if (::fchmod(fd.get(), kFileMode) != 0) {
    problem = std::string("cannot set its mode: ") + std::strerror(errno);
  } else if ((error = write(fd.get())) != 0) {
    problem = std::string("cannot be written: ") + std::strerror(error);
  } else if (::fsync(fd.get()) != 0) {
    problem = std::string("cannot be synced: ") + std::strerror(errno);
  } else if (::close(fd.release()) != 0) {
    problem = std::string("cannot be closed: ") + std::strerror(errno);
  } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
    problem = std::string("cannot be renamed over ") + path + ": " + std::strerror(errno);
  } else {
    name.Release();
  }
  return problem.empty() ? problem : temporary + " " + problem;
}

MetricsWriter::MetricsWriter(std::string path, unsigned interval_seconds,
                             std::function<HealthSnapshot()> snapshot,
                             std::function<void(const std::string&)> report)
    : path_(std::move(path)),
      interval_seconds_(interval_seconds == 0 ? 1 : interval_seconds),
      snapshot_(std::move(snapshot)),
      report_(std::move(report)) {
  // The file is replaced whole: a link at its name would be replaced with it
  // and its target left stale, so a link is refused rather than followed.
  struct stat status;
  if (::lstat(path_.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    throw ToolError(kExitOutput, "the metrics file " + path_ +
                                     " is a symbolic link: name the file itself (it is "
                                     "replaced whole, never written through a link)");
  }
  // Said once, by the caller, rather than also as a write that began to fail.
  const std::string problem = Write();
  if (!problem.empty()) {
    throw ToolError(kExitOutput, "the metrics file " + path_ + " cannot be written: " + problem);
  }
  thread_ = std::thread(&MetricsWriter::Loop, this);
}

MetricsWriter::~MetricsWriter() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that the change cannot fall between Loop's check of the flag and its
    // going to sleep, where the notification would be lost.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // One more write after the join leaves the final figures in the file. It calls snapshot_ and
  // perhaps report_, so whatever these refer to must outlive the writer.
  WriteNow();
}

std::string MetricsWriter::Write() {
  try {
    const HealthSnapshot snapshot = snapshot_();
    return ReplaceFile(path_,
                       [&](int fd) { return WriteMetrics(fd, snapshot, interval_seconds_); });
  } catch (const std::bad_alloc&) {
    return "no memory left";
  }
}

std::string MetricsWriter::WriteNow() {
  const std::lock_guard<std::mutex> lock(write_mutex_);
  const std::string problem = Write();
  if (!problem.empty() && !failing_ && report_) {
    report_("the metrics file " + path_ + " cannot be written: " + problem);
  } else if (problem.empty() && failing_ && report_) {
    report_("the metrics file " + path_ + " is written again");
  }
  failing_ = !problem.empty();
  return problem;
}

void MetricsWriter::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto interval = std::chrono::seconds(interval_seconds_);
  auto next = std::chrono::steady_clock::now() + interval;
  while (!stopping_) {
    // True only for a stop; a spurious wake goes back to waiting, and reaching the deadline gives
    // false and leads to a write. Leaving without one is fine, as the destructor writes after the
    // join.
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
    lock.unlock();
    WriteNow();
    lock.lock();
    // Counted from the last deadline and not from the end of the write, so the time a write takes
    // does not add up: with 15 seconds and writes of 2, they start at 15, 30 and 45.
    next += interval;
    // Behind by more than an interval (a suspended machine): start afresh.
    const auto now = std::chrono::steady_clock::now();
    // Without this, each missed deadline would be made up by a write at once. Due at 15 but
    // resumed at 100, the loop writes once and next waits until 115.
    if (next < now) next = now + interval;
  }
}

}  // namespace zorvcache

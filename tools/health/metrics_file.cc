// SPDX-License-Identifier: Apache-2.0
// The metrics file of run: its text and its atomic replacement.
#include "health/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/exit_status.h"
#include "posix_io.h"

namespace zorvcache {
namespace {

constexpr mode_t kFileMode = 0644;

// Builds the text one family at a time: HELP and TYPE, then its samples.
class Exposition {
 public:
  void Family(const char* name, const char* type, const char* help) {
    name_ = name;
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // A sample of the current family; `labels` is "" or `a="x",b="y"`.
  void Sample(const std::string& labels, const std::string& value) {
    text_.append(name_);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    text_.append(" ").append(value).append("\n");
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
  const char* name_ = "";
};

std::string Number(std::uint64_t value) { return std::to_string(value); }

// Microseconds as seconds, exactly.
std::string SecondsOfMicros(std::uint64_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64, micros / 1000000u, micros % 1000000u);
  return text;
}

std::string CollectorLabels(const HealthSnapshot::Collector& collector) {
  return "group=\"" + EscapeLabelValue(collector.group) + "\",module=\"" +
         EscapeLabelValue(collector.module) + "\"";
}

void CollectorFamilies(const HealthSnapshot& snapshot, Exposition& out) {
  std::vector<std::string> labels;
  labels.reserve(snapshot.collectors.size());
  for (const HealthSnapshot::Collector& collector : snapshot.collectors) {
    labels.push_back(CollectorLabels(collector));
  }
  const auto each =
      [&](const std::function<void(const std::string&, const CollectorFigures&)>& sample) {
        for (std::size_t i = 0; i < labels.size(); ++i)
          sample(labels[i], snapshot.collectors[i].figures);
      };
  const auto each_ran = [&](const std::function<std::string(const CollectorFigures&)>& value) {
    each([&](const std::string& label, const CollectorFigures& figures) {
      if (figures.Ran()) out.Sample(label, value(figures));
    });
  };

  out.Family("zorvcache_collector_runs_total", "counter",
             "Runs of the collector by result: changed, unchanged, or the cause of a failure.");
  each([&](const std::string& label, const CollectorFigures& figures) {
    for (std::size_t r = 0; r < static_cast<std::size_t>(RunResult::kCount); ++r) {
      const auto result = static_cast<RunResult>(r);
      out.Sample(label + ",result=\"" + ResultName(result) + "\"", Number(figures.Runs(result)));
    }
  });
  out.Family("zorvcache_collector_last_result", "gauge",
             "1 for the result of the collector's last run.");
  each([&](const std::string& label, const CollectorFigures& figures) {
    if (figures.Ran()) {
      out.Sample(label + ",result=\"" + ResultName(figures.last_result) + "\"", "1");
    }
  });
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
  out.Sample("", std::to_string(snapshot.start_time));
  out.Family("zorvcache_metrics_timestamp_seconds", "gauge",
             "When this file was written, in seconds since the epoch.");
  out.Sample("", std::to_string(snapshot.time));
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
  out.Sample("", std::to_string(snapshot.first_waiting_since));
  out.Family("zorvcache_delivery_requests_total", "counter",
             "Requests to the server by result: delivered, retried later, dropped (refused for "
             "good).");
  out.Sample("result=\"delivered\"", Number(snapshot.deliveries_delivered));
  out.Sample("result=\"retried\"", Number(snapshot.deliveries_retried));
  out.Sample("result=\"dropped\"", Number(snapshot.deliveries_dropped));
  out.Family("zorvcache_last_delivery_timestamp_seconds", "gauge",
             "When the server last took a request, in seconds since the epoch (0: never).");
  out.Sample("", std::to_string(snapshot.last_delivery_time));
}

}  // namespace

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

std::string MetricsText(const HealthSnapshot& snapshot, unsigned interval_seconds) {
  Exposition out;
  CollectorFamilies(snapshot, out);
  AgentFamilies(snapshot, interval_seconds, out);
  return out.Take();
}

std::string ReplaceFile(const std::string& path, const std::string& text) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Hidden, and not ending in .prom, so that a textfile collector skips it.
  std::string temporary = directory + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
  zorvcore::UniqueFd fd(::mkostemp(&temporary[0], O_CLOEXEC));
  if (!fd.valid()) {
    return "a temporary file cannot be made in " + directory + ": " + std::strerror(errno);
  }
  std::string problem;
  if (::fchmod(fd.get(), kFileMode) != 0) {
    problem = std::string("cannot set its mode: ") + std::strerror(errno);
  } else if (!zorvcore::WriteAll(fd.get(), text.data(), text.size())) {
    problem = std::string("cannot be written: ") + std::strerror(errno);
  } else if (::fsync(fd.get()) != 0) {
    problem = std::string("cannot be synced: ") + std::strerror(errno);
  } else if (::close(fd.release()) != 0) {
    problem = std::string("cannot be closed: ") + std::strerror(errno);
  } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
    problem = std::string("cannot be renamed over ") + path + ": " + std::strerror(errno);
  }
  if (!problem.empty()) {
    ::unlink(temporary.c_str());
    return temporary + " " + problem;
  }
  return std::string();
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
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  WriteNow();
}

std::string MetricsWriter::Write() {
  try {
    return ReplaceFile(path_, MetricsText(snapshot_(), interval_seconds_));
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
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) break;
    lock.unlock();
    WriteNow();
    lock.lock();
    next += interval;
    // Behind by more than an interval (a suspended machine): start afresh.
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + interval;
  }
}

}  // namespace zorvcache

// SPDX-License-Identifier: Apache-2.0
// zorvcache status: what run's metrics file says, at a glance or as JSON.
//
// Healthy (status 0) when the file is fresh (written within two of its
// intervals and a minute), every collector that ran succeeded in its last
// run, no record has waited for the server longer than kBehindSeconds, and
// every value read is in its range.
//
// The file is not trusted: anyone who can write it may have put anything
// there. It is opened without blocking and read only when it is a regular
// file of at most kMaxFileBytes, through one fixed buffer, a line at a time;
// numbers are checked before use, and label values are shown with their
// control characters escaped.
#include "commands/status.h"

#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_status.h"
#include "common/wall_clock.h"
#include "health/health.h"
#include "health/metrics_file.h"
#include "posix_io.h"
#include "sinks/sink.h"

namespace zorvcache {
namespace {

// A record waiting longer than this means that delivery is behind.
constexpr std::int64_t kBehindSeconds = 300;
// A file older than two intervals and this means that run no longer writes it.
constexpr std::int64_t kStaleSlackSeconds = 60;
// A time up to this far ahead of the clock is a clock stepped back a little
// since it was written; further ahead, the time is wrong.
constexpr std::int64_t kFutureSlackSeconds = 60;
// The last second of the year 9999: no time that run writes is later.
constexpr std::int64_t kLastTime = 253402300799;
// The longest interval run takes (--metrics-interval is unsigned).
constexpr std::int64_t kLongestInterval = std::numeric_limits<unsigned>::max();
// The largest file read. run writes about 1.7 kB per collector with short
// names: 100,000 collectors make about 170 MB.
constexpr std::size_t kMaxFileBytes = std::size_t{512} << 20;
constexpr char kMaxFileText[] = "512 MiB";
// The longest line read: those of run's longest names (1023 bytes, each
// byte escaped) are under 5 kB.
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 10;
// The most collectors read (ten times 100,000), so that a file of short
// lines cannot make status take gigabytes of memory.
constexpr std::size_t kMaxCollectors = 1000000;
// Values out of range named one by one; those after are only counted.
constexpr std::size_t kMaxProblemsNamed = 20;
// How much of a bad value a problem line quotes.
constexpr std::size_t kQuotedValueBytes = 40;

using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  Labels labels;
  std::string value;  // the text of the value, as the file has it
};

// Reads `{a="x",b="y"}` from `line` at `at` (just past the brace) into
// `labels`. False for text that is not a label set.
bool ParseLabels(const std::string& line, std::size_t& at, Labels& labels) {
  // Each pass takes one pair and leaves `at` on the next name or on the closing brace; a comma
  // just before the brace is accepted.
  while (at < line.size() && line[at] != '}') {
    const std::size_t equals = line.find('=', at);
    // The opening quote must follow the equals sign directly; the length is tested first so that
    // line[equals + 1] stays inside the text.
    if (equals == std::string::npos || equals + 1 >= line.size() || line[equals + 1] != '"') {
      return false;
    }
    std::string name = line.substr(at, equals - at);
    std::string value;
    std::size_t i = equals + 2;
    for (; i < line.size() && line[i] != '"'; ++i) {
      // A backslash takes the next character as it is, except that n becomes a newline. An escaped
      // quote therefore joins the value instead of ending it.
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        value += line[i] == 'n' ? '\n' : line[i];
      } else {
        value += line[i];
      }
    }
    // The line ended before the closing quote.
    if (i >= line.size()) return false;
    labels[std::move(name)] = std::move(value);
    at = i + 1;
    if (at < line.size() && line[at] == ',') ++at;
  }
  if (at >= line.size()) return false;
  // Steps past the closing brace, to where ParseSample reads the number.
  ++at;
  return true;
}

// One sample line; false for a comment, a blank line or text that is none.
bool ParseSample(const std::string& line, Sample& sample) {
  if (line.empty() || line[0] == '#') return false;
  std::size_t at = line.find_first_of("{ ");
  if (at == std::string::npos) return false;
  sample.name = line.substr(0, at);
  sample.labels.clear();
  if (line[at] == '{') {
    ++at;
    if (!ParseLabels(line, at, sample.labels)) return false;
  }
  at = line.find_first_not_of(" \t", at);
  if (at == std::string::npos) return false;
  // A timestamp may follow the value; run writes none.
  const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
  sample.value = line.substr(at, end - at);
  return true;
}

// `text` as a whole number, or nothing when it is not one: a fraction, NaN,
// an infinity, text that is no number, or a number beyond 64 bits. The text
// format writes floating-point numbers; run writes whole ones, but
// "1.7e+09" is read too.
std::optional<std::int64_t> WholeNumber(const std::string& text) {
  std::int64_t number = 0;
  const char* const last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, number);
  if (error == std::errc() && end == last) return number;
  char* stop = nullptr;
  const double value = std::strtod(text.c_str(), &stop);
  // [-2^63, 2^63) holds only doubles that convert to int64_t exactly.
  if (text.empty() || *stop != '\0' || !std::isfinite(value) || value != std::trunc(value) ||
      value < -0x1p63 || value >= 0x1p63) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// `text` as the table shows it: control characters (C0, DEL, and C1 as
// UTF-8 or as lone bytes) as \xHH and the backslash doubled, so that a label
// of the file cannot move the cursor, clear the screen or retitle the
// terminal.
std::string Shown(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  const auto escape = [&shown](unsigned char byte) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", byte);
    shown += hex;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const bool lone_c1 =
        byte >= 0x80 && byte <= 0x9f && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80);
    if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      escape(byte);
      escape(next);
      ++i;
    } else if (byte < 0x20 || byte == 0x7f || lone_c1) {
      escape(byte);
    } else if (byte == '\\') {
      shown += "\\\\";
    } else {
      shown += text[i];
    }
  }
  return shown;
}

// The values of one file, each read with the range it must be in. A value
// out of range reads as 0 (none) and is a problem: counted, and named up to
// kMaxProblemsNamed.
class CheckedValues {
 public:
  explicit CheckedValues(std::int64_t now) : now_(now) {}

  // A time in seconds since the epoch, 0 for none; not one ahead of the clock
  // by more than kFutureSlackSeconds.
  std::int64_t Time(const std::string& what, const std::string& text) {
    const std::optional<std::int64_t> time = Within(what, text, 0, kLastTime);
    if (time && *time - now_ > kFutureSlackSeconds) {
      Problem(what + " is " + Quoted(text) + ", " + std::to_string(*time - now_) +
              " s in the future");
      return 0;
    }
    return time.value_or(0);
  }
  std::uint64_t Count(const std::string& what, const std::string& text) {
    return static_cast<std::uint64_t>(
        Within(what, text, 0, std::numeric_limits<std::int64_t>::max()).value_or(0));
  }
  // 0 when out of range: then the default interval is assumed.
  std::int64_t Interval(const std::string& what, const std::string& text) {
    return Within(what, text, 1, kLongestInterval).value_or(0);
  }
  bool Flag(const std::string& what, const std::string& text) {
    return Within(what, text, 0, 1).value_or(0) == 1;
  }

  std::size_t problem_count() const { return problem_count_; }
  // The named problems, and a last line counting the others.
  std::vector<std::string> Problems() const {
    std::vector<std::string> problems = problems_;
    if (problem_count_ > problems_.size()) {
      problems.push_back("and " + std::to_string(problem_count_ - problems_.size()) +
                         " more values out of range");
    }
    return problems;
  }

 private:
  std::optional<std::int64_t> Within(const std::string& what, const std::string& text,
                                     std::int64_t low, std::int64_t high) {
    const std::optional<std::int64_t> number = WholeNumber(text);
    if (number && *number >= low && *number <= high) return number;
    Problem(what + " is " + Quoted(text) + ", not a whole number from " + std::to_string(low) +
            " to " + std::to_string(high));
    return std::nullopt;
  }
  static std::string Quoted(const std::string& text) {
    if (text.size() <= kQuotedValueBytes) return text;
    return text.substr(0, kQuotedValueBytes) + "...";
  }
  void Problem(std::string line) {
    ++problem_count_;
    if (problems_.size() < kMaxProblemsNamed) problems_.push_back(std::move(line));
  }

  std::int64_t now_;
  std::size_t problem_count_ = 0;
  std::vector<std::string> problems_;
};

struct CollectorState {
  std::string group;
  std::string module;
  std::string last_result;  // empty: not run yet
  std::int64_t since = 0;
  std::int64_t last_success = 0;
  std::uint64_t consecutive_failures = 0;
  // A collector that has not run yet does not count as failing; any result other than "changed" or
  // "unchanged" does.
  bool Failing() const {
    return !last_result.empty() && last_result != "changed" && last_result != "unchanged";
  }
};

struct State {
  std::vector<CollectorState> collectors;
  std::string version;
  std::int64_t written = 0;  // 0: out of range
  std::int64_t interval = 0;
  std::int64_t start_time = 0;
  bool to_server = false;
  std::uint64_t waiting = 0;
  std::int64_t oldest_waiting = 0;
  std::int64_t last_delivery = 0;
  std::uint64_t retried = 0;
  std::uint64_t dropped = 0;
  std::size_t problem_count = 0;
  std::vector<std::string> problems;  // values out of range
  std::vector<std::string> warnings;  // who may have written the file
};

const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string TooLarge(const std::string& path) {
  return "the metrics file " + path + " is larger than " + kMaxFileText +
         ", the most status reads (run writes about 170 MB for 100,000 collectors)";
}

// Opens the metrics file without blocking, and refuses it unless it is a
// regular file no larger than kMaxFileBytes: a FIFO or a device would hang
// status or feed it for ever.
zorvcore::UniqueFd OpenMetricsFile(const std::string& path, struct stat& status) {
  zorvcore::UniqueFd fd = zorvcore::OpenForReading(path.c_str(), status);
  if (!fd.valid()) {
    throw ToolError(kExitInput, "the metrics file " + path +
                                    " cannot be read: " + std::strerror(errno) +
                                    " (is run started with --metrics-file " + path + "?)");
  }
  if (S_ISDIR(status.st_mode)) {
    throw ToolError(kExitInput, "the metrics file " + path + " cannot be read: Is a directory");
  }
  if (!S_ISREG(status.st_mode)) {
    throw ToolError(kExitInput, "the metrics file " + path + " is " + FileKind(status.st_mode) +
                                    ", not a regular file as run writes");
  }
  if (static_cast<std::uintmax_t>(status.st_size) > kMaxFileBytes) {
    throw ToolError(kExitInput, TooLarge(path));
  }
  return fd;
}

// What the owner and mode of the file say about who may have written it.
std::vector<std::string> WriterWarnings(const std::string& path, const struct stat& status) {
  std::vector<std::string> warnings;
  if ((status.st_mode & S_IWOTH) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    warnings.push_back("the metrics file " + path + " is writable by others (mode " + mode +
                       "): anyone may have written what it says");
  }
  if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
    warnings.push_back("the metrics file " + path + " belongs to user " +
                       std::to_string(status.st_uid) +
                       ", neither you nor root: that user may have written what it says");
  }
  return warnings;
}

// Hands each line of `fd` to `take`, without its newline; a last line
// without one too.
template <typename Take>
void ForEachLine(const std::string& path, int fd, Take take) {
  std::string line;
  const auto split = [&](const char* data, std::size_t length) {
    const char* const end = data + length;
    while (data < end) {
      const auto* newline =
          static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
      const char* const stop = newline != nullptr ? newline : end;
      if (line.size() + static_cast<std::size_t>(stop - data) > kMaxLineBytes) {
        throw ToolError(kExitInput, "the metrics file " + path + " has a line longer than " +
                                        std::to_string(kMaxLineBytes) +
                                        " bytes: it is not one that run wrote");
      }
      line.append(data, stop);
      if (newline == nullptr) return;
      take(line);
      line.clear();
      data = newline + 1;
    }
  };
  if (!zorvcore::ReadInPieces(fd, kMaxFileBytes, split)) {
    if (errno == EFBIG) throw ToolError(kExitInput, TooLarge(path));
    throw ToolError(kExitInput,
                    "the metrics file " + path + " cannot be read: " + std::strerror(errno));
  }
  if (!line.empty()) take(line);
}

State ReadState(const std::string& path, std::int64_t now) {
  struct stat status;
  const zorvcore::UniqueFd fd = OpenMetricsFile(path, status);
  State state;
  state.warnings = WriterWarnings(path, status);
  CheckedValues values(now);
  std::map<std::pair<std::string, std::string>, CollectorState> collectors;
  bool ours = false;
  bool has_written = false;
  Sample sample;
  ForEachLine(path, fd.get(), [&](const std::string& line) {
    if (!ParseSample(line, sample)) return;
    const std::string& name = sample.name;
    const std::string& text = sample.value;
    if (sample.labels.count("group") != 0 && sample.labels.count("module") != 0) {
      const std::string& group = sample.labels["group"];
      const std::string& module = sample.labels["module"];
      const auto [entry, added] = collectors.try_emplace({group, module});
      if (added && collectors.size() > kMaxCollectors) {
        throw ToolError(kExitInput, "the metrics file " + path + " names more than " +
                                        std::to_string(kMaxCollectors) +
                                        " collectors: it is not one that run wrote");
      }
      CollectorState& c = entry->second;
      c.group = group;
      c.module = module;
      const std::string what = name + " of " + group + "/" + module;
      if (name == "zorvcache_collector_last_result") {
        if (values.Flag(what, text)) c.last_result = sample.labels["result"];
      } else if (name == "zorvcache_collector_consecutive_failures") {
        c.consecutive_failures = values.Count(what, text);
      } else if (name == "zorvcache_collector_state_since_timestamp_seconds") {
        c.since = values.Time(what, text);
      } else if (name == "zorvcache_collector_last_success_timestamp_seconds") {
        c.last_success = values.Time(what, text);
      }
    } else if (name == "zorvcache_build_info") {
      ours = true;
      state.version = sample.labels["version"];
    } else if (name == "zorvcache_metrics_timestamp_seconds") {
      has_written = true;
      state.written = values.Time(name, text);
    } else if (name == "zorvcache_metrics_interval_seconds") {
      state.interval = values.Interval(name, text);
    } else if (name == "zorvcache_start_time_seconds") {
      state.start_time = values.Time(name, text);
    } else if (name == "zorvcache_delivers_to_server") {
      state.to_server = values.Flag(name, text);
    } else if (name == "zorvcache_records_waiting") {
      state.waiting = values.Count(name, text);
    } else if (name == "zorvcache_delivery_oldest_waiting_timestamp_seconds") {
      state.oldest_waiting = values.Time(name, text);
    } else if (name == "zorvcache_last_delivery_timestamp_seconds") {
      state.last_delivery = values.Time(name, text);
    } else if (name == "zorvcache_delivery_requests_total") {
      const std::string& result = sample.labels["result"];
      if (result == "retried") state.retried = values.Count(name + " of retried", text);
      if (result == "dropped") state.dropped = values.Count(name + " of dropped", text);
    }
  });
  if (!ours || !has_written) {
    throw ToolError(kExitInput, "the metrics file " + path + " is not one that run wrote");
  }
  for (auto& [name, collector] : collectors) state.collectors.push_back(std::move(collector));
  state.problem_count = values.problem_count();
  state.problems = values.Problems();
  return state;
}

// Local time with its offset from UTC. 0 means that no time is known, and a time that cannot be
// converted is shown as the plain number.
std::string TimeText(std::int64_t seconds) {
  if (seconds == 0) return "-";
  const std::time_t time = static_cast<std::time_t>(seconds);
  struct tm local;
  char text[40];
  if (::localtime_r(&time, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

struct Verdict {
  bool stale = false;
  bool behind = false;
  std::size_t failing = 0;
  std::size_t out_of_range = 0;
  bool Healthy() const { return !stale && !behind && failing == 0 && out_of_range == 0; }
};

Verdict Judge(const State& state, std::int64_t now) {
  Verdict verdict;
  // Every time read is at most kLastTime and every interval at most
  // kLongestInterval, so none of these overflows.
  const std::int64_t interval = state.interval > 0 ? state.interval : kDefaultMetricsInterval;
  verdict.stale = state.written != 0 && now - state.written > 2 * interval + kStaleSlackSeconds;
  verdict.behind = state.to_server && state.waiting > 0 && state.oldest_waiting != 0 &&
                   now - state.oldest_waiting > kBehindSeconds;
  for (const CollectorState& collector : state.collectors) {
    if (collector.Failing()) ++verdict.failing;
  }
  verdict.out_of_range = state.problem_count;
  return verdict;
}

std::string DeliveryText(const State& state, const Verdict& verdict) {
  if (!state.to_server) return "records go to standard output or a file";
  std::string text = std::to_string(state.waiting) + " records waiting";
  if (state.oldest_waiting != 0)
    text += " (the oldest since " + TimeText(state.oldest_waiting) + ")";
  text += ", last delivered " + TimeText(state.last_delivery) + ", " +
          std::to_string(state.retried) + " requests retried, " + std::to_string(state.dropped) +
          " dropped";
  if (verdict.behind) {
    text += "; BEHIND: a record has waited more than " + std::to_string(kBehindSeconds) + " s";
  }
  return text;
}

std::string WrittenText(const State& state, std::int64_t now) {
  if (state.written == 0) return "written at no valid time";
  const std::int64_t age = now - state.written;
  if (age < 0) return "written " + std::to_string(-age) + " s from now";
  return "written " + std::to_string(age) + " s ago";
}

std::string VerdictText(const Verdict& verdict) {
  if (verdict.Healthy()) return "healthy";
  std::vector<std::string> causes;
  if (verdict.failing != 0)
    causes.push_back(std::to_string(verdict.failing) + " collectors failing");
  if (verdict.out_of_range != 0) {
    causes.push_back(std::to_string(verdict.out_of_range) + " values out of range");
  }
  std::string text = "UNHEALTHY";
  for (std::size_t i = 0; i < causes.size(); ++i) text += (i == 0 ? ": " : ", ") + causes[i];
  return text;
}

// Every text that comes from the file is shown through Shown().
void PrintTable(const State& state, const Verdict& verdict, std::int64_t now) {
  std::vector<std::string> names;
  names.reserve(state.collectors.size());
  std::size_t width = std::strlen("COLLECTOR");
  for (const CollectorState& c : state.collectors) {
    names.push_back(Shown(c.group + "/" + c.module));
    width = std::max(width, names.back().size());
  }
  std::ostringstream out;
  const auto row = [&](const std::string& name, const std::string& result, const std::string& since,
                       const std::string& failures) {
    out << name << std::string(width + 2 - std::min(width + 1, name.size()), ' ') << result
        << std::string(15 - std::min<std::size_t>(14, result.size()), ' ') << since
        << std::string(28 - std::min<std::size_t>(27, since.size()), ' ') << failures << "\n";
  };
  row("COLLECTOR", "LAST RESULT", "SINCE", "FAILURES");
  for (std::size_t i = 0; i < state.collectors.size(); ++i) {
    const CollectorState& c = state.collectors[i];
    row(names[i], c.last_result.empty() ? "not run yet" : Shown(c.last_result), TimeText(c.since),
        std::to_string(c.consecutive_failures));
  }
  out << "\ndelivery: " << DeliveryText(state, verdict) << "\n";
  out << WrittenText(state, now) << " by zorvcache " << Shown(state.version) << ", started "
      << TimeText(state.start_time);
  if (verdict.stale) out << "; STALE: run has not written it for more than two intervals";
  out << "\n";
  for (const std::string& warning : state.warnings) out << "WARNING: " << Shown(warning) << "\n";
  for (const std::string& problem : state.problems) {
    out << "OUT OF RANGE: " << Shown(problem) << "\n";
  }
  out << VerdictText(verdict) << "\n";
  std::cout << out.str();
}

Json::Value JsonList(const std::vector<std::string>& lines) {
  Json::Value list(Json::arrayValue);
  for (const std::string& line : lines) list.append(line);
  return list;
}

void PrintJson(const State& state, const Verdict& verdict) {
  Json::Value root(Json::objectValue);
  root["healthy"] = verdict.Healthy();
  root["stale"] = verdict.stale;
  root["written"] = Json::Int64(state.written);
  root["version"] = state.version;
  root["start_time"] = Json::Int64(state.start_time);
  Json::Value& collectors = root["collectors"] = Json::Value(Json::arrayValue);
  for (const CollectorState& c : state.collectors) {
    Json::Value entry(Json::objectValue);
    entry["group_name"] = c.group;
    entry["module_name"] = c.module;
    entry["last_result"] = c.last_result.empty() ? Json::Value() : Json::Value(c.last_result);
    entry["failing"] = c.Failing();
    entry["since"] = Json::Int64(c.since);
    entry["consecutive_failures"] = Json::UInt64(c.consecutive_failures);
    entry["last_success"] = Json::Int64(c.last_success);
    collectors.append(entry);
  }
  Json::Value& delivery = root["delivery"] = Json::Value(Json::objectValue);
  delivery["to_server"] = state.to_server;
  delivery["records_waiting"] = Json::UInt64(state.waiting);
  delivery["oldest_waiting_since"] = Json::Int64(state.oldest_waiting);
  delivery["last_delivery"] = Json::Int64(state.last_delivery);
  delivery["behind"] = verdict.behind;
  root["out_of_range"] = JsonList(state.problems);
  root["warnings"] = JsonList(state.warnings);
  std::cout << JsonText(root, true) << "\n";
}

}  // namespace

int Status(const StatusOptions& options) {
  const std::int64_t now = WallSeconds();
  const State state = ReadState(options.metrics_file, now);
  const Verdict verdict = Judge(state, now);
  if (options.json) {
    PrintJson(state, verdict);
  } else {
    PrintTable(state, verdict, now);
  }
  std::cout.flush();
  if (!std::cout) throw ToolError(kExitOutput, "standard output cannot be written");
  return verdict.Healthy() ? kExitOk : kExitPartial;
}

}  // namespace zorvcache

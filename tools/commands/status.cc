// SPDX-License-Identifier: Apache-2.0
// zorvcache status: what run's metrics file says, at a glance or as JSON.
//
// Healthy (status 0) when the file is fresh (written within two of its
// intervals and a minute), every collector that ran succeeded in its last
// run, and no record has waited for the server longer than kBehindSeconds.
#include "commands/status.h"

#include <json/value.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_status.h"
#include "health/health.h"
#include "health/metrics_file.h"
#include "sinks/sink.h"

namespace zorvcache {
namespace {

// A record waiting longer than this means that delivery is behind.
constexpr std::int64_t kBehindSeconds = 300;
// A file older than two intervals and this means that run no longer writes it.
constexpr std::int64_t kStaleSlackSeconds = 60;

using Labels = std::map<std::string, std::string>;

// One line of the metrics file, split up. ReadState reuses a single Sample for every line, so
// ParseSample has to clear the labels before it fills them.
struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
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
  // The name ends at the first brace or space: `x{a="b"} 1` and `x 1` both give the name x.
  std::size_t at = line.find_first_of("{ ");
  if (at == std::string::npos) return false;
  sample.name = line.substr(0, at);
  sample.labels.clear();
  if (line[at] == '{') {
    ++at;
    if (!ParseLabels(line, at, sample.labels)) return false;
  }
  char* end = nullptr;
  const char* text = line.c_str() + at;
  sample.value = std::strtod(text, &end);
  // strtod skips the space before the number and ignores what follows it; `end` still at `text`
  // means that there was no number.
  return end != text;
}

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

// What the whole file says, with times in seconds since the epoch. A metric the file lacks keeps
// its 0, which TimeText shows as "-" for a time.
struct State {
  std::vector<CollectorState> collectors;
  std::string version;
  std::int64_t written = 0;
  std::int64_t interval = 0;
  std::int64_t start_time = 0;
  bool to_server = false;
  std::uint64_t waiting = 0;
  std::int64_t oldest_waiting = 0;
  std::int64_t last_delivery = 0;
  std::uint64_t retried = 0;
  std::uint64_t dropped = 0;
};

// Gathers the lines into one State, in whatever order they come. Throws ToolError(kExitInput) when
// the file cannot be opened or does not look like run's.
State ReadState(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    throw ToolError(kExitInput, "the metrics file " + path +
                                    " cannot be read: " + std::strerror(errno) +
                                    " (is run started with --metrics-file " + path + "?)");
  }
  State state;
  // One collector's metrics are spread over several lines, so they are collected under its group
  // and module. The map also fixes the order of the output: by group, then by module.
  std::map<std::pair<std::string, std::string>, CollectorState> collectors;
  bool ours = false;
  std::string line;
  Sample sample;
  while (std::getline(file, line)) {
    if (!ParseSample(line, sample)) continue;
    const auto value = static_cast<std::int64_t>(sample.value);
    // Both labels together mark a collector's line. The first such line creates the entry,
    // whatever its metric, so the collector is listed even if nothing more is known of it.
    if (sample.labels.count("group") != 0 && sample.labels.count("module") != 0) {
      CollectorState& c = collectors[{sample.labels["group"], sample.labels["module"]}];
      c.group = sample.labels["group"];
      c.module = sample.labels["module"];
      // Only a line with the value 1 names the last result; without one, last_result stays empty
      // and the collector shows as not run yet.
      if (sample.name == "zorvcache_collector_last_result" && sample.value == 1) {
        c.last_result = sample.labels["result"];
      } else if (sample.name == "zorvcache_collector_consecutive_failures") {
        c.consecutive_failures = static_cast<std::uint64_t>(value);
      } else if (sample.name == "zorvcache_collector_state_since_timestamp_seconds") {
        c.since = value;
      } else if (sample.name == "zorvcache_collector_last_success_timestamp_seconds") {
        c.last_success = value;
      }
    } else if (sample.name == "zorvcache_build_info") {
      ours = true;
      state.version = sample.labels["version"];
    } else if (sample.name == "zorvcache_metrics_timestamp_seconds") {
      state.written = value;
    } else if (sample.name == "zorvcache_metrics_interval_seconds") {
      state.interval = value;
    } else if (sample.name == "zorvcache_start_time_seconds") {
      state.start_time = value;
    } else if (sample.name == "zorvcache_delivers_to_server") {
      state.to_server = value == 1;
    } else if (sample.name == "zorvcache_records_waiting") {
      state.waiting = static_cast<std::uint64_t>(value);
    } else if (sample.name == "zorvcache_delivery_oldest_waiting_timestamp_seconds") {
      state.oldest_waiting = value;
    } else if (sample.name == "zorvcache_last_delivery_timestamp_seconds") {
      state.last_delivery = value;
    } else if (sample.name == "zorvcache_delivery_requests_total") {
      // A missing label reads as an empty string and matches neither; other results are ignored.
      if (sample.labels["result"] == "retried") state.retried = static_cast<std::uint64_t>(value);
      if (sample.labels["result"] == "dropped") state.dropped = static_cast<std::uint64_t>(value);
    }
  }
  // Without a write time Judge could not tell the file's age, so such a file is refused like one
  // without the build info.
  if (!ours || state.written == 0) {
    throw ToolError(kExitInput, "the metrics file " + path + " is not one that run wrote");
  }
  for (auto& [name, collector] : collectors) state.collectors.push_back(std::move(collector));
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

// The one judgement that the table, the JSON and the exit status all draw on, so that they cannot
// disagree.
struct Verdict {
  bool stale = false;
  bool behind = false;
  std::size_t failing = 0;
  bool Healthy() const { return !stale && !behind && failing == 0; }
};

Verdict Judge(const State& state, std::int64_t now) {
  Verdict verdict;
  // A file that gives no usable interval is judged by the default one.
  const std::int64_t interval = state.interval > 0 ? state.interval : kDefaultMetricsInterval;
  // With an interval of 15 s the limit is 2 * 15 + 60 = 90 s: a file 90 s old is still fresh, one
  // 91 s old is stale.
  verdict.stale = now - state.written > 2 * interval + kStaleSlackSeconds;
  // The test for 0 matters: an unknown time would otherwise count as a wait since 1970. A wait of
  // exactly 300 s is not yet behind.
  verdict.behind = state.to_server && state.waiting > 0 && state.oldest_waiting != 0 &&
                   now - state.oldest_waiting > kBehindSeconds;
  for (const CollectorState& collector : state.collectors) {
    if (collector.Failing()) ++verdict.failing;
  }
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

void PrintTable(const State& state, const Verdict& verdict, std::int64_t now) {
  // The name column fits the longest "group/module", the 1 being the slash, and is at least as
  // wide as its heading.
  std::size_t width = std::strlen("COLLECTOR");
  for (const CollectorState& c : state.collectors) {
    width = std::max(width, c.group.size() + 1 + c.module.size());
  }
  std::ostringstream out;
  const auto row = [&](const std::string& name, const std::string& result, const std::string& since,
                       const std::string& failures) {
    // std::min keeps the unsigned subtractions from wrapping on long text and leaves at least one
    // space between columns: a result of 11 characters gets 15 - 11 = 4 spaces, one of 20 gets 15
    // - 14 = 1.
    out << name << std::string(width + 2 - std::min(width + 1, name.size()), ' ') << result
        << std::string(15 - std::min<std::size_t>(14, result.size()), ' ') << since
        << std::string(28 - std::min<std::size_t>(27, since.size()), ' ') << failures << "\n";
  };
  row("COLLECTOR", "LAST RESULT", "SINCE", "FAILURES");
  for (const CollectorState& c : state.collectors) {
    row(c.group + "/" + c.module, c.last_result.empty() ? "not run yet" : c.last_result,
        TimeText(c.since), std::to_string(c.consecutive_failures));
  }
  out << "\ndelivery: " << DeliveryText(state, verdict) << "\n";
  out << "written " << (now - state.written) << " s ago by zorvcache " << state.version
      << ", started " << TimeText(state.start_time);
  if (verdict.stale) out << "; STALE: run has not written it for more than two intervals";
  out << "\n";
  // Only failing collectors are counted on this line; staleness and late delivery are explained on
  // the lines above it.
  out << (verdict.Healthy() ? "healthy" : "UNHEALTHY");
  if (verdict.failing != 0) out << ": " << verdict.failing << " collectors failing";
  out << "\n";
  std::cout << out.str();
}

// Unlike the table, this leaves times as plain seconds, with 0 where none is known.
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
    // null, not an empty string, marks a collector that has not run.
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
  std::cout << JsonText(root, true) << "\n";
}

}  // namespace

// Reads, judges, then prints, so a file that cannot be used throws before any output appears.
int Status(const StatusOptions& options) {
  const State state = ReadState(options.metrics_file);
  // Read once, so that the verdict and the age in the table rest on the same moment.
  const std::int64_t now = WallSeconds();
  const Verdict verdict = Judge(state, now);
  if (options.json) {
    PrintJson(state, verdict);
  } else {
    PrintTable(state, verdict, now);
  }
  // Buffered text may fail only when it is written out, so the flush has to come before the stream
  // is tested.
  std::cout.flush();
  if (!std::cout) throw ToolError(kExitOutput, "standard output cannot be written");
  // Stale, behind and failing all end in the same status; only the output tells them apart.
  return verdict.Healthy() ? kExitOk : kExitPartial;
}

}  // namespace zorvcache

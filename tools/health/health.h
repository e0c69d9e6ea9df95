// SPDX-License-Identifier: Apache-2.0
// The figures `run` keeps about its collectors and about itself, for the
// metrics file, the status command and the health record.
//
// Health is shared by the workers (RecordRun), the sink's thread
// (DeliveryFigures) and the writer of the metrics file (Snapshot); every
// member is safe to call from any thread. RecordRun allocates only the first
// time it sees a collector: later runs update fixed-size figures in place.
#ifndef ZORVCACHE_TOOLS_HEALTH_HEALTH_H_
#define ZORVCACHE_TOOLS_HEALTH_HEALTH_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/collector_id.h"

namespace zorvcache {

// How a collector's run ended, as the figures count it. The values index
// fixed arrays; kCount is their size.
enum class RunResult : std::uint8_t {
  kChanged,
  kUnchanged,
  kCannotStart,   // the program is missing, not executable, or its start failed
  kExitStatus,    // the program exited with a status other than 0 (its record is kept)
  kTimedOut,      // cut at --timeout
  kOutputLimit,   // cut at --max-output
  kSignal,        // the program died by a signal
  kStopped,       // cut by a stop of the agent
  kMemoryLimit,   // stopped at the memory limit of its containment
  kProcessLimit,  // stopped at the process limit of its containment
  kOther,         // its output could not be read or encrypted, or its record not made
  kCount
};

// The name of `result` in the metrics file, the status table and the health
// record: "changed", "unchanged", "cannot_start", "exit_status", "timeout",
// "output_limit", "signal", "stopped", "memory_limit", "process_limit",
// "other".
const char* ResultName(RunResult result);

// True for changed and unchanged.
constexpr bool Succeeded(RunResult result) {
  return result == RunResult::kChanged || result == RunResult::kUnchanged;
}

// What the processes of one run used. Filled from the run's wait status
// today; a run with a cgroup of its own may give its cgroup's figures instead.
struct RunUsage {
  std::uint64_t cpu_micros = 0;
  std::uint64_t peak_memory_bytes = 0;
  std::uint64_t output_bytes = 0;
};

// One finished run, as the worker that made it saw it.
struct RunReport {
  RunResult result = RunResult::kOther;
  std::int64_t end_time = 0;          // seconds since the epoch
  std::uint64_t duration_micros = 0;  // wall time of the run
  RunUsage usage;
};

// The figures of one collector, laid out to stay small: counters of 32 bits
// (a collector run every second takes 136 years to wrap one), times in
// unsigned 32-bit seconds since the epoch (good until 2106), the duration in
// milliseconds and the peak memory in KiB, both of 32 bits (saturating at 49
// days and 4 TiB).
struct CollectorFigures {
  std::array<std::uint32_t, static_cast<std::size_t>(RunResult::kCount)> runs{};
  std::uint32_t consecutive_failures = 0;
  std::uint32_t last_run_time = 0;      // 0: never ran
  std::uint32_t last_success_time = 0;  // 0: never succeeded
  // When it began to succeed or to fail, as it now does: its first run, or
  // the first run of the other kind after the runs before it.
  std::uint32_t state_since = 0;
  std::uint32_t last_duration_millis = 0;
  std::uint32_t last_peak_memory_kib = 0;
  RunResult last_result = RunResult::kOther;
  std::uint64_t last_cpu_micros = 0;
  std::uint64_t last_output_bytes = 0;

  std::uint64_t Runs(RunResult result) const { return runs[static_cast<std::size_t>(result)]; }
  bool Ran() const { return last_run_time != 0; }
};

// The agent's delivery to a server. Updated by the sink, read by the writer.
struct DeliveryFigures {
  std::atomic<std::uint64_t> waiting{0};             // records waiting to be delivered
  std::atomic<std::uint64_t> delivered{0};           // requests the server took (2xx)
  std::atomic<std::uint64_t> retried{0};             // requests kept for a retry
  std::atomic<std::uint64_t> dropped{0};             // requests refused for good (other 4xx)
  std::atomic<std::int64_t> last_delivery_time{0};   // seconds since the epoch; 0: never
  std::atomic<std::int64_t> first_waiting_since{0};  // seconds; 0: nothing waits
};

// Everything at one moment, for the writers.
struct HealthSnapshot {
  struct Collector {
    std::string group;
    std::string module;
    CollectorFigures figures;
  };
  std::vector<Collector> collectors;  // sorted by group, then module
  std::string version;
  std::int64_t start_time = 0;
  std::int64_t time = 0;  // when the snapshot was taken
  std::uint64_t reloads = 0;
  std::uint64_t workers_busy = 0;
  std::uint64_t workers_started = 0;
  bool delivers_to_server = false;
  std::uint64_t records_waiting = 0;
  std::uint64_t deliveries_delivered = 0;
  std::uint64_t deliveries_retried = 0;
  std::uint64_t deliveries_dropped = 0;
  std::int64_t last_delivery_time = 0;
  std::int64_t first_waiting_since = 0;
  // How runs are contained now (containment.h's ContainmentState): empty
  // when nobody said, and then not written.
  std::string containment_mode;
  std::string containment_reason;
};

class Health {
 public:
  Health(std::string version, std::int64_t start_time)
      : version_(std::move(version)), start_time_(start_time) {}
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // Counts one run of the collector `group`/`module`. True when it changed
  // the summary of the health record: the collector's first run, or one
  // that went from success to failure, back, or to another cause.
  bool RecordRun(std::string_view group, std::string_view module, const RunReport& report);

  // Makes a collector known before its first run, so that it is listed.
  void Declare(std::string_view group, std::string_view module);

  // After a reload: forgets every collector not in `configured` (group,
  // module pairs) and declares the new ones. True when one was forgotten,
  // which changes the health record's summary.
  bool Configured(const std::vector<std::pair<std::string, std::string>>& configured);

  void CountReload() { ++reloads_; }
  void SetWorkersStarted(std::uint64_t count) { workers_started_ = count; }
  // Marks one worker busy for as long as the object lives.
  class Busy {
   public:
    explicit Busy(Health& health) : health_(health) { ++health_.workers_busy_; }
    ~Busy() { --health_.workers_busy_; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    Health& health_;
  };

  // The figures a server sink updates; its presence in a snapshot says that
  // records go to a server.
  DeliveryFigures& Delivery() { return delivery_; }
  void SetDeliversToServer(bool yes) { delivers_to_server_ = yes; }

  HealthSnapshot Snapshot(std::int64_t now) const;

  // Collectors as the figures know them: at least one run or declared.
  std::size_t CollectorCount() const;

 private:
  // Group and module in one string, a NUL byte between them (the
  // configuration's values never hold one): a collector costs one string,
  // and the strings sort as (group, module) pairs do.
  struct Key {
    std::string text;
    std::string_view Group() const { return std::string_view(text).substr(0, text.find('\0')); }
    std::string_view Module() const { return std::string_view(text).substr(text.find('\0') + 1); }
  };
  using Name = std::pair<std::string_view, std::string_view>;
  struct KeyLess {
    using is_transparent = void;
    static Name Of(const Key& key) { return {key.Group(), key.Module()}; }
    static const Name& Of(const Name& name) { return name; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Of(a) < Of(b);
    }
  };
  using Map = std::map<Key, CollectorFigures, KeyLess>;
  static CollectorFigures& FiguresIn(Map& map, std::string_view group, std::string_view module);

  const std::string version_;
  const std::int64_t start_time_;
  mutable std::mutex mutex_;
  Map collectors_;
  std::atomic<std::uint64_t> reloads_{0};
  std::atomic<std::uint64_t> workers_busy_{0};
  std::atomic<std::uint64_t> workers_started_{0};
  std::atomic<bool> delivers_to_server_{false};
  DeliveryFigures delivery_;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_HEALTH_HEALTH_H_

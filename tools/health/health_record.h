// SPDX-License-Identifier: Apache-2.0
// The agent's own record: its collectors' health, delivered like every
// collector's record, so that a server sees misbehaving collectors with no
// other channel.
//
// Its group and module are kHealthGroup and kHealthModule ("zorvcache",
// "health"); its data is one encrypted string, as any collector's, whose
// plaintext is the JSON text of HealthSummary. HealthRecords makes one when
// the summary changes (a collector's first run, a success turning into a
// failure or back, a failure of another cause) and at least once an hour.
#ifndef ZORVCACHE_TOOLS_HEALTH_HEALTH_RECORD_H_
#define ZORVCACHE_TOOLS_HEALTH_HEALTH_RECORD_H_

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "health/health.h"

namespace zorvcache {

// {"collectors": [{"group_name", "module_name", "last_result" (null before
// the first run), "consecutive_failures", "last_success" (0: never)}],
// "failing": N, "version", "start_time", "time"}.
Json::Value HealthSummary(const HealthSnapshot& snapshot);

// The report record of `snapshot`'s summary, encrypted with the key in use.
// Throws std::runtime_error when the encryption fails.
Json::Value MakeHealthRecord(const HealthSnapshot& snapshot);

class HealthRecords {
 public:
  // Emits through `emit`, from a thread of its own, the records of `health`:
  // one after each Changed() (at most one a second; the last change before
  // the destructor is emitted by it) and one every `period`.
  // `report` gets a line when a record cannot be made.
  HealthRecords(const Health& health, std::function<void(const Json::Value&)> emit,
                std::function<void(const std::string&)> report,
                std::chrono::seconds period = std::chrono::hours(1));
  ~HealthRecords();
  HealthRecords(const HealthRecords&) = delete;
  HealthRecords& operator=(const HealthRecords&) = delete;

  // The summary changed: a record is due.
  void Changed();

 private:
  void Loop();
  void Emit();

  const Health& health_;
  const std::function<void(const Json::Value&)> emit_;
  const std::function<void(const std::string&)> report_;
  const std::chrono::seconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool changed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_HEALTH_HEALTH_RECORD_H_

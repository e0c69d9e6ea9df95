// SPDX-License-Identifier: Apache-2.0
// The agent's health record and the thread that makes it.
#include "health/health_record.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "common/wall_clock.h"
#include "sinks/sink.h"
#include "zorvcacheclient/report_record.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {
namespace {

// Records that follow changes at once wait this long after one another, so
// that a collector failing at every run costs the server one a second at most.
constexpr std::chrono::seconds kLeastGap{1};

}  // namespace

Json::Value HealthSummary(const HealthSnapshot& snapshot) {
  Json::Value summary(Json::objectValue);
  Json::Value& collectors = summary["collectors"] = Json::Value(Json::arrayValue);
  Json::UInt64 failing = 0;
  for (const HealthSnapshot::Collector& collector : snapshot.collectors) {
    const CollectorFigures& figures = collector.figures;
    Json::Value entry(Json::objectValue);
    entry["group_name"] = collector.group;
    entry["module_name"] = collector.module;
    entry["last_result"] =
        figures.Ran() ? Json::Value(ResultName(figures.last_result)) : Json::Value();
    entry["consecutive_failures"] = Json::UInt64(figures.consecutive_failures);
    entry["last_success"] = Json::UInt64(figures.last_success_time);
    if (figures.Ran() && !Succeeded(figures.last_result)) ++failing;
    collectors.append(std::move(entry));
  }
  summary["failing"] = failing;
  summary["version"] = snapshot.version;
  summary["start_time"] = Json::Int64(snapshot.start_time);
  summary["time"] = Json::Int64(snapshot.time);
  return summary;
}

Json::Value MakeHealthRecord(const HealthSnapshot& snapshot) {
  const std::string text = CompactJson(HealthSummary(snapshot));
  const std::size_t bound = TOLRACryptSzEncryptBound(text.size());
  std::string encrypted(bound, '\0');
  const int64_t written = TOLRACryptSzEncrypt(text.c_str(), &encrypted[0], bound);
  if (written <= 0 || static_cast<std::size_t>(written) > bound) {
    throw std::runtime_error("its encryption failed (core error " + std::to_string(TOLRAErrGet()) +
                             ")");
  }
  encrypted.resize(static_cast<std::size_t>(written) - 1);  // the terminator
  Json::Value data(Json::arrayValue);
  data.append(encrypted);
  return MakeReportRecord(DataCollector(kHealthGroup, kHealthModule, "", 0), std::move(data));
}

HealthRecords::HealthRecords(const Health& health, std::function<void(const Json::Value&)> emit,
                             std::function<void(const std::string&)> report,
                             std::chrono::seconds period)
    : health_(health), emit_(std::move(emit)), report_(std::move(report)), period_(period) {
  thread_ = std::thread(&HealthRecords::Loop, this);
}

HealthRecords::~HealthRecords() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HealthRecords::Changed() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    changed_ = true;
  }
  wake_.notify_all();
}

void HealthRecords::Emit() {
  try {
    emit_(MakeHealthRecord(health_.Snapshot(WallSeconds())));
  } catch (const std::exception& error) {
    if (report_) report_(std::string("the health record cannot be made: ") + error.what());
  }
}

void HealthRecords::Loop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::time_point last = Clock::now();
  while (!stopping_) {
    wake_.wait_until(lock, last + period_, [this] { return stopping_ || changed_; });
    if (stopping_) break;
    // A change right after a record waits out the gap; the changes that come
    // meanwhile are that one record.
    if (changed_ && Clock::now() < last + kLeastGap) {
      wake_.wait_until(lock, last + kLeastGap, [this] { return stopping_; });
      if (stopping_) break;
    }
    changed_ = false;
    lock.unlock();
    Emit();
    lock.lock();
    last = Clock::now();
  }
  // A change not yet sent goes out at the stop: the last state counts most.
  if (changed_) {
    changed_ = false;
    lock.unlock();
    Emit();
  }
}

}  // namespace zorvcache

// SPDX-License-Identifier: Apache-2.0
// The collector queue: its order, moving to the front, group intervals, hash
// clearing and the batch report. Loading the configuration is in
// config_loader.cc.
#include "zorvcacheclient/collector_queue.h"

#include <climits>
#include <ctime>
#include <iterator>
#include <list>
#include <stdexcept>
#include <string>
#include <utility>

#include "log.h"
#include "zorvcacheclient/report_record.h"

namespace {

constexpr char kLogSource[] = "collector_queue";
constexpr char kBasicGroup[] = "basic";
constexpr char kStorageGroup[] = "storage";

unsigned long Now() { return static_cast<unsigned long>(std::time(nullptr)); }

}  // namespace

CollectorQueue::CollectorQueue() = default;
CollectorQueue::~CollectorQueue() = default;

std::size_t CollectorQueue::size() const { return collectors.size(); }
bool CollectorQueue::empty() const { return collectors.empty(); }

void CollectorQueue::push(const DataCollector& c) {
  auto position = collectors.begin();
  while (position != collectors.end() && position->getNextTime() <= c.getNextTime()) ++position;
  collectors.insert(position, c);
}

DataCollector CollectorQueue::pop() {
  if (collectors.empty()) throw std::out_of_range("CollectorQueue::pop: the queue is empty");
  DataCollector front = collectors.front();
  collectors.pop_front();
  return front;
}

// The names are compared in place (a getter would copy each one), and a
// matching node is relinked at the front, so the call allocates nothing and
// cannot throw. The walk goes on behind the moved node: the moved ones, now
// at the front, are not met again, and several matches end up reversed.
void CollectorQueue::moveCollectorToFront(const std::string& module) {
  auto it = collectors.begin();
  while (it != collectors.end()) {
    const auto next = std::next(it);
    if (it->moduleName == module) {
      it->setNextTime(Now());
      collectors.splice(collectors.begin(), collectors, it);
    }
    it = next;
  }
}

void CollectorQueue::setCollectorsInterval(unsigned long interval) {
  // A wrapped double would give "storage" a shorter interval than "basic".
  unsigned long doubled;
  if (__builtin_mul_overflow(interval, 2UL, &doubled)) doubled = ULONG_MAX;
  for (DataCollector& collector : collectors) {
    if (collector.groupName == kBasicGroup) {
      collector.setInterval(interval);
    } else if (collector.groupName == kStorageGroup) {
      collector.setInterval(doubled);
    }
  }
}

void CollectorQueue::clearCollectorMD5() {
  for (DataCollector& collector : collectors) collector.setMD5("");
  ZORV_LOG(LOG_INFO, "clear all collector hash");
}

void CollectorQueue::collectData(Json::Value& out, bool includeStorage) {
  for (DataCollector& collector : collectors) {
    if (!includeStorage && collector.getGroupName() == kStorageGroup) continue;
    Json::Value data(Json::arrayValue);
    bool unchanged = false;
    if (collector.collectData(data, unchanged) < 0) {
      ZORV_LOG(LOG_ERR, "fail to collect data %s", collector.getModuleName().c_str());
      continue;
    }
    if (unchanged) continue;
    try {
      out.append(MakeReportRecord(collector, std::move(data)));
    } catch (...) {
      // The run has stored the new hash, but its record never reached the
      // caller: forget the hash so that the next batch reports the change.
      collector.setMD5("");
      throw;
    }
  }
}

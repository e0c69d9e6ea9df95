// The collector queue, the loading of collector configuration files and the
// batch report.
#include "zorvcacheclient/collector_queue.h"

#include <glob.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "log.h"
#include "zorvcore/zorvcore.h"

namespace {

constexpr char kLogSource[] = "collector_queue";
constexpr char kConfigPattern[] = "/usr/zorv/etc.defaults/cache.client/*";
constexpr char kBasicGroup[] = "basic";
constexpr char kStorageGroup[] = "storage";
constexpr std::size_t kValueSize = 1024;
constexpr char kEntryDelimiters[] = ", ";

unsigned long Now() { return static_cast<unsigned long>(std::time(nullptr)); }

// Owns a glob result.
struct GlobResult {
  glob_t matches{};
  GlobResult() = default;
  GlobResult(const GlobResult&) = delete;
  GlobResult& operator=(const GlobResult&) = delete;
  ~GlobResult() { ::globfree(&matches); }
};

// Splits an entry "module:program" at its first colon; an entry without a
// colon is both the module name and the program path.
std::pair<std::string, std::string> SplitEntry(const char* entry) {
  const char* colon = std::strchr(entry, ':');
  if (colon == nullptr) return {entry, entry};
  return {std::string(entry, colon), std::string(colon + 1)};
}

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
  const unsigned long doubled = 2 * interval;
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

int CollectorQueue::initialize() { return loadPattern(kConfigPattern); }

int CollectorQueue::loadPattern(const char* pattern) {
  const unsigned long now = Now();
  GlobResult result;
  ::glob(pattern, GLOB_ERR, nullptr, &result.matches);
  // Loaded aside and spliced in (which cannot fail), so that memory exhaustion
  // part way leaves the queue as it was.
  CollectorQueue loaded;
  for (std::size_t i = 0; i < result.matches.gl_pathc; ++i) {
    loaded.readConfig(result.matches.gl_pathv[i]);
  }
  collectors.splice(collectors.end(), loaded.collectors);
  for (DataCollector& collector : collectors) collector.setNextTime(now);
  return 0;
}

int CollectorQueue::readConfig(const char* configFile) {
  char value[kValueSize] = {};
  if (TOLRAFileGetKeyValue(configFile, "interval", value, sizeof value, 0) < 0) {
    ZORV_LOG(LOG_ERR, "fail to get interval\n");
    return -1;
  }
  const unsigned long interval = std::strtoull(value, nullptr, 10);
  if (TOLRAFileGetKeyValue(configFile, "name", value, sizeof value, 0) < 0) {
    ZORV_LOG(LOG_ERR, "fail to get name\n");
    return -1;
  }
  const std::string group(value);
  if (TOLRAFileGetKeyValue(configFile, "path", value, sizeof value, 0) < 0) {
    ZORV_LOG(LOG_ERR, "fail to get collector path\n");
    return -1;
  }
  char entries[kValueSize];
  std::memcpy(entries, value, sizeof entries);
  // A file's collectors join the queue together or, when memory runs out part
  // way, not at all.
  std::list<DataCollector> file_collectors;
  char* position = nullptr;
  for (char* entry = ::strtok_r(entries, kEntryDelimiters, &position); entry != nullptr;
       entry = ::strtok_r(nullptr, kEntryDelimiters, &position)) {
    const auto names = SplitEntry(entry);
    file_collectors.push_back(DataCollector(group, names.first, names.second, interval));
  }
  collectors.splice(collectors.end(), file_collectors);
  return 0;
}

void CollectorQueue::collectData(Json::Value& out, bool includeStorage) {
  for (DataCollector& collector : collectors) {
    if (!includeStorage && collector.getGroupName() == kStorageGroup) continue;
    Json::Value data(Json::arrayValue);
    Json::Value record;
    bool unchanged = false;
    if (collector.collectData(data, unchanged) < 0) {
      ZORV_LOG(LOG_ERR, "fail to collect data %s", collector.getModuleName().c_str());
      continue;
    }
    if (unchanged) continue;
    try {
      record["data"] = std::move(data);
      record["group_name"] = collector.getGroupName();
      record["module_name"] = collector.getModuleName();
      record["collect_time"] = Json::Value::UInt64(Now());
      out.append(std::move(record));
    } catch (...) {
      // The run has stored the new hash, but its record never reached the
      // caller: forget the hash so that the next batch reports the change.
      collector.setMD5("");
      throw;
    }
  }
}

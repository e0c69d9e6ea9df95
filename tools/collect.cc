// The commands that run collectors: collect (one batch) and run (the
// one-at-a-time scheduling loop).
#include <fcntl.h>
#include <json/value.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "report.h"
#include "tool.h"
#include "zorvcacheclient/zorvcacheclient.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

constexpr char kDefaultsDir[] = "/usr/zorv/etc.defaults/cache.client/";
constexpr char kStorageGroup[] = "storage";
// The loader reads every value into a buffer of this size.
constexpr std::uint32_t kValueBufferSize = 1024;
constexpr const char* kConfigKeys[] = {"interval", "name", "path"};
// The longest single sleep while waiting for a collector; the wait goes on in
// further sleeps, so a far-off due time never overflows a timespec.
constexpr std::uint64_t kMaxSleepSeconds = 3600;

std::string CollectorName(const DataCollector& collector) {
  return collector.getGroupName() + "/" + collector.getModuleName();
}

void ReportFailedCollector(const DataCollector& collector) {
  std::cerr << "zorvcache: collector " << CollectorName(collector)
            << " failed: its program could not be started or its output not encrypted"
               " (--verbose shows the log lines)\n";
}

// Throws a ToolError naming the first reason why `path` would not load: the
// loader itself only says that a key lookup failed.
void CheckConfigFile(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    throw ToolError(kExitConfig, "cannot read configuration " + path + ": " + std::strerror(errno));
  }
  if (S_ISDIR(status.st_mode)) {
    throw ToolError(kExitConfig, "cannot read configuration " + path + ": Is a directory");
  }
  for (const char* key : kConfigKeys) {
    char value[kValueBufferSize];
    const std::int32_t result = TOLRAFileGetKeyValue(path.c_str(), key, value, sizeof value, 0);
    if (result >= 0) continue;
    if (result == -2) {
      throw ToolError(kExitConfig, "configuration " + path + " has no \"" + key + "\" setting");
    }
    if (result == -3) {
      throw ToolError(kExitConfig, "configuration " + path + ": the value of \"" + key +
                                       "\" is longer than 1023 bytes");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string cause = fd < 0 ? std::strerror(errno) : "cannot be read";
    if (fd >= 0) ::close(fd);
    throw ToolError(kExitConfig, "cannot read configuration " + path + ": " + cause);
  }
}

void LoadCollectors(CollectorQueue& queue, const CollectorOptions& options) {
  if (options.configs.empty()) {
    queue.initialize();
    if (queue.empty()) {
      throw ToolError(kExitConfig, std::string("no collector configured in ") + kDefaultsDir +
                                       " (name configuration files with --config)");
    }
    return;
  }
  for (const std::string& config : options.configs) {
    CheckConfigFile(config);
    if (queue.readConfig(config.c_str()) != 0) {
      throw ToolError(kExitConfig, "cannot load configuration " + config);
    }
  }
  if (queue.empty()) throw ToolError(kExitConfig, "the configuration files name no collector");
}

// Decrypts every record of `records` in place; reports each failure on
// standard error and returns whether all succeeded.
bool DecryptRecord(Json::Value& record, Json::ArrayIndex index) {
  std::string reason;
  if (AddDecrypted(record, reason)) return true;
  std::cerr << "zorvcache: record " << index << " (" << RecordName(record)
            << ") cannot be decrypted: " << reason << "\n";
  return false;
}

// SIGINT and SIGTERM only set a flag. They stay blocked except while the loop
// waits for a collector or runs one, so a stop that arrives between two checks
// of the flag ends the next wait at once instead of being lost. A stop during
// a run also starts a one-second alarm, repeated until the run ends, so that
// the library's sleep after a failed start ends even when it began just after
// the stop arrived.
volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t collector_running = 0;
constexpr unsigned kWakeUpSeconds = 1;

extern "C" void OnStopSignal(int) {
  stop_requested = 1;
  if (collector_running) ::alarm(kWakeUpSeconds);
}

extern "C" void OnWakeUp(int) {
  if (collector_running) ::alarm(kWakeUpSeconds);
}

class StopSignals {
 public:
  StopSignals() {
    stop_requested = 0;
    collector_running = 0;
    sigemptyset(&handledSet_);
    for (int number : {SIGINT, SIGTERM, SIGALRM}) sigaddset(&handledSet_, number);
    install(SIGINT, OnStopSignal, &oldInt_);
    install(SIGTERM, OnStopSignal, &oldTerm_);
    install(SIGALRM, OnWakeUp, &oldAlarm_);
    ::sigprocmask(SIG_BLOCK, &handledSet_, &oldMask_);
    openMask_ = oldMask_;
    for (int number : {SIGINT, SIGTERM, SIGALRM}) sigdelset(&openMask_, number);
  }
  ~StopSignals() {
    ::alarm(0);
    ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGALRM, &oldAlarm_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool stopped() const { return stop_requested != 0; }

  // Sleeps for `duration` or until a stop signal arrives.
  void wait(std::chrono::nanoseconds duration) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    struct timespec timeout;
    timeout.tv_sec = static_cast<time_t>(seconds.count());
    timeout.tv_nsec = static_cast<long>((duration - seconds).count());
    ::ppoll(nullptr, 0, &timeout, &openMask_);
  }

  // Brackets a collection run, during which a stop signal gets through.
  void beginRun() const {
    collector_running = 1;
    ::sigprocmask(SIG_SETMASK, &openMask_, nullptr);
  }
  void endRun() const {
    ::sigprocmask(SIG_BLOCK, &handledSet_, nullptr);
    collector_running = 0;
    ::alarm(0);
  }

 private:
  static void install(int number, void (*handler)(int), struct sigaction* old) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a signal interrupts the library's sleep
    ::sigaction(number, &action, old);
  }

  sigset_t handledSet_;
  sigset_t oldMask_;
  sigset_t openMask_;
  struct sigaction oldInt_;
  struct sigaction oldTerm_;
  struct sigaction oldAlarm_;
};

using Clock = std::chrono::steady_clock;

// Waits until `collector` is due. Returns false, without waiting further, when
// a stop signal arrives or `deadline` passes first.
bool WaitUntilDue(const DataCollector& collector, Clock::time_point deadline,
                  const StopSignals& signals, Progress& progress) {
  for (;;) {
    if (signals.stopped() || Clock::now() >= deadline) return false;
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::uint64_t due = collector.getNextTime();
    if (due <= now) return true;
    const std::uint64_t seconds = std::min(due - now, kMaxSleepSeconds);
    progress.show("next: " + CollectorName(collector) + " in " + std::to_string(due - now) + " s");
    const std::chrono::nanoseconds left = deadline - Clock::now();
    signals.wait(std::min<std::chrono::nanoseconds>(std::chrono::seconds(seconds), left));
  }
}

Json::Value MakeRecord(const DataCollector& collector, const Json::Value& data) {
  Json::Value record;
  record["data"] = data;
  record["group_name"] = collector.getGroupName();
  record["module_name"] = collector.getModuleName();
  record["collect_time"] = static_cast<Json::UInt64>(std::time(nullptr));
  return record;
}

// For --no-storage: leaves the collectors of the "storage" group out of the
// queue. Throws ToolError(kExitConfig) when none is left, since a command with
// nothing to run has not done what was asked.
void DropStorageCollectors(CollectorQueue& queue) {
  std::vector<DataCollector> kept;
  while (!queue.empty()) {
    DataCollector collector = queue.pop();
    if (collector.getGroupName() != kStorageGroup) kept.push_back(collector);
  }
  // push() keeps next-due-time order and puts equal times behind each other,
  // so the loading order survives.
  for (const DataCollector& collector : kept) queue.push(collector);
  if (queue.empty()) {
    throw ToolError(kExitConfig, std::string("no collector left to run: every configured "
                                             "collector is in the \"") +
                                     kStorageGroup + "\" group, which --no-storage leaves out");
  }
}

// The end of `run --for SECONDS`. SECONDS of kNoBoundSeconds or more (inf
// included) set no bound: the steady clock counts nanoseconds in 64 bits, so
// now + SECONDS would overflow a few centuries ahead and end the loop at once.
constexpr double kNoBoundSeconds = 1e9;  // about 31 years

Clock::time_point DeadlineAfter(double seconds) {
  if (!(seconds > 0) || !(seconds < kNoBoundSeconds)) return Clock::time_point::max();
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

int Collect(const CollectOptions& options) {
  UseKey(options.collectors.keyFile);
  CollectorQueue queue;
  LoadCollectors(queue, options.collectors);
  if (!options.collectors.includeStorage) DropStorageCollectors(queue);

  // Each collector is handed to the library's batch on its own, so that the
  // progress display can name it and a collector that adds no record to a
  // first batch (every hash starts empty) is known to have failed.
  Json::Value report(Json::arrayValue);
  bool allCollected = true;
  const std::size_t total = queue.size();
  std::size_t position = 0;
  Progress progress;
  while (!queue.empty()) {
    const DataCollector collector = queue.pop();
    ++position;
    progress.show("[" + std::to_string(position) + "/" + std::to_string(total) + "] " +
                  CollectorName(collector));
    CollectorQueue single;
    single.push(collector);
    const Json::ArrayIndex before = report.size();
    single.collectData(report, options.collectors.includeStorage);
    if (report.size() == before) {
      progress.clear();
      ReportFailedCollector(collector);
      allCollected = false;
    }
  }
  progress.clear();

  bool allDecrypted = true;
  if (options.collectors.decrypt) {
    for (Json::ArrayIndex i = 0; i < report.size(); ++i) {
      allDecrypted = DecryptRecord(report[i], i) && allDecrypted;
    }
  }
  WriteJson(report, options.pretty);
  return allCollected && allDecrypted ? kExitOk : kExitPartial;
}

int Run(const RunOptions& options) {
  UseKey(options.collectors.keyFile);
  CollectorQueue queue;
  LoadCollectors(queue, options.collectors);
  if (!options.collectors.includeStorage) DropStorageCollectors(queue);
  if (options.setInterval) queue.setCollectorsInterval(options.interval);

  const Clock::time_point deadline = DeadlineAfter(options.forSeconds);
  StopSignals signals;
  Progress progress;
  std::uint64_t runs = 0;
  Json::ArrayIndex records = 0;
  bool allSucceeded = true;
  while (options.iterations == 0 || runs < options.iterations) {
    DataCollector collector = queue.pop();
    if (!WaitUntilDue(collector, deadline, signals, progress)) {
      queue.push(collector);
      break;
    }
    progress.show("running " + CollectorName(collector));
    Json::Value data(Json::arrayValue);
    bool unchanged = false;
    signals.beginRun();
    const int result = collector.collectData(data, unchanged);
    signals.endRun();
    collector.increaseNextTime(static_cast<unsigned long>(std::time(nullptr)));
    queue.push(collector);
    ++runs;
    progress.clear();
    if (result != 0) {
      ReportFailedCollector(collector);
      allSucceeded = false;
    } else if (!unchanged) {
      Json::Value record = MakeRecord(collector, data);
      if (options.collectors.decrypt) allSucceeded = DecryptRecord(record, records) && allSucceeded;
      ++records;
      WriteJson(record, false);
    }
  }
  // A loop stopped by SIGINT or SIGTERM was ended on purpose: a service
  // manager that stops the tool should not see a failure.
  if (signals.stopped()) return kExitOk;
  return allSucceeded ? kExitOk : kExitPartial;
}

}  // namespace zorvcache

// SPDX-License-Identifier: Apache-2.0
// The due-time rules of `zorvcache run` and the queue the workers share.
#include "loop/scheduler.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "common/collector_id.h"

namespace zorvcache {

namespace {

// Turns collector intervals into due times and hands the collectors to workers one at a time. The
// free functions do the arithmetic on whole wall-clock seconds, and the Scheduler applies them:
// its constructor fills a heap, TakeDue() pops the first collector that may run, and Finish()
// advances it and pushes it back. The heap, the record of runs out and the stop state share one
// mutex, and a change that can matter to a sleeping worker signals `changed_`. The wall clock
// decides what is due, while deadlines and the age of runs use the monotonic clock.
constexpr std::size_t kRandomSeedBytes = 16;
// How long a run out holds its place among the on-time ones (TakeDue).
constexpr std::chrono::seconds kPlaceHeld{kLateSeconds};

// The NUL keeps the two names apart: "ab" with "c" and "a" with "bc" give different keys.
std::string OutKey(const DataCollector& collector) {
  return collector.getGroupName() + '\0' + collector.getModuleName();
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
  }
  return text;
}

std::string RandomSeed() {
  std::array<unsigned char, kRandomSeedBytes> bytes{};
  // RAND_bytes reports success only with 1; otherwise each byte comes from its own draw of
  // random_device, cut to its low eight bits.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  return Hex(bytes.data(), bytes.size());
}

// The first eight bytes of SHA-256(seed NUL group NUL module), big-endian.
std::uint64_t PhaseHash(const std::string& seed, const std::string& group,
                        const std::string& module) {
  std::string message = seed;
  // Appended as a char, since the string literal "\0" would append nothing and the boundary
  // between the names would be lost.
  message += '\0';
  message += group;
  message += '\0';
  message += module;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
      1) {
    // Without a digest every collector starts at once, as with no splay.
    return 0;
  }
  std::uint64_t hash = 0;
  // digest[0] ends up in the top byte whatever the machine's byte order, so a seed gives the same
  // phase everywhere.
  for (int i = 0; i < 8; ++i) hash = (hash << 8) | digest[i];
  return hash;
}

}  // namespace

std::string HostSeed(const std::string& machine_id_path) {
  const std::string machine_id = ReadMachineId(machine_id_path);
  return machine_id.empty() ? RandomSeed() : machine_id;
}

// Compares before adding, because kEndOfClock - b cannot wrap while a + b can: with a three below
// the end and b = 5, the result is kEndOfClock.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > kEndOfClock - b ? kEndOfClock : a + b;
}

bool IsUsableInterval(std::uint64_t interval) {
  return interval >= 1 && interval <= kMaxIntervalSeconds;
}

std::string IntervalWarning(const DataCollector& collector) {
  const std::uint64_t interval = collector.getInterval();
  if (interval == 0) {
    return "collector " + CollectorId::Of(collector).Name() +
           " has no usable interval (0 s): it runs again at most once a second";
  }
  if (interval > kMaxIntervalSeconds) {
    return "collector " + CollectorId::Of(collector).Name() + " has no usable interval (" +
           std::to_string(interval) +
           " s is over 10 years): it runs once now and not again for over 10 years";
  }
  return std::string();
}

std::uint64_t SplayOffset(const std::string& host_seed, const std::string& group,
                          const std::string& module, std::uint64_t interval, unsigned percent) {
  // Besides giving unusable intervals no delay, this bounds `interval`, so the multiplication by
  // up to 100 below cannot wrap.
  if (!IsUsableInterval(interval)) return 0;
  // Whole-number division: 300 s at 50 % gives a window of 150 s, but 1 s at 50 % gives 0, which
  // means no delay.
  const std::uint64_t window = interval * std::min(percent, kMaxSplayPercent) / 100;
  if (window == 0) return 0;
  // hash / 2^64 is uniform over [0, 1).
  using Wide = unsigned __int128;
  // The product needs up to 128 bits; its upper half is the offset and always stays below
  // `window`. A hash of 2^63 with a window of 300 gives 150.
  return static_cast<std::uint64_t>(
      (static_cast<Wide>(PhaseHash(host_seed, group, module)) * window) >> 64);
}

std::uint64_t FirstDueTime(const DataCollector& collector, std::uint64_t start,
                           const std::string& host_seed, unsigned percent) {
  return SaturatingAdd(start,
                       SplayOffset(host_seed, collector.getGroupName(), collector.getModuleName(),
                                   collector.getInterval(), percent));
}

void AdvanceAfterRun(DataCollector& collector, WallTime now) {
  collector.setNextTime(
      DueAfterRun(collector.getNextTime(), collector.getInterval(), WallSeconds(now)));
}

std::uint64_t DueAfterRun(std::uint64_t due, std::uint64_t interval, std::uint64_t now) {
  const std::uint64_t gap = std::max<std::uint64_t>(interval, kMinRunGap.count());
  // The first of due + gap, due + 2 gap, ... past the second the run ended
  // in: the due times the run covered are skipped, never made up for.
  const std::uint64_t covered = now >= due ? (now - due) / gap * gap : 0;
  const std::uint64_t next = SaturatingAdd(due, SaturatingAdd(covered, gap));
  // A wall clock that stepped back during the run: no further than one gap.
  return PullIn(next, gap, now);
}

std::uint64_t PullIn(std::uint64_t due, std::uint64_t interval, std::uint64_t now) {
  const std::uint64_t gap = std::max<std::uint64_t>(interval, kMinRunGap.count());
  // With now 1000 and interval 300, a due time of 5000 becomes 1300 while 1100 stays; a due time
  // is never moved later.
  return std::min(due, SaturatingAdd(now, gap));
}

namespace {

constexpr std::size_t kNoMatch = SIZE_MAX;

// For each of `loaded`, the index of the collector of `before` it keeps (see
// KeepUnchanged), or kNoMatch.
std::vector<std::size_t> MatchUnchanged(const std::vector<DataCollector>& loaded,
                                        const ProgramOf& program_of,
                                        const std::vector<DataCollector>& before,
                                        const ProgramOf& before_program_of) {
  using Identity = std::tuple<std::string, std::string, std::string, std::uint64_t>;
  auto identity = [](const DataCollector& collector, const std::string& program) {
    return Identity(collector.getGroupName(), collector.getModuleName(), program,
                    collector.getInterval());
  };
  std::multimap<Identity, std::size_t> earlier;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const std::string program = before_program_of(before[i]);
    if (!program.empty()) earlier.emplace(identity(before[i], program), i);
  }
  std::vector<std::size_t> matches(loaded.size(), kNoMatch);
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    const std::string program = program_of(loaded[i]);
    const auto same = program.empty() ? earlier.end() : earlier.find(identity(loaded[i], program));
    if (same == earlier.end()) continue;
    matches[i] = same->second;
    earlier.erase(same);
  }
  return matches;
}

}  // namespace

KeptCollectors KeepUnchanged(std::vector<DataCollector> loaded, const ProgramOf& program,
                             std::vector<DataCollector> before, const ProgramOf& before_program) {
  const std::vector<std::size_t> matches = MatchUnchanged(loaded, program, before, before_program);
  KeptCollectors parted;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (matches[i] == kNoMatch) {
      parted.fresh.push_back(std::move(loaded[i]));
    } else {
      parted.kept.push_back(std::move(before[matches[i]]));
    }
  }
  return parted;
}

namespace {

// `given`, else how far into its second `now` is; within [0, 1 s).
std::chrono::nanoseconds PhaseOf(WallTime now,
                                 const std::optional<std::chrono::nanoseconds>& given) {
  const std::chrono::nanoseconds since_epoch = now.time_since_epoch();
  const std::chrono::nanoseconds phase = given ? *given : since_epoch % std::chrono::seconds(1);
  if (phase < std::chrono::nanoseconds(0) || phase >= std::chrono::seconds(1)) return {};
  return phase;
}

std::vector<DataCollector> Emptied(CollectorQueue& queue) {
  std::vector<DataCollector> collectors;
  collectors.reserve(queue.size());
  while (!queue.empty()) collectors.push_back(queue.pop());
  return collectors;
}

}  // namespace

Scheduler::Scheduler(CollectorQueue collectors, Clock& clock, const SchedulerOptions& options,
                     CollectorQueue kept)
    : Scheduler(Emptied(collectors), clock, options, Emptied(kept)) {}

Scheduler::Scheduler(std::vector<DataCollector> collectors, Clock& clock,
                     const SchedulerOptions& options, std::vector<DataCollector> kept)
    : clock_(clock),
      phase_(PhaseOf(clock.Wall(), options.phase)),
      max_runs_(options.max_runs),
      percent_(std::min(options.splay_percent, kMaxSplayPercent)),
      seed_(percent_ == 0               ? std::string()
            : options.host_seed.empty() ? HostSeed()
                                        : options.host_seed),
      warn_(options.warn) {
  const std::uint64_t start = WallSeconds(clock_.Wall() - phase_);
  last_look_ = start;
  waiting_.reserve(collectors.size() + kept.size());
  for (DataCollector& collector : collectors) {
    const std::string warning = IntervalWarning(collector);
    if (!warning.empty() && warn_) warn_(warning);
    const std::uint64_t kept_due = options.initial_due ? options.initial_due(collector) : 0;
    collector.setNextTime(kept_due != 0 ? PullIn(kept_due, collector.getInterval(), start)
                                        : FirstDueTime(collector, start, seed_, percent_));
    Queue(std::move(collector));
  }
  for (DataCollector& collector : kept) Queue(std::move(collector));
}

Scheduler::Reloaded Scheduler::Reload(std::vector<DataCollector> loaded, const ProgramOf& program,
                                      const ProgramOf& before_program) {
  Reloaded counts;
  std::vector<std::string> warnings;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The collectors of the set now: those waiting, then a stand-in for each
    // run out that still belongs to it (its names and interval).
    std::vector<DataCollector> before;
    std::vector<OutRun*> out_runs;
    before.reserve(waiting_.size() + out_.size());
    for (Waiting& entry : waiting_) before.push_back(std::move(entry.collector));
    waiting_.clear();
    const std::size_t waiting_count = before.size();
    for (auto& out : out_) {
      if (!out.second.requeue) continue;
      const std::size_t nul = out.first.find('\0');
      before.emplace_back(out.first.substr(0, nul), out.first.substr(nul + 1), std::string(),
                          out.second.interval);
      out_runs.push_back(&out.second);
      // Goes back to the set only if the new one keeps it.
      out.second.requeue = false;
    }
    const std::vector<std::size_t> matches =
        MatchUnchanged(loaded, program, before, before_program);
    const std::uint64_t start = WallSeconds(LookAtWallClock());
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      const std::size_t match = matches[i];
      if (match != kNoMatch) {
        ++counts.kept;
        if (match < waiting_count) {
          Queue(std::move(before[match]));
        } else {
          out_runs[match - waiting_count]->requeue = true;
        }
        continue;
      }
      ++counts.fresh;
      DataCollector& collector = loaded[i];
      const std::string warning = IntervalWarning(collector);
      if (!warning.empty()) warnings.push_back(warning);
      std::uint64_t due = FirstDueTime(collector, start, seed_, percent_);
      // Finish tells runs of one name apart by interval and due time: the new
      // collector's come after those of an old run still out.
      const auto same_name = out_.equal_range(OutKey(collector));
      for (auto out = same_name.first; out != same_name.second; ++out) {
        if (!out->second.requeue && out->second.interval == collector.getInterval()) {
          due = std::max(due, SaturatingAdd(out->second.due, 1));
        }
      }
      collector.setNextTime(due);
      Queue(std::move(collector));
    }
  }
  changed_.notify_all();
  if (warn_) {
    for (const std::string& warning : warnings) warn_(warning);
  }
  return counts;
}

std::optional<DataCollector> Scheduler::TakeDue(MonotonicTime given_deadline,
                                                std::size_t on_time_runs) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const MonotonicTime deadline = std::min(given_deadline, stop_at_);
    if (DoneTakingLocked(deadline)) {
      // A wake-up meant for a taker goes on to another.
      changed_.notify_one();
      return std::nullopt;
    }
    const WallTime now = LookAtWallClock();
    const std::uint64_t now_seconds = WallSeconds(now);
    const MonotonicTime monotonic_now = clock_.Monotonic();
    const std::uint64_t first_due = NextDueTimeLocked();
    std::uint64_t due = first_due;
    // When one of the runs that hold a place stops holding it; max while
    // no run holding a place keeps this collector waiting.
    MonotonicTime place_freed = MonotonicTime::max();
    if (running_ >= on_time_runs || max_runs_ != 0) {
      std::size_t holding = 0;
      MonotonicTime first_freed = MonotonicTime::max();
      for (const auto& out : out_) {
        const MonotonicTime since = out.second.since;
        if (monotonic_now - since >= kPlaceHeld) continue;
        ++holding;
        first_freed = std::min(first_freed, since + kPlaceHeld);
      }
      if (running_ >= on_time_runs) {
        due = SaturatingAdd(first_due, kLateSeconds);
        if (holding >= on_time_runs) place_freed = first_freed;
      }
      // The runs that may still end within the bound fill it (finished_ is
      // below max_runs_ here, so `holding` is not 0).
      if (max_runs_ != 0 && finished_ + holding >= max_runs_) place_freed = first_freed;
    }
    if (due <= now_seconds && place_freed == MonotonicTime::max()) {
      DataCollector collector = PopFirst();
      out_.emplace(OutKey(collector),
                   OutRun{monotonic_now, collector.getInterval(), collector.getNextTime(), true});
      ++running_;
      return collector;
    }
    std::chrono::nanoseconds sleep = kWallRecheck;
    if (place_freed != MonotonicTime::max()) {
      sleep = std::min<std::chrono::nanoseconds>(sleep, place_freed - monotonic_now);
    }
    if (due > now_seconds &&
        due - now_seconds <= static_cast<std::uint64_t>(kWallRecheck.count())) {
      sleep = std::min<std::chrono::nanoseconds>(sleep, WallTime(std::chrono::seconds(due)) - now);
    }
    if (deadline != MonotonicTime::max()) {
      sleep = std::min<std::chrono::nanoseconds>(sleep, deadline - clock_.Monotonic());
    }
    clock_.WaitFor(changed_, lock, std::max<std::chrono::nanoseconds>(sleep, {}));
  }
}

void Scheduler::Finish(DataCollector collector, bool caller_takes_next) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The run's entry: its names, interval and due time tell it from one of
    // a collector loaded since under the same names.
    bool requeue = true;
    const auto same_name = out_.equal_range(OutKey(collector));
    for (auto out = same_name.first; out != same_name.second; ++out) {
      if (out->second.interval == collector.getInterval() &&
          out->second.due == collector.getNextTime()) {
        requeue = out->second.requeue;
        out_.erase(out);
        break;
      }
    }
    // A collector a reload removed or changed while it was out ends here.
    if (requeue) {
      AdvanceAfterRun(collector, LookAtWallClock());
      Queue(std::move(collector));
    }
    if (running_ > 0) --running_;
    ++finished_;
  }
  // Every waiting worker takes by the same rule, so one woken is enough: if
  // it cannot take a collector now, none can.
  if (!caller_takes_next) changed_.notify_one();
}

void Scheduler::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  // Wakes all of them, since each sleeping worker has to return; `stopped_` is never cleared
  // again.
  changed_.notify_all();
}

void Scheduler::StopAt(MonotonicTime at) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_at_ = std::min(stop_at_, at);
  }
  // Sleeping workers chose their sleep by the old deadline and must work it out again.
  changed_.notify_all();
}

std::vector<DataCollector> Scheduler::TakeCollectors() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DataCollector> collectors;
  collectors.reserve(waiting_.size());
  while (!waiting_.empty()) collectors.push_back(PopFirst());
  return collectors;
}

bool Scheduler::stopped() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

std::size_t Scheduler::running() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

// Does not look at the wall clock, so after a step back it can return a due time that has not been
// pulled in yet.
std::uint64_t Scheduler::NextDueTime() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return NextDueTimeLocked();
}

bool Scheduler::DoneTaking(MonotonicTime deadline) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return DoneTakingLocked(std::min(deadline, stop_at_));
}

bool Scheduler::AtBound(MonotonicTime deadline) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return (max_runs_ != 0 && finished_ >= max_runs_) || clock_.Monotonic() >= deadline;
}

bool Scheduler::DoneTakingLocked(MonotonicTime deadline) const {
  return stopped_ || (max_runs_ != 0 && finished_ >= max_runs_) || clock_.Monotonic() >= deadline;
}

std::uint64_t Scheduler::NextDueTimeLocked() {
  return waiting_.empty() ? kEndOfClock : waiting_.front().collector.getNextTime();
}

bool Scheduler::DueAfter(const Waiting& a, const Waiting& b) {
  const std::uint64_t a_due = a.collector.getNextTime();
  const std::uint64_t b_due = b.collector.getNextTime();
  // The standard heap functions keep the greatest element in front, so ordering by "later" puts
  // the earliest there. `order` is unique, which leaves no ties.
  return a_due != b_due ? a_due > b_due : a.order > b.order;
}

void Scheduler::Queue(DataCollector collector) {
  // A collector coming back gets a new, higher `order`, so it goes behind those already waiting
  // for the same second.
  waiting_.push_back(Waiting{std::move(collector), queued_++});
  std::push_heap(waiting_.begin(), waiting_.end(), DueAfter);
}

DataCollector Scheduler::PopFirst() {
  // The heap must not be empty. This moves its first element to the back, where it can be taken
  // out without disturbing the rest.
  std::pop_heap(waiting_.begin(), waiting_.end(), DueAfter);
  DataCollector first = std::move(waiting_.back().collector);
  waiting_.pop_back();
  return first;
}

WallTime Scheduler::LookAtWallClock() {
  // Read so that a whole second of it is the phase's point of a wall second.
  const WallTime now = clock_.Wall() - phase_;
  const std::uint64_t now_seconds = WallSeconds(now);
  if (now_seconds < last_look_) PullInDueTimes(now_seconds);
  last_look_ = now_seconds;
  return now;
}

void Scheduler::PullInDueTimes(std::uint64_t now) {
  // Each keeps its place among those due in the same second.
  for (Waiting& entry : waiting_) {
    DataCollector& collector = entry.collector;
    collector.setNextTime(PullIn(collector.getNextTime(), collector.getInterval(), now));
  }
  // Pulling in can change which collector is first: at 400, due 900 with interval 600 stays, while
  // due 1000 with interval 60 becomes 460. The heap is therefore rebuilt whole.
  std::make_heap(waiting_.begin(), waiting_.end(), DueAfter);
}

}  // namespace zorvcache

// SPDX-License-Identifier: Apache-2.0
// StateStore: what the agent keeps across restarts in a state directory, an
// SQLite database (DIR/state.db, WAL, synchronous=NORMAL) that one agent at a
// time holds (a flock on DIR/lock).
//
// Per collector, keyed by group, module, program and interval (a change of
// any makes a new collector): the digest of the last record its output
// confirmed, its next due time, and the latest record not yet confirmed (at
// most one). The store is bound to an output and a key fingerprint; opened
// for another, it starts afresh and says so.
//
// Changes are made in memory and go to disk together, in one transaction at
// most once a second (group commit): by a thread of the store, or by the
// caller's CommitIfDue when the thread is off (the tests drive it with their
// own clock). Flush and Close write everything now.
//
// Never in the way: a store file that is damaged, of another schema or
// version, a link, another user's or writable by others is set aside by
// rename (state.db.<why>-<time>) and a fresh one made; a store that cannot
// be made or written leaves the agent without one (or with changes kept in
// memory). Each of these is said once through the log callback; none throws.
// Only a directory that is not safe to use and a lock another agent holds
// are refused, by Open's ToolError.
//
// Thread safety: every method may be called from any thread.
#ifndef ZORVCACHE_TOOLS_STATE_STATE_STORE_H_
#define ZORVCACHE_TOOLS_STATE_STATE_STORE_H_

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/collector_id.h"
#include "posix_io.h"
#include "sinks/sink.h"

namespace zorvcache {

// The schema this agent writes; a store of a newer one is set aside.
constexpr int kStateSchemaVersion = 1;
// --state-max-bytes by default.
constexpr std::uint64_t kDefaultStateMaxBytes = std::uint64_t{64} << 20;

struct CollectorKey {
  std::string group_name;
  std::string module_name;
  std::string program;
  unsigned long interval = 0;

  CollectorId Id() const { return CollectorId{group_name, module_name}; }
  bool operator<(const CollectorKey& other) const {
    return std::tie(group_name, module_name, program, interval) <
           std::tie(other.group_name, other.module_name, other.program, other.interval);
  }
};

// What the store holds of one collector.
struct StoredCollector {
  std::string confirmed_digest;  // empty: nothing confirmed
  unsigned long next_due = 0;    // seconds since the epoch; 0: at once
  std::string waiting_digest;    // of the waiting record, when there is one
  std::string waiting_record;    // compact JSON; empty: none waits
  std::int64_t waiting_since = 0;
};

// The outcome of one run, as the store notes it.
struct RunNote {
  unsigned long next_due = 0;
  // The record the run made, to wait until confirmed (its digest and compact
  // JSON); both empty when the run made none. `clear_waiting` drops an older
  // waiting record (the output is back to what the destination holds).
  std::string digest;
  std::string record;
  bool clear_waiting = false;
};

struct StateStoreOptions {
  std::string dir;
  std::string output;           // the destination the store is bound to
  std::string key_fingerprint;  // hex SHA-256 of the key file's content
  std::uint64_t max_bytes = kDefaultStateMaxBytes;
  std::function<void(const std::string& line)> log;
  bool commit_thread = true;  // false: the caller calls CommitIfDue
};

// What check and status say of a state directory.
struct StateReport {
  bool healthy = false;
  std::string line;  // "state DIR: N collectors, M waiting records, ..." or what is wrong
};

class StateStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kCommitInterval{1000};

  // Opens (making them if missing) DIR and its store. Throws
  // ToolError(kExitUsage) when DIR is a link, not a directory, another
  // user's or writable by group or others, or cannot be made, and when
  // another agent holds its lock. Every other trouble is said and leaves a
  // fresh store, or none (Usable() false).
  static std::unique_ptr<StateStore> Open(StateStoreOptions options);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Whether changes reach a disk; false: kept in memory only.
  bool Usable() const;

  // Loads what the store holds of `collectors` and forgets the others (gone
  // from the disk at the next commit). Call it before the other notes, and
  // again at each later loading (a reload): the collectors it no longer
  // names leave the store.
  std::map<CollectorKey, StoredCollector> Seed(const std::vector<CollectorKey>& collectors);

  // The next due time of `key` (0: none known, at once).
  unsigned long NextDue(const CollectorKey& key) const;

  void NoteRun(const CollectorKey& key, const RunNote& note);
  // The sink confirmed these records: a collector's waiting record of the
  // same text becomes its confirmed digest. (A sink's confirmed callback.)
  void NoteConfirmed(const std::vector<ConfirmedRecord>& records);

  // Commits the changes made since the last commit when there are some and
  // kCommitInterval has passed since it. Returns whether it committed.
  bool CommitIfDue(Clock::time_point now);
  // Commits every change now; returns false when they could not be written.
  bool Flush();
  // Flushes and stops the thread; later notes stay in memory.
  void Close();

  // Transactions committed since the store was opened.
  std::uint64_t Commits() const;
  std::size_t WaitingCount() const;

  // What DIR's store holds, read without its lock and without changing it.
  static StateReport Inspect(const std::string& dir);

 private:
  struct Row;
  class Database;
  explicit StateStore(StateStoreOptions options);
  void OpenDatabase();
  void CommitLoop();
  bool Commit();
  void Say(const std::string& line) const;

  const StateStoreOptions options_;
  zorvcore::UniqueFd lock_fd_;
  std::unique_ptr<Database> database_;  // null: no store on disk

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::map<CollectorKey, Row> rows_;
  std::map<CollectorId, CollectorKey> by_id_;
  std::set<CollectorKey> dirty_;
  std::set<CollectorKey> removed_;
  std::map<CollectorKey, StoredCollector> loaded_;  // read at open, until Seed
  Clock::time_point last_commit_;
  std::uint64_t commits_ = 0;
  bool write_failed_said_ = false;
  bool over_cap_said_ = false;
  bool closing_ = false;
  std::mutex commit_mutex_;  // one writer: held across a transaction
  std::thread thread_;
};

// The hex SHA-256 of the file at `path`'s content; empty when it cannot be read.
std::string FileFingerprint(const std::string& path);

// The digest DataCollector keeps of the record's output: the MD5 hex of the
// compact JSON text of its "data" member.
std::string RecordDigest(const Json::Value& record);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_STATE_STATE_STORE_H_

// SPDX-License-Identifier: Apache-2.0
// CollectorQueue: every collector of the process, ordered by next due time.
//
// The queue owns its collectors by value; push() copies in and pop() copies out.
// push() keeps next-due-time order (a newcomer goes behind equal times), the
// loader appends at the back and moveCollectorToFront() inserts at the front;
// nothing else reorders.
//
// initialize() loads every configuration file matched by
// "/usr/zorv/etc.defaults/cache.client/*" and makes every collector due at the
// time the call began; readConfig() loads one file. collectData() runs every
// collector once, in list order, and appends a report record for each changed one.
//
// Thread safety: none. The queue takes no locks; every call, including the
// collection runs, must be serialised by the caller.
#ifndef ZORVCACHECLIENT_COLLECTOR_QUEUE_H_
#define ZORVCACHECLIENT_COLLECTOR_QUEUE_H_

#include <json/value.h>

#include <cstddef>
#include <list>
#include <string>

#include "zorvcacheclient/data_collector.h"
#include "zorvcacheclient/export.h"

class ZORVCACHECLIENT_EXPORT CollectorQueue {
 public:
  CollectorQueue();
  ~CollectorQueue();

  // Number of collectors held, and whether there are none.
  std::size_t size() const;
  bool empty() const;

  // Inserts a copy of `c` before the first collector due later than it.
  void push(const DataCollector& c);
  // Removes the first collector and returns it. Throws std::out_of_range when
  // the queue is empty.
  DataCollector pop();
  // Moves every collector of `module` to the front and makes it due now; with
  // several matches their relative order is reversed.
  void moveCollectorToFront(const std::string& module);
  // "basic" collectors get `interval`, "storage" collectors 2 x `interval`, held at
  // the largest unsigned long when the double would not fit.
  void setCollectorsInterval(unsigned long interval);
  // Forgets every stored hash, so the next runs report their output as changed.
  void clearCollectorMD5();

  // Loads the defaults directory; always returns 0.
  int initialize();
  // Loads one configuration file: 0 when its three keys were read, -1 otherwise
  // (nothing is added then). Its collectors keep next due time 0. A file that is
  // not a regular file (a FIFO, a device, a directory) is refused at once with a
  // log line, never read or waited on.
  int readConfig(const char* configFile);

  // Runs every collector once ("storage" ones only when `includeStorage`) and
  // appends a record of "data", "group_name", "module_name" and "collect_time"
  // to `out` for each one whose packaged output changed.
  void collectData(Json::Value& out, bool includeStorage);

 private:
  friend struct CollectorQueueInternals;  // the library's own tests

  // Loads every file matched by `pattern`, as initialize() does for the
  // defaults directory.
  ZORVCACHECLIENT_HIDDEN int loadPattern(const char* pattern);

  std::list<DataCollector> collectors;
};

#endif  // ZORVCACHECLIENT_COLLECTOR_QUEUE_H_

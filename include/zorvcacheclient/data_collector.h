// SPDX-License-Identifier: Apache-2.0
// DataCollector: one configured collector program and one collection run of it.
//
// A collector names its group and module, the program it runs (started with no
// arguments, never through a shell), how often it runs, when it is next due and
// the MD5 hash text of the last output it packaged. It is a plain value type:
// copies are member-wise and fully independent.
//
// collectData() runs the program, reads all of its standard output, encrypts it
// through the core library, appends the encrypted text to the caller's JSON array
// and tells whether the packaged result changed since the last successful run.
// When "/tmp/zorvcacheclient.debug" exists at the start of a run, the run traces
// its steps in the system log and dumps the raw output to
// "/tmp/qelclientdata.<group>.<module>" (a regular file of the caller's own user
// only; the dump never follows a symbolic link or writes through a hard link).
//
// Thread safety: none. Two runs of the same collector must not overlap; calls on
// one collector must be serialised by the caller. The class takes no locks.
#ifndef ZORVCACHECLIENT_DATA_COLLECTOR_H_
#define ZORVCACHECLIENT_DATA_COLLECTOR_H_

#include <json/value.h>

#include <string>

#include "zorvcacheclient/export.h"

class ZORVCACHECLIENT_EXPORT DataCollector {
 public:
  DataCollector();
  DataCollector(const std::string& group, const std::string& module, const std::string& path,
                unsigned long interval);
  ~DataCollector();

  std::string getModuleName() const;
  std::string getGroupName() const;
  unsigned long getNextTime() const;
  unsigned long getInterval() const;

  void setNextTime(unsigned long t);
  // Leaves the next due time alone.
  void setInterval(unsigned long i);
  // Next due time = now + interval, held at the largest unsigned long when the sum
  // would not fit (a huge interval means "not again", never "at once"); the old
  // next time plays no part.
  void increaseNextTime(unsigned long now);
  // No check of the form is made; the empty string means "no hash".
  void setMD5(const std::string& h);

  // One collection run. Returns 0 on success, with one string appended to `out`,
  // `unchanged` set and the stored hash updated; -1 on failure, with `out`,
  // `unchanged` and the stored hash as the caller left them. After a program that
  // cannot be started, the call sleeps for `interval` seconds before returning,
  // unless the host turned that wait off (TOLRAPopenSetWaitAfterFailedStart(0)
  // in zorvcore/zorvcore.h); TOLRAPopenLastStartError() then tells why.
  // A read of the program's output that fails (other than by a signal) fails the
  // run: a cut output is never packaged as the whole one.
  // Exceptions other than those of the debug dump (memory exhaustion) reach the
  // caller after the program stream has been closed and buffers released.
  int collectData(Json::Value& out, bool& unchanged);

 private:
  friend class CollectorQueue;  // walks the queue's names in place

  std::string groupName;
  std::string moduleName;
  std::string path;
  std::string md5;
  unsigned long interval;
  unsigned long nextTime;
};

#endif  // ZORVCACHECLIENT_DATA_COLLECTOR_H_

// SPDX-License-Identifier: Apache-2.0
// Where the agent's runs are contained, set up once before the first run.
//
// With a usable cgroup v2 place, every run gets a cgroup of its own under a
// directory of this agent instance ("<pid>-<start time>"): under systemd with
// Delegate=yes the agent moves itself into the leaf "agent" of its unit's
// cgroup and keeps the instances under the sibling "runs"; run as root
// elsewhere, they are under "zorvcache" below the agent's own cgroup; with
// --cgroup DIR, under DIR. A live instance holds a lock on its directory
// (flock), which other agents see whatever their pid namespace; instance
// directories nobody holds (an agent killed by SIGKILL) are emptied and
// removed first. One trial start tells that runs can really be placed there.
// At a clean stop the idle run cgroups, the instance directory and an
// emptied "zorvcache" are removed. Without one (--cgroup none, no cgroup v2,
// not allowed), the agent becomes a child subreaper and the core ends each
// finished program's process group and the detached descendants that come
// back to it.
//
// A run whose program the core could not place in its cgroup (it ran without
// one) comes back to NoteUncontainedStart: an instance directory that was
// removed under the agent is made again, and a place that stopped working
// otherwise turns cgroups off, each said in one line. A call the kernel or
// a seccomp filter refuses (the core remembers it for the process) turns them
// off for good, or, with a cgroup limit set, makes every later run fail.
// State() tells how runs are contained now, for the metrics file.
#ifndef ZORVCACHE_TOOLS_LOOP_CONTAINMENT_H_
#define ZORVCACHE_TOOLS_LOOP_CONTAINMENT_H_

#include <string>

#include "loop/collector_run.h"
#include "posix_io.h"

namespace zorvcache {

// How the runs started now are contained, in the words of the metrics file.
struct ContainmentState {
  // "cgroup": a cgroup of their own; "fallback": their process groups and
  // the subreaper; "failing": a cgroup limit is set and runs cannot be
  // placed, so they fail.
  std::string mode;
  // Empty in cgroups; else why not: "cgroup_none" (--cgroup none),
  // "no_cgroup_place" (auto found no usable place at start), "refused_CALL"
  // (the kernel or a seccomp filter refuses CALL: clone3, clone or
  // close_range), "place_lost" (runs could no longer be placed there).
  std::string reason;
};

class RunContainment {
 public:
  // Sets up containment for `limits`; throws a ToolError (status 2) when
  // --cgroup DIR cannot be used or a cgroup limit is asked for without
  // cgroups.
  explicit RunContainment(const RunLimits& limits);
  // Turns cgroups off in the core and removes the instance directory.
  ~RunContainment();
  RunContainment(const RunContainment&) = delete;
  RunContainment& operator=(const RunContainment&) = delete;

  // The cgroup directory runs are placed under; empty without cgroups.
  const std::string& instance() const { return instance_; }

  // How runs are contained now. Safe from any thread.
  ContainmentState State() const;

 private:
  friend void NoteUncontainedStart(int error);
  // Makes and locks instance_ (and base_ where it is gone) and hands it to
  // the core; empty, or why not.
  std::string MakeInstance();
  // Whether instance_ is still the directory this instance locked.
  bool TreeIsThere() const;
  // After a start that could not be placed in its cgroup with `error`.
  void Repair(int error);

  std::string base_;      // the directory instances are made in
  std::string instance_;
  zorvcore::UniqueFd lock_;  // instance_, locked for the instance's life
  // The "zorvcache" directory below the agent's own cgroup when runs are
  // placed there; empty otherwise.
  std::string shared_base_;
  bool needs_cgroups_;  // a cgroup limit is set: runs never go without one
  bool off_ = false;    // cgroups were turned off after the place stopped working
  ContainmentState state_;  // guarded by the live instance's mutex
};

// Tells the live RunContainment, if any, that the calling thread's last start
// could not place its program in its cgroup, with `error`
// (TOLRAPopenLastContainmentError). Safe from any thread.
void NoteUncontainedStart(int error);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_LOOP_CONTAINMENT_H_

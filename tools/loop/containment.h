// SPDX-License-Identifier: Apache-2.0
// Where the agent's runs are contained, set up once before the first run.
//
// With a usable cgroup v2 place, every run gets a cgroup of its own under a
// directory of this agent instance ("<pid>-<start time>"): under systemd with
// Delegate=yes the agent moves itself into the leaf "agent" of its unit's
// cgroup and keeps the instances under the sibling "runs"; run as root
// elsewhere, they are under "zorvcache" below the agent's own cgroup; with
// --cgroup DIR, under DIR. Instance directories whose agent is gone (one
// killed by SIGKILL) are emptied and removed first. At a clean stop the
// idle run cgroups, the instance directory and an emptied "zorvcache" are
// removed. Without one (--cgroup
// none, no cgroup v2, not allowed), the agent becomes a child
// subreaper and the core ends each finished program's process group and the
// detached descendants that come back to it.
#ifndef ZORVCACHE_TOOLS_LOOP_CONTAINMENT_H_
#define ZORVCACHE_TOOLS_LOOP_CONTAINMENT_H_

#include <string>

#include "loop/collector_run.h"

namespace zorvcache {

class RunContainment {
 public:
  // Sets up containment for `limits`; throws a ToolError when --cgroup DIR
  // cannot be used or a cgroup limit is asked for without cgroups.
  explicit RunContainment(const RunLimits& limits);
  // Turns cgroups off in the core and removes the instance directory.
  ~RunContainment();
  RunContainment(const RunContainment&) = delete;
  RunContainment& operator=(const RunContainment&) = delete;

  // The cgroup directory runs are placed under; empty without cgroups.
  const std::string& instance() const { return instance_; }

 private:
  std::string instance_;
  // The "zorvcache" directory below the agent's own cgroup when runs are
  // placed there; empty otherwise.
  std::string shared_base_;
};

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_LOOP_CONTAINMENT_H_

// SPDX-License-Identifier: Apache-2.0
// The limit on open files and the workers it allows.
#include "loop/open_files.h"

#include <algorithm>

namespace zorvcache {

rlim_t RaiseOpenFileLimit(std::size_t runs) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  const rlim_t needed = static_cast<rlim_t>(runs) * kDescriptorsPerRun + kDescriptorsKept;
  // Only as far as the runs need: the collectors inherit the soft limit, and
  // programs that close every descriptor up to it get slow with a large one.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    // Refused (a hard limit above what the kernel allows): the soft one stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

std::size_t RunsWithin(rlim_t limit) {
  if (limit == RLIM_INFINITY) return SIZE_MAX;
  const rlim_t spare = limit > kDescriptorsKept ? limit - kDescriptorsKept : 0;
  return std::max<std::size_t>(static_cast<std::size_t>(spare / kDescriptorsPerRun), 1);
}

std::size_t WorkersWithin(std::size_t wanted, const char* option, rlim_t limit,
                          const std::function<void(const std::string&)>& say) {
  const std::size_t most = RunsWithin(limit);
  if (wanted <= most) return wanted;
  say(std::string(option) + " " + std::to_string(wanted) + " would need about " +
      std::to_string(wanted * kDescriptorsPerRun + kDescriptorsKept) +
      " open files, over the limit of " + std::to_string(limit) +
      " (ulimit -n, LimitNOFILE=): running at most " + std::to_string(most) +
      " collectors at once");
  return most;
}

}  // namespace zorvcache

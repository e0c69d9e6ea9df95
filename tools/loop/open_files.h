// SPDX-License-Identifier: Apache-2.0
// How many runs at once the limit on open files allows.
//
// Each run of a contained collector holds several descriptors at once (its
// output pipe, a pidfd, its cgroup's files), while --jobs and --max-jobs go
// up to thousands and the soft limit starts at 1,024 under most service
// managers: starts would fail with EMFILE long before the pool is full.
#ifndef ZORVCACHE_TOOLS_LOOP_OPEN_FILES_H_
#define ZORVCACHE_TOOLS_LOOP_OPEN_FILES_H_

#include <sys/resource.h>

#include <cstddef>
#include <functional>
#include <string>

namespace zorvcache {

// Descriptors one run holds at most, and those the command keeps beside its
// runs (its output, the metrics file, the signals' descriptors, sockets).
constexpr std::size_t kDescriptorsPerRun = 10;
constexpr std::size_t kDescriptorsKept = 64;

// Raises the soft limit on open files as far as `runs` runs at once need, up
// to the hard one; returns the soft limit in force afterwards (RLIM_INFINITY
// for none).
rlim_t RaiseOpenFileLimit(std::size_t runs);

// The most runs at once `limit` open files allow: at least 1.
std::size_t RunsWithin(rlim_t limit);

// `wanted` workers (--jobs or --max-jobs, named `option`), or the most runs
// `limit` allows when that is fewer, told through `say` with the reason.
std::size_t WorkersWithin(std::size_t wanted, const char* option, rlim_t limit,
                          const std::function<void(const std::string&)>& say);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_LOOP_OPEN_FILES_H_

// SPDX-License-Identifier: Apache-2.0
// Worker threads that share one Scheduler.
//
// Each worker takes the collector due first, hands its own copy to `run` and
// gives it back to the scheduler, until the scheduler stops handing out
// collectors (Stop(), the deadline or its bound on runs). `run` is called from
// several threads at once, never twice at once for one collector; whatever it
// shares (standard output, counters) it must guard itself.
#ifndef ZORVCACHE_TOOLS_WORKERS_H_
#define ZORVCACHE_TOOLS_WORKERS_H_

#include <cstddef>
#include <functional>

#include "clock.h"
#include "scheduler.h"
#include "zorvcacheclient/zorvcacheclient.h"

namespace zorvcache {

// Runs `count` workers (at least one) until the scheduler is done, then joins
// them. When `run` throws, the scheduler is stopped, the other workers end
// after their current run and the first exception is thrown again here.
void RunWorkers(Scheduler& scheduler, std::size_t count, MonotonicTime deadline,
                const std::function<void(DataCollector&)>& run);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_WORKERS_H_

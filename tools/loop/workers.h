// SPDX-License-Identifier: Apache-2.0
// The worker threads of collect and run: one pool for both.
//
// RunWorkers runs workers that share one Scheduler: each takes the collector
// due first, hands its own copy to `run` and gives it back to the scheduler,
// until the scheduler stops handing out collectors (Stop(), the deadline or
// its bound on runs). RunEach runs a fixed list of tasks once each, in order,
// a number at a time. `run` is called from several threads at once, never
// twice at once for one collector or task; whatever it shares (standard
// output, counters) it must guard itself.
//
// In both, an exception from `run` (memory exhaustion, say) never ends the
// process: no new run starts, the other workers end after their current run
// and the first exception is thrown again to the caller. So is the failure
// to start a thread, once the threads already started have ended.
#ifndef ZORVCACHE_TOOLS_LOOP_WORKERS_H_
#define ZORVCACHE_TOOLS_LOOP_WORKERS_H_

#include <cstddef>
#include <functional>

#include "loop/clock.h"
#include "loop/scheduler.h"
#include "zorvcacheclient/zorvcacheclient.h"

namespace zorvcache {

// Runs `count` workers (at least one) until the scheduler is done, then joins
// them. When `run` throws, the scheduler is stopped.
//
// With `max_count` above `count` the pool grows so that no run can hold up
// the others: whenever every worker is out on a run, one more is started (up
// to `max_count` in all) to wait for the next collector due. While `count`
// runs go on, it takes only a late collector, and only in the place of a run
// out for over a second (Scheduler::TakeDue), so a collector due while
// `count` runs hang starts at most a second late, and one due while the
// others merely take their time (a backlog of quick runs) waits for them.
// A worker beyond `count` ends after waiting ten seconds without a run; the
// pool counts it off as it decides, so spares that give up together never
// leave fewer than `count`, which wait without such an end.
//
// `alive`, when given, is told the number of workers running each time a
// worker starts or ends (with the pool's lock held: it must not block).
//
// `at_bound`, when given, is called once, from any thread, as soon as the
// scheduler reaches its bound (Scheduler::AtBound: `deadline`, or its bound on
// runs) while the pool runs, also while every worker is out on a run: it is
// to end the runs still out, which RunWorkers then waits for.
void RunWorkers(Scheduler& scheduler, std::size_t count, std::size_t max_count,
                MonotonicTime deadline, const std::function<void(DataCollector&)>& run,
                const std::function<void(std::size_t alive)>& alive = nullptr,
                const std::function<void()>& at_bound = nullptr);
void RunWorkers(Scheduler& scheduler, std::size_t count, MonotonicTime deadline,
                const std::function<void(DataCollector&)>& run);

// Calls `run(i)` for i = 0, 1, ... `tasks` - 1 on up to `count` threads (at
// least one), starting each task once, in order, until all are started or
// `stopped()` holds; then joins the threads.
void RunEach(std::size_t tasks, std::size_t count, const std::function<void(std::size_t)>& run,
             const std::function<bool()>& stopped);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_LOOP_WORKERS_H_

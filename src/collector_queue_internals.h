// SPDX-License-Identifier: Apache-2.0
// Reach into CollectorQueue for the library's own tests: loading from a
// pattern other than the defaults directory.
#ifndef ZORVCACHECLIENT_SRC_COLLECTOR_QUEUE_INTERNALS_H_
#define ZORVCACHECLIENT_SRC_COLLECTOR_QUEUE_INTERNALS_H_

#include "zorvcacheclient/collector_queue.h"

struct CollectorQueueInternals {
  static int LoadPattern(CollectorQueue& queue, const char* pattern) {
    return queue.loadPattern(pattern);
  }
};

#endif  // ZORVCACHECLIENT_SRC_COLLECTOR_QUEUE_INTERNALS_H_

// The whole interface of libzorvcacheclient: collectors, their queue and the
// file encoder.
#ifndef ZORVCACHECLIENT_ZORVCACHECLIENT_H_
#define ZORVCACHECLIENT_ZORVCACHECLIENT_H_

#include "zorvcacheclient/collector_queue.h"
#include "zorvcacheclient/data_collector.h"
#include "zorvcacheclient/file.h"

#endif  // ZORVCACHECLIENT_ZORVCACHECLIENT_H_

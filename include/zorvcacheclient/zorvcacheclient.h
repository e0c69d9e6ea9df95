// SPDX-License-Identifier: Apache-2.0
// The whole interface of libzorvcacheclient: collectors, their queue, the
// report record and the file encoder.
#ifndef ZORVCACHECLIENT_ZORVCACHECLIENT_H_
#define ZORVCACHECLIENT_ZORVCACHECLIENT_H_

#include "zorvcacheclient/collector_queue.h"
#include "zorvcacheclient/data_collector.h"
#include "zorvcacheclient/file.h"
#include "zorvcacheclient/report_record.h"

#endif  // ZORVCACHECLIENT_ZORVCACHECLIENT_H_

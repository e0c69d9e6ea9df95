// SPDX-License-Identifier: Apache-2.0
// MakeReportRecord: the report record of one collector's changed output, as
// CollectorQueue::collectData() appends it. A host that runs collectors one at
// a time builds its records with it, so that they match the batch's exactly.
//
// The record is a JSON object with "data" (the run's array: one string, the
// encrypted output), "group_name", "module_name" and "collect_time" (seconds
// since the epoch, read when the member is set), set in that order.
//
// Header-only: it adds no symbol to the library.
#ifndef ZORVCACHECLIENT_REPORT_RECORD_H_
#define ZORVCACHECLIENT_REPORT_RECORD_H_

#include <json/value.h>

#include <ctime>
#include <utility>

#include "zorvcacheclient/data_collector.h"

inline Json::Value MakeReportRecord(const DataCollector& collector, Json::Value data) {
  Json::Value record;
  record["data"] = std::move(data);
  record["group_name"] = collector.getGroupName();
  record["module_name"] = collector.getModuleName();
  record["collect_time"] = static_cast<Json::UInt64>(std::time(nullptr));
  return record;
}

#endif  // ZORVCACHECLIENT_REPORT_RECORD_H_

// SPDX-License-Identifier: Apache-2.0
// The name of a collector, the same whether it is taken from the collector or
// from a record the collector made: the key of the sinks' per-collector
// bookkeeping and the "group/module" of every message about a collector.
#ifndef ZORVCACHE_TOOLS_COMMON_COLLECTOR_ID_H_
#define ZORVCACHE_TOOLS_COMMON_COLLECTOR_ID_H_

#include <json/value.h>

#include <string>
#include <tuple>
#include <vector>

#include "zorvcacheclient/data_collector.h"

namespace zorvcache {

// The collector name of the agent's own health record; no configured
// collector may take it.
constexpr char kHealthGroup[] = "zorvcache";
constexpr char kHealthModule[] = "health";

struct CollectorId {
  std::string group_name;
  std::string module_name;

  static CollectorId Of(const DataCollector& collector) {
    return CollectorId{collector.getGroupName(), collector.getModuleName()};
  }
  // The collector a report record names ("?" for a member it lacks).
  static CollectorId Of(const Json::Value& record);

  // "group/module", for messages.
  std::string Name() const { return group_name + "/" + module_name; }
  bool operator<(const CollectorId& other) const {
    return std::tie(group_name, module_name) < std::tie(other.group_name, other.module_name);
  }
  bool operator==(const CollectorId& other) const {
    return group_name == other.group_name && module_name == other.module_name;
  }
};

// "a/x, b/y, c/z, d/w, e/v and 3 more": the first five, for a line that
// must stay short however many collectors there are.
std::string CollectorNames(const std::vector<CollectorId>& collectors);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMON_COLLECTOR_ID_H_

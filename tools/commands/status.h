// SPDX-License-Identifier: Apache-2.0
// zorvcache status: whether every collector and delivery are healthy, read
// from the metrics file run writes.
#ifndef ZORVCACHE_TOOLS_COMMANDS_STATUS_H_
#define ZORVCACHE_TOOLS_COMMANDS_STATUS_H_

#include <string>

namespace zorvcache {

// Where status reads the metrics file by default: the node exporter's
// textfile directory.
constexpr char kDefaultMetricsFile[] = "/var/lib/prometheus/node-exporter/zorvcache.prom";

struct StatusOptions {
  std::string metrics_file = kDefaultMetricsFile;
  bool json = false;
};

// Prints the health the metrics file shows. Returns the exit status.
int Status(const StatusOptions& options);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_STATUS_H_

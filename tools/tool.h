// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the zorvcache command: exit statuses, the error that carries
// one, and the subcommands with their options.
//
// Every subcommand returns its exit status; a failure that ends a subcommand is
// thrown as a ToolError, which main() prints as one line on standard error.
#ifndef ZORVCACHE_TOOLS_TOOL_H_
#define ZORVCACHE_TOOLS_TOOL_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector_run.h"
#include "scheduler.h"
#include "sink.h"

namespace zorvcache {

// Collectors run at once by default (--jobs).
constexpr unsigned kDefaultJobs = 4;
// run's bound on workers (--max-jobs) is by default this many times --jobs:
// while every worker is out on a run and collectors fall due, more are
// started up to it, so that hung collectors hold up the others only once
// this many are hung at once.
constexpr unsigned kDefaultMaxJobsFactor = 4;
constexpr unsigned kMaxMaxJobs = 4096;

// The exit statuses of every subcommand; --help lists them.
enum ExitStatus : int {
  kExitOk = 0,
  kExitPartial = 1,  // a collector failed, or a record could not be decrypted
  kExitUsage = 2,    // unknown option, missing or malformed argument
  kExitConfig = 3,   // configuration unreadable or incomplete, or no collector configured
  kExitKey = 4,      // key file missing, unreadable, not private and regular, or malformed
  kExitInput = 5,    // input file unreadable, or not a report
  kExitOutput = 6,   // output cannot be written (an existing key file is never replaced)
  kExitUndelivered = 7,  // collect --output: the report did not reach its output in time
};

// The text --help shows for the exit statuses.
extern const char kExitStatusHelp[];

class ToolError : public std::runtime_error {
 public:
  ToolError(ExitStatus status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  ExitStatus status() const { return status_; }

 private:
  ExitStatus status_;
};

// Options every command that runs collectors shares.
struct CollectorOptions {
  std::vector<std::string> configs;  // empty: the defaults directory
  std::string keyFile;               // empty: the core library's default
  bool includeStorage = true;
  bool decrypt = false;
  RunLimits limits;
  unsigned jobs = kDefaultJobs;
  SinkOptions sink;
};

struct CollectOptions {
  CollectorOptions collectors;
  bool pretty = false;
  unsigned retryForSeconds = 60;  // --output: how long to try to deliver
};

struct RunOptions {
  CollectorOptions collectors;
  unsigned splayPercent = kDefaultSplayPercent;
  std::uint64_t iterations = 0;  // 0: no bound
  double forSeconds = 0;         // 0: no bound
  bool setInterval = false;      // false: keep the configured intervals
  std::uint64_t interval = 0;
  unsigned maxJobs = 0;          // 0: kDefaultMaxJobsFactor x --jobs
  std::string metricsFile;  // empty: none
  unsigned metricsInterval = 15;
  // Whether to send the agent's own health record too; unset: where records go
  // to a server.
  std::optional<bool> healthRecord;
};

// Where status reads the metrics file by default: the node exporter's
// textfile directory.
constexpr char kDefaultMetricsFile[] = "/var/lib/prometheus/node-exporter/zorvcache.prom";

struct StatusOptions {
  std::string metricsFile = kDefaultMetricsFile;
  bool json = false;
};

struct DecryptOptions {
  std::string input = "-";
  std::string keyFile;
  bool pretty = false;
};

struct EncodeFileOptions {
  std::string path;
  bool pretty = false;
};

int Collect(const CollectOptions& options);
int Run(const RunOptions& options);
int Decrypt(const DecryptOptions& options);
int Status(const StatusOptions& options);
int EncodeFile(const EncodeFileOptions& options);
int Keygen(const std::string& path);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_TOOL_H_

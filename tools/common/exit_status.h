// SPDX-License-Identifier: Apache-2.0
// The exit statuses of the zorvcache command and the error that carries one.
//
// Every subcommand returns its exit status; a failure that ends a subcommand
// is thrown as a ToolError, which main() prints as one line on standard error
// and turns into the status it carries. Trouble that does not end a
// subcommand is a ReportLine (output/report_line.h) instead; the README's
// "Reporting errors" says which way each layer of the tree reports.
#ifndef ZORVCACHE_TOOLS_COMMON_EXIT_STATUS_H_
#define ZORVCACHE_TOOLS_COMMON_EXIT_STATUS_H_

#include <stdexcept>
#include <string>

namespace zorvcache {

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

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMON_EXIT_STATUS_H_

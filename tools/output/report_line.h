// SPDX-License-Identifier: Apache-2.0
// The command's own lines on standard error: warnings and failures that do
// not end the command.
#ifndef ZORVCACHE_TOOLS_OUTPUT_REPORT_LINE_H_
#define ZORVCACHE_TOOLS_OUTPUT_REPORT_LINE_H_

#include <string>

namespace zorvcache {

// Says `line` (no program name, no newline) on standard error, prefixed with
// the program's name; with --verbose through the system log instead, which
// then copies it to standard error. Safe from any thread.
void ReportLine(const std::string& line);
void SetVerbose(bool verbose);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_OUTPUT_REPORT_LINE_H_

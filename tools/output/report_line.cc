// SPDX-License-Identifier: Apache-2.0
#include "output/report_line.h"

#include <syslog.h>

#include "output/progress.h"

namespace zorvcache {

namespace {

bool verbose_lines = false;

}  // namespace

void SetVerbose(bool verbose) { verbose_lines = verbose; }

void ReportLine(const std::string& line) {
  // With --verbose the system log copies its lines to standard error itself.
  if (verbose_lines) {
    ::syslog(LOG_WARNING, "%s", line.c_str());
    return;
  }
  WriteBesideProgress("zorvcache: " + line + "\n");
}

}  // namespace zorvcache

// SPDX-License-Identifier: Apache-2.0
#include "commands/agent_state.h"

#include <json/reader.h>

#include <utility>

#include "common/exit_status.h"
#include "output/report_line.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

// Sets up --state-dir for collect and run: it opens the store, builds the key that tells one
// collector from another in it, and parses kept records. An empty `dir` returns before `output` is
// looked at, so "-" is refused only when a store was asked for.
std::unique_ptr<StateStore> OpenAgentState(const std::string& dir, const std::string& output,
                                           std::uint64_t max_bytes) {
  if (dir.empty()) return nullptr;
  if (output == "-") {
    throw ToolError(kExitUsage,
                    "--state-dir needs --output (a file or a URL): standard output confirms "
                    "nothing the store could keep");
  }
  StateStoreOptions state;
  state.dir = dir;
  state.output = output;
  // Taken from the key file the core library names at this moment, so a later change of key does
  // not reach the store.
  state.key_fingerprint = FileFingerprint(TOLRACryptGetKeyFile());
  state.max_bytes = max_bytes;
  state.log = ReportLine;
  return StateStore::Open(std::move(state));
}

CollectorKey KeyOf(const DataCollector& collector, const std::string& program) {
  return CollectorKey{collector.getGroupName(), collector.getModuleName(), program,
                      collector.getInterval()};
}

Json::Value ParseRecord(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value record;
  std::string errors;
  // A failed parse gives a fresh null value, not `record`, which could be partly filled.
  if (!reader->parse(text.data(), text.data() + text.size(), &record, &errors)) return {};
  return record;
}

}  // namespace zorvcache

// SPDX-License-Identifier: Apache-2.0
// What collect and run share of --state-dir: opening the store for the
// output and key in use, a collector's key in it, and reading back a record
// it kept.
#ifndef ZORVCACHE_TOOLS_COMMANDS_AGENT_STATE_H_
#define ZORVCACHE_TOOLS_COMMANDS_AGENT_STATE_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "config/collectors.h"
#include "state/state_store.h"
#include "zorvcacheclient/zorvcacheclient.h"

namespace zorvcache {

// The store of `dir`, bound to `output` and the key in use (UseKey first),
// its lines on standard error; null when `dir` is empty. Standard output
// confirms nothing, so a store has nothing to learn from it: refused with
// ToolError(kExitUsage), as StateStore::Open refuses an unsafe or locked DIR.
std::unique_ptr<StateStore> OpenAgentState(const std::string& dir, const std::string& output,
                                           std::uint64_t max_bytes);

// The key of `collector` in the store: its group, module, program and interval.
CollectorKey KeyOf(const DataCollector& collector, const std::string& program);

// A record kept as compact JSON, as the sink had it; null when it does not
// parse (it then goes nowhere).
Json::Value ParseRecord(const std::string& text);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_AGENT_STATE_H_

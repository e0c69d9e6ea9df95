// SPDX-License-Identifier: Apache-2.0
// zorvcache decrypt: a report with every record decrypted.
#ifndef ZORVCACHE_TOOLS_COMMANDS_DECRYPT_H_
#define ZORVCACHE_TOOLS_COMMANDS_DECRYPT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvcache {

class FleetKeys;

struct DecryptOptions {
  std::vector<std::string> inputs;  // read in turn; none or "-": standard input
  std::string key_file;
  // A fleet's master key file: each envelope decrypted with its host's key.
  std::string fleet_key;
  // With fleet_key: the host whose key decrypts records outside envelopes.
  std::optional<std::string> host;
  bool pretty = false;
};

// Whose key decrypts what. Without keys, the key in use decrypts everything;
// with a fleet's keys, each envelope's records are decrypted with the key of
// the host it names, and records outside envelopes with that of `host`
// (with none, they are named and not decrypted).
struct FleetReading {
  FleetKeys* keys = nullptr;
  std::optional<std::string> host;
};

// The whole input, in memory of its own that is never zeroed first.
struct InputText {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

// How a report is read: looked over for the plain shapes first, each record
// then parsed on its own (as Decrypt reads), or parsed whole by JsonCpp.
enum class ReportReading { kPlainFirst, kWhole };

// Prints the report in `input`, named `name` in messages, with each record
// decrypted with the key `fleet` chooses; Decrypt after reading the input. Where the
// report is parsed whole, `input` is freed once copied; otherwise its bytes
// are as they were when this returns. Returns the exit status; throws
// ToolError as Decrypt does.
int DecryptReport(InputText& input, const std::string& name, bool pretty, ReportReading reading,
                  const FleetReading& fleet = FleetReading());

// Prints each report `options.inputs` names, in turn, with each record
// decrypted. Returns the exit status.
int Decrypt(const DecryptOptions& options);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_DECRYPT_H_

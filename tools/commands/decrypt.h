// SPDX-License-Identifier: Apache-2.0
// zorvcache decrypt: a report with every record decrypted.
#ifndef ZORVCACHE_TOOLS_COMMANDS_DECRYPT_H_
#define ZORVCACHE_TOOLS_COMMANDS_DECRYPT_H_

#include <cstddef>
#include <memory>
#include <string>

namespace zorvcache {

struct DecryptOptions {
  std::string input = "-";
  std::string key_file;
  bool pretty = false;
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
// decrypted with the key in use; Decrypt after reading the input. Where the
// report is parsed whole, `input` is freed once copied; otherwise its bytes
// are as they were when this returns. Returns the exit status; throws
// ToolError as Decrypt does.
int DecryptReport(InputText& input, const std::string& name, bool pretty, ReportReading reading);

// Prints the report `options.input` names with each record decrypted.
// Returns the exit status.
int Decrypt(const DecryptOptions& options);

}  // namespace zorvcache

#endif  // ZORVCACHE_TOOLS_COMMANDS_DECRYPT_H_

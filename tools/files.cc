// SPDX-License-Identifier: Apache-2.0
// zorvcache decrypt: a report read from a file or standard input, each record
// decrypted and printed as it comes.
#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/collector_id.h"
#include "common/exit_status.h"
#include "common/key.h"
#include "decrypt.h"
#include "output/json_output.h"
#include "posix_io.h"
#include "report.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

constexpr char kStandardInput[] = "-";

// Everything `fd` holds until its end, read in large blocks straight into
// the text (a regular file's size reserved first); false on a read error.
bool ReadAll(int fd, std::string& text) {
  constexpr std::size_t kBlock = 1 << 20;
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    text.reserve(static_cast<std::size_t>(status.st_size) + 1);
  }
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(std::max(text.capacity(), used + kBlock));
    const ssize_t got = zorvcore::ReadRetrying(fd, &text[used], text.size() - used);
    if (got < 0) return false;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return true;
}

std::string ReadInput(const std::string& input) {
  std::string text;
  if (input == kStandardInput) {
    if (!ReadAll(STDIN_FILENO, text)) throw ToolError(kExitInput, "cannot read standard input");
    return text;
  }
  struct stat status;
  if (::stat(input.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    throw ToolError(kExitInput, "cannot read " + input + ": Is a directory");
  }
  const zorvcore::UniqueFd fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || !ReadAll(fd.get(), text)) {
    throw ToolError(kExitInput, "cannot read " + input + ": " + std::strerror(errno));
  }
  return text;
}

// How deeply a JSON text may nest. A report needs three levels (the array, a
// record, its "data"); a deeper text is refused as not a report, before
// JsonCpp's recursion could use up the stack.
constexpr int kMaxNesting = 64;
constexpr char kRecordShape[] = "a JSON object with a \"data\" array";

// JsonCpp's first error ("* Line 1, Column 5\n  Syntax error: ...\n") as
// "Line N, Column 5: Syntax error: ...", with N counted from `firstLine`.
std::string FirstError(const std::string& errors, int firstLine) {
  static const std::regex kLocated(R"(^\* Line ([0-9]{1,9}), Column ([0-9]{1,9})\n +([^\n]*))");
  std::smatch match;
  if (!std::regex_search(errors, match, kLocated)) return errors.substr(0, errors.find('\n'));
  return "Line " + std::to_string(std::stoi(match[1]) + firstLine - 1) + ", Column " +
         match[2].str() + ": " + match[3].str();
}

bool ParseJsonText(const std::string& text, int firstLine, Json::Value& value, std::string& error);

// A string this long or longer without escapes (the Base64 of "data") is
// taken out of the text before JsonCpp parses it, and put into the value
// straight from the text: JsonCpp would copy it twice on the way.
constexpr std::size_t kLongString = 4096;

// `text` with each long string without escapes replaced by "\u0000" and its
// number, and where those strings are; false when the text is not one to
// treat so (a '/' outside strings: a comment could hold a quote).
bool TakeOutLongStrings(const std::string& text, std::string& rest,
                        std::vector<std::pair<std::size_t, std::size_t>>& strings) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('"', at);
    const std::size_t outside_end = open == std::string::npos ? text.size() : open;
    if (std::memchr(text.data() + at, '/', outside_end - at) != nullptr) return false;
    if (open == std::string::npos) {
      rest.append(text, at, std::string::npos);
      return true;
    }
    // The end of the string: the first quote not escaped.
    std::size_t close = open + 1;
    bool escaped = false;
    for (;;) {
      const std::size_t quote = text.find('"', close);
      if (quote == std::string::npos) return false;
      const void* backslash = std::memchr(text.data() + close, '\\', quote - close);
      if (backslash == nullptr) {
        close = quote;
        break;
      }
      escaped = true;
      close = static_cast<std::size_t>(static_cast<const char*>(backslash) - text.data()) + 2;
    }
    const std::size_t length = close - open - 1;
    if (!escaped && length >= kLongString) {
      rest.append(text, at, open - at);
      rest += "\"\\u0000" + std::to_string(strings.size()) + "\"";
      strings.emplace_back(open + 1, length);
    } else {
      rest.append(text, at, close + 1 - at);
    }
    at = close + 1;
  }
  return true;
}

// Puts the strings TakeOutLongStrings took out back into `value`; false
// unless each was found exactly once.
bool PutBackLongStrings(Json::Value& value, const std::string& text,
                        const std::vector<std::pair<std::size_t, std::size_t>>& strings,
                        std::vector<bool>& found) {
  if (value.isArray() || value.isObject()) {
    for (Json::Value& element : value) {
      if (!PutBackLongStrings(element, text, strings, found)) return false;
    }
    return true;
  }
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!value.isString() || !value.getString(&begin, &end) || end - begin < 2 || *begin != '\0') {
    return true;
  }
  std::size_t index = 0;
  for (const char* digit = begin + 1; digit < end; ++digit) {
    if (*digit < '0' || *digit > '9' || index > strings.size()) return true;
    index = index * 10 + static_cast<std::size_t>(*digit - '0');
  }
  if (index >= strings.size() || found[index]) return false;
  found[index] = true;
  value = Json::Value(text.data() + strings[index].first,
                      text.data() + strings[index].first + strings[index].second);
  return true;
}

// Parses one JSON text strictly: nothing but white space may follow the value,
// and it nests at most kMaxNesting deep. On failure `error` says where and
// why, its line counted from `firstLine`.
bool ParseJson(const std::string& text, int firstLine, Json::Value& value, std::string& error) {
  std::string rest;
  std::vector<std::pair<std::size_t, std::size_t>> strings;
  if (text.size() >= kLongString && TakeOutLongStrings(text, rest, strings) && !strings.empty()) {
    std::string ignored;
    std::vector<bool> found(strings.size());
    if (ParseJsonText(rest, firstLine, value, ignored) &&
        PutBackLongStrings(value, text, strings, found) &&
        std::find(found.begin(), found.end(), false) == found.end()) {
      return true;
    }
    // Not as it seemed: parsed as it is, for the value or the error.
    value = Json::Value();
  }
  return ParseJsonText(text, firstLine, value, error);
}

bool ParseJsonText(const std::string& text, int firstLine, Json::Value& value, std::string& error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  builder["stackLimit"] = kMaxNesting;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return true;
  } catch (const Json::Exception&) {
    // JsonCpp throws, rather than reports, a text nested beyond the limit.
    error = "Line " + std::to_string(firstLine) + ": nested deeper than " +
            std::to_string(kMaxNesting) + " levels";
    return false;
  }
  error = FirstError(errors, firstLine);
  return false;
}

bool IsRecord(const Json::Value& value) { return value.isObject() && value["data"].isArray(); }

// A whole JSON text as a report: an array of records, or a single record.
Json::Value CheckReport(Json::Value value, const std::string& name) {
  if (value.isObject()) {
    if (IsRecord(value)) return value;
    throw ToolError(kExitInput, name + " is not a report: an object that is not a record (" +
                                    kRecordShape + ")");
  }
  if (!value.isArray()) {
    throw ToolError(kExitInput, name + " is not a report: neither a JSON array nor an object");
  }
  for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
    if (!IsRecord(value[i])) {
      throw ToolError(kExitInput, name + " is not a report: element " + std::to_string(i) +
                                      " is not a record (" + kRecordShape + ")");
    }
  }
  return value;
}

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The records of an input: a report (a JSON array of records), a single
// record, or records one per line as `zorvcache run` prints them, blank lines
// allowed. Sets `lines` for the last form. A text whose first line is not a
// record on its own is taken as one JSON text, and its error is reported with
// the line and column JsonCpp found; in records one per line, the first line
// that is not a record is named.
Json::Value ParseReport(const std::string& text, const std::string& name, bool& lines) {
  lines = false;
  if (IsBlank(text)) throw ToolError(kExitInput, name + " is empty: it holds no report");
  Json::Value value;
  std::string textError;
  if (ParseJson(text, 1, value, textError)) return CheckReport(std::move(value), name);

  Json::Value records(Json::arrayValue);
  std::istringstream stream(text);
  std::string line;
  int number = 0;
  while (std::getline(stream, line)) {
    ++number;
    if (IsBlank(line)) continue;
    Json::Value record;
    std::string lineError;
    const bool parsed = ParseJson(line, number, record, lineError);
    if (records.empty() && !(parsed && IsRecord(record))) {
      throw ToolError(kExitInput, name + " is not a report: " + textError);
    }
    if (!parsed) throw ToolError(kExitInput, name + " is not a report: " + lineError);
    if (!IsRecord(record)) {
      throw ToolError(kExitInput, name + " is not a report: Line " + std::to_string(number) +
                                      ": not a record (" + kRecordShape + ")");
    }
    records.append(std::move(record));
  }
  lines = true;
  return records;
}

bool DecryptOne(Json::Value& record, Json::ArrayIndex index) {
  std::string reason;
  if (AddDecrypted(record, reason)) return true;
  std::cerr << "zorvcache: record " << index << " (" << CollectorId::Of(record).Name()
            << ") cannot be decrypted: " << reason << "\n";
  return false;
}

// Decrypts and prints each record as it comes: an array element by element,
// or each record on its own (`lines`). A record whose text cannot be made
// (memory exhausted) is named and left out. False when a record could not be
// decrypted or was left out.
bool DecryptAndPrint(Json::Value& records, bool lines, bool pretty) {
  bool all = true;
  std::unique_ptr<JsonArrayOutput> array;
  if (!lines) array = std::make_unique<JsonArrayOutput>(pretty);
  for (Json::ArrayIndex i = 0; i < records.size(); ++i) {
    Json::Value& record = records[i];
    std::string reason;
    try {
      all = DecryptOne(record, i) && all;
      if (array) {
        array->Append(record, reason);
      } else {
        WriteJson(record, pretty);
      }
    } catch (const ToolError&) {
      throw;  // standard output cannot be written
    } catch (const std::exception& error) {
      reason = error.what();
    }
    if (!reason.empty()) {
      std::cerr << "zorvcache: record " << i << " (" << CollectorId::Of(record).Name()
                << ") cannot be written: " << reason << "\n";
      all = false;
    }
    record = Json::Value();
  }
  if (array) array->Close();
  return all;
}

}  // namespace

int Decrypt(const DecryptOptions& options) {
  UseKey(options.key_file);
  const std::string name = options.input == kStandardInput ? "standard input" : options.input;
  bool lines = false;
  Json::Value report = ParseReport(ReadInput(options.input), name, lines);
  bool all = true;
  if (report.isObject()) {
    all = DecryptOne(report, 0);
    WriteJson(report, options.pretty);
  } else {
    all = DecryptAndPrint(report, lines, options.pretty);
  }
  return all ? kExitOk : kExitPartial;
}

}  // namespace zorvcache

// SPDX-License-Identifier: Apache-2.0
// zorvcache decrypt: a report printed with every record decrypted.
//
// The input is read whole, then looked over once: when it is plainly a report
// (strict JSON of the three shapes, nothing a reader could take two ways),
// each record is parsed, decrypted and written in turn, its encrypted strings
// read where they lie in the input and its plaintexts written from where they
// were decrypted. Any other text (a comment, an escape that could stand for a
// long string, an error to be named) is parsed whole by JsonCpp as before,
// so that every message and every text it accepts stays as it was. Either way
// nothing is written before the whole input is known to be a report.
#include "commands/decrypt.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/collector_id.h"
#include "common/exit_status.h"
#include "common/fleet_key.h"
#include "common/key.h"
#include "common/record_decryption.h"
#include "output/json_output.h"
#include "posix_io.h"

namespace zorvcache {

namespace {

constexpr char kStandardInput[] = "-";

// Everything `fd` holds until its end, read in large blocks straight into
// `input` (a regular file's size taken first); false on a read error.
bool ReadAll(int fd, InputText& input) {
  constexpr std::size_t kBlock = 1 << 20;
  struct stat status;
  std::size_t capacity = kBlock;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    capacity = static_cast<std::size_t>(status.st_size) + 1;
  }
  input.bytes.reset(new char[capacity]);
  input.size = 0;
  for (;;) {
    if (input.size == capacity) {
      const std::size_t larger = capacity * 2;
      std::unique_ptr<char[]> bytes(new char[larger]);
      std::memcpy(bytes.get(), input.bytes.get(), input.size);
      input.bytes = std::move(bytes);
      capacity = larger;
    }
    const ssize_t got =
        zorvcore::ReadRetrying(fd, input.bytes.get() + input.size, capacity - input.size);
    if (got < 0) return false;
    if (got == 0) return true;
    input.size += static_cast<std::size_t>(got);
  }
}

InputText ReadInput(const std::string& name) {
  InputText input;
  if (name == kStandardInput) {
    if (!ReadAll(STDIN_FILENO, input)) throw ToolError(kExitInput, "cannot read standard input");
    return input;
  }
  struct stat status;
  if (::stat(name.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    throw ToolError(kExitInput, "cannot read " + name + ": Is a directory");
  }
  const zorvcore::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || !ReadAll(fd.get(), input)) {
    throw ToolError(kExitInput, "cannot read " + name + ": " + std::strerror(errno));
  }
  return input;
}

// Names record `index` (`name`) on standard error: it cannot be `what`
// ("decrypted", "written"), and why.
void SayRecordProblem(std::size_t index, const std::string& name, const char* what,
                      const std::string& reason) {
  std::cerr << "zorvcache: record " << index << " (" << name << ") cannot be " << what << ": "
            << reason << "\n";
}

// How deeply a JSON text may nest. A report needs three levels (the array, a
// record, its "data"); a deeper text is refused as not a report, before
// JsonCpp's recursion could use up the stack.
constexpr int kMaxNesting = 64;
constexpr char kRecordShape[] = "a JSON object with a \"data\" array";

// JsonCpp's first error ("* Line 1, Column 5\n  Syntax error: ...\n") as
// "Line N, Column 5: Syntax error: ...", with N counted from `firstLine`; an
// error not so laid out, as its first line. Read by hand: the message can be
// as long as the input (a number is named with all its digits), and
// std::regex recurses once for each character it matches.
std::string FirstError(const std::string& errors, int firstLine) {
  constexpr char kStart[] = "* Line ";
  std::size_t at = sizeof kStart - 1;
  // The 1 to 9 digits at `at`, and `after` at once after them; false unless so.
  const auto number = [&errors, &at](const char* after, std::string& digits) {
    const std::size_t end = errors.find_first_not_of("0123456789", at);
    if (end == std::string::npos || end == at || end - at > 9 ||
        errors.compare(end, std::strlen(after), after) != 0) {
      return false;
    }
    digits = errors.substr(at, end - at);
    at = end + std::strlen(after);
    return true;
  };
  std::string line;
  std::string column;
  if (errors.compare(0, at, kStart) != 0 || !number(", Column ", line) ||
      !number("\n ", column)) {
    return errors.substr(0, errors.find('\n'));
  }
  at = errors.find_first_not_of(' ', at);
  const std::string message =
      at == std::string::npos ? std::string() : errors.substr(at, errors.find('\n', at) - at);
  return "Line " + std::to_string(std::stoll(line) + firstLine - 1) + ", Column " + column + ": " +
         message;
}

bool ParseJsonText(const std::string& text, int firstLine, Json::Value& value, std::string& error);

// A string this long or longer without escapes (the Base64 of "data") is
// taken out of the text before JsonCpp parses it, and put into the value
// straight from the text: JsonCpp would copy it twice on the way.
constexpr std::size_t kLongString = 4096;

// `text` with each long string without escapes replaced by "\u0000" and its
// number, and where those strings are; false when the text is not one to
// treat so (a '/' outside strings: a comment could hold a quote).
bool TakeOutLongStrings(const char* text, std::size_t size, std::string& rest,
                        std::vector<std::pair<std::size_t, std::size_t>>& strings) {
  // The first `c` at or after `at`, or `size`.
  const auto find = [text, size](char c, std::size_t at) {
    const void* found = std::memchr(text + at, c, size - at);
    return found == nullptr ? size
                            : static_cast<std::size_t>(static_cast<const char*>(found) - text);
  };
  std::size_t at = 0;
  // The first backslash at or after where one was last looked for, kept from
  // string to string: looked for again from each string, a text without
  // escapes would be read to its end once for every string in it.
  std::size_t backslash = 0;
  while (at < size) {
    const std::size_t open = find('"', at);
    if (std::memchr(text + at, '/', open - at) != nullptr) return false;
    if (open == size) {
      rest.append(text + at, size - at);
      return true;
    }
    // The end of the string: the first quote not escaped.
    std::size_t close = open + 1;
    bool escaped = false;
    for (;;) {
      const std::size_t quote = find('"', close);
      if (quote == size) return false;
      if (backslash < close) backslash = find('\\', close);
      if (backslash >= quote) {
        close = quote;
        break;
      }
      escaped = true;
      close = backslash + 2;
      if (close > size) return false;
    }
    const std::size_t length = close - open - 1;
    if (!escaped && length >= kLongString) {
      rest.append(text + at, open - at);
      rest += "\"\\u0000" + std::to_string(strings.size()) + "\"";
      strings.emplace_back(open + 1, length);
    } else {
      rest.append(text + at, close + 1 - at);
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
  if (text.size() >= kLongString && TakeOutLongStrings(text.data(), text.size(), rest, strings) &&
      !strings.empty()) {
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

// What the HTTP output posts: {"host", "sent_time", "records"}. An object that
// is a record is never taken for one.
bool IsEnvelope(const Json::Value& value) {
  return value.isObject() && !IsRecord(value) && value.isMember("records");
}

// Throws ToolError(kExitInput), `where` ("NAME is not a report: Line 3")
// leading the message, unless the envelope `value` names its host and holds
// records only.
void CheckEnvelope(const Json::Value& value, const std::string& where) {
  if (!value["host"].isString()) {
    throw ToolError(kExitInput, where + ": an envelope whose \"host\" is not a string");
  }
  const Json::Value& records = value["records"];
  if (!records.isArray()) {
    throw ToolError(kExitInput, where + ": an envelope whose \"records\" is not an array");
  }
  for (Json::ArrayIndex i = 0; i < records.size(); ++i) {
    if (!IsRecord(records[i])) {
      throw ToolError(kExitInput, where + ": element " + std::to_string(i) +
                                      " of the envelope's \"records\" is not a record (" +
                                      kRecordShape + ")");
    }
  }
}

// A whole JSON text as a report: an array of records, a single record, or a
// single envelope.
Json::Value CheckReport(Json::Value value, const std::string& name) {
  if (value.isObject()) {
    if (IsRecord(value)) return value;
    if (IsEnvelope(value)) {
      CheckEnvelope(value, name + " is not a report");
      return value;
    }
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
// record or envelope, or records and envelopes one per line as `zorvcache
// run` prints the ones and a receiver may store the others, blank lines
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
    if (records.empty() && !(parsed && (IsRecord(record) || IsEnvelope(record)))) {
      throw ToolError(kExitInput, name + " is not a report: " + textError);
    }
    if (!parsed) throw ToolError(kExitInput, name + " is not a report: " + lineError);
    if (IsEnvelope(record)) {
      CheckEnvelope(record, name + " is not a report: Line " + std::to_string(number));
    } else if (!IsRecord(record)) {
      throw ToolError(kExitInput, name + " is not a report: Line " + std::to_string(number) +
                                      ": not a record (" + kRecordShape + ")");
    }
    records.append(std::move(record));
  }
  lines = true;
  return records;
}

// With a fleet's master key, makes the key of the records outside envelopes
// the one in use: that of --host. False with the cause when there is none.
bool UseKeyOfBareRecords(const FleetReading& fleet, std::string& reason) {
  if (fleet.keys == nullptr) return true;
  if (!fleet.host) {
    reason = "is in no envelope, so no host names its key (give --host)";
    return false;
  }
  return fleet.keys->Use(*fleet.host, reason);
}

// Decrypts a record outside an envelope, or names it on standard error.
bool DecryptOne(Json::Value& record, Json::ArrayIndex index, const FleetReading& fleet) {
  std::string reason;
  if (UseKeyOfBareRecords(fleet, reason) && AddDecrypted(record, reason)) return true;
  SayRecordProblem(index, CollectorId::Of(record).Name(), "decrypted", reason);
  return false;
}

// Decrypts each record of envelope `index` with the key of the host it names
// (with a fleet's master key) or the key in use. A record that does not
// decrypt is named on standard error with the host and left out of the
// envelope, which is still written: another host's record, or an altered one,
// is never shown as this host's. False when one was left out.
bool DecryptEnvelope(Json::Value& envelope, Json::ArrayIndex index, const FleetReading& fleet) {
  const std::string host = envelope["host"].asString();
  std::string key_problem;
  const bool keyed = fleet.keys == nullptr || fleet.keys->Use(host, key_problem);
  Json::Value& records = envelope["records"];
  Json::Value kept(Json::arrayValue);
  bool all = true;
  for (Json::ArrayIndex i = 0; i < records.size(); ++i) {
    Json::Value& record = records[i];
    std::string reason = key_problem;
    if (keyed && AddDecrypted(record, reason)) {
      kept.append(std::move(record));
      continue;
    }
    std::cerr << "zorvcache: envelope " << index << " (host " << QuotedHostId(host) << "): record "
              << i << " (" << CollectorId::Of(record).Name()
              << ") is left out: it cannot be decrypted: " << reason << "\n";
    all = false;
  }
  records = std::move(kept);
  return all;
}

// A record or an envelope, decrypted as each is.
bool DecryptItem(Json::Value& item, Json::ArrayIndex index, const FleetReading& fleet) {
  return IsEnvelope(item) ? DecryptEnvelope(item, index, fleet) : DecryptOne(item, index, fleet);
}

// Decrypts and prints each record as it comes: an array element by element,
// or each record on its own (`lines`). A record whose text cannot be made
// (memory exhausted) is named and left out. False when a record could not be
// decrypted or was left out.
bool DecryptAndPrint(Json::Value& records, bool lines, bool pretty, const FleetReading& fleet) {
  bool all = true;
  std::unique_ptr<JsonArrayOutput> array;
  if (!lines) array = std::make_unique<JsonArrayOutput>(pretty);
  for (Json::ArrayIndex i = 0; i < records.size(); ++i) {
    Json::Value& record = records[i];
    std::string reason;
    try {
      all = DecryptItem(record, i, fleet) && all;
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
      SayRecordProblem(i, CollectorId::Of(record).Name(), "written", reason);
      all = false;
    }
    record = Json::Value();
  }
  if (array) array->Close();
  return all;
}

// The shapes of a report.
enum class Shape { kArray, kObject, kLines };

// Where a record's text lies in the input.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// How deeply a plainly laid-out report may nest; a deeper one (a record needs
// three levels) is left to JsonCpp, which has its own limit.
constexpr int kPlainNesting = 16;
// The most digits of a number taken as plain: it fits in 64 bits.
constexpr std::size_t kPlainDigits = 18;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
constexpr std::uint64_t AnyZero(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// Looks over a whole input for the records of a report laid out plainly:
// strict JSON (no comments, no byte order mark, no control character or
// "\u0000" or surrogate escape in a string, integers of at most kPlainDigits
// digits, nesting at most kPlainNesting deep), an array of records, one
// record, or records one per line, no member name with an escape in a record
// and none as long as the strings RecordTexts takes out. Every such text is
// one that ParseReport takes to the same records; any other is left to
// ParseReport (false).
//
// It is a second reader of JSON beside JsonCpp, kept because JsonCpp cannot
// do its work: JsonCpp's reader turns a whole text into one tree before any
// of it can be used (the offsets it keeps come with that tree), copying each
// string on the way. decrypt needs where each record lies in the input
// before parsing it, so that a record is parsed, decrypted and written before
// the next (a large report is never held twice), its long strings are read
// in place, and a record that fails is named by its position. It only looks:
// values are still parsed by JsonCpp, one record at a time.
class PlainReport {
 public:
  PlainReport(const char* text, std::size_t size) : text_(text), size_(size) {}

  bool Scan(Shape& shape, std::vector<Span>& records) {
    records.clear();
    at_ = text_;
    end_ = text_ + size_;
    Space();
    if (at_ == end_) return false;
    if (*at_ == '[') {
      shape = Shape::kArray;
      return Array(records) && (Space(), at_ == end_);
    }
    const char* const start = at_;
    bool record = false;
    if (!Value(0, &record) || !record) return false;
    records.push_back(
        {static_cast<std::size_t>(start - text_), static_cast<std::size_t>(at_ - text_)});
    Space();
    if (at_ == end_) {
      shape = Shape::kObject;
      return true;
    }
    shape = Shape::kLines;
    return Lines(records);
  }

 private:
  // The elements of the array at at_, each a record.
  bool Array(std::vector<Span>& records) {
    ++at_;
    Space();
    if (at_ < end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      Space();
      const char* const start = at_;
      bool record = false;
      if (!Value(1, &record) || !record) return false;
      records.push_back(
          {static_cast<std::size_t>(start - text_), static_cast<std::size_t>(at_ - text_)});
      Space();
      if (at_ == end_) return false;
      if (*at_ == ']') {
        ++at_;
        return true;
      }
      if (*at_++ != ',') return false;
    }
  }

  // One record on each line that is not blank; a value must end on its line.
  bool Lines(std::vector<Span>& records) {
    records.clear();
    const char* const text_end = text_ + size_;
    const char* line = text_;
    while (line < text_end) {
      const void* newline = std::memchr(line, '\n', static_cast<std::size_t>(text_end - line));
      const char* const line_end =
          newline == nullptr ? text_end : static_cast<const char*>(newline);
      at_ = line;
      end_ = line_end;
      Space();
      if (at_ < end_) {
        const char* const start = at_;
        bool record = false;
        if (!Value(0, &record) || !record) return false;
        records.push_back(
            {static_cast<std::size_t>(start - text_), static_cast<std::size_t>(at_ - text_)});
        Space();
        if (at_ != end_) return false;
      }
      line = line_end + 1;
    }
    return true;
  }

  // White space; within a line (Lines) the line's end bounds it.
  void Space() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\r' || *at_ == '\n')) ++at_;
  }

  // The value at at_; `*record` is whether it is an object whose last "data"
  // member is an array. `depth` is how many containers hold it.
  bool Value(int depth, bool* record) {
    *record = false;
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return Object(depth, record);
      case '[': {
        if (depth + 1 > kPlainNesting) return false;
        ++at_;
        Space();
        if (at_ < end_ && *at_ == ']') {
          ++at_;
          return true;
        }
        for (;;) {
          Space();
          bool ignored = false;
          if (!Value(depth + 1, &ignored)) return false;
          Space();
          if (at_ == end_) return false;
          if (*at_ == ']') {
            ++at_;
            return true;
          }
          if (*at_++ != ',') return false;
        }
      }
      case '"': {
        bool escaped = false;
        return String(&escaped);
      }
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Object(int depth, bool* record) {
    if (depth + 1 > kPlainNesting) return false;
    ++at_;
    Space();
    if (at_ < end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      Space();
      if (at_ == end_ || *at_ != '"') return false;
      const char* const name = at_ + 1;
      bool escaped = false;
      if (!String(&escaped)) return false;
      // A long name would be taken out with the long strings.
      if (static_cast<std::size_t>(at_ - name) > kLongString) return false;
      // A record's member names are compared as they are written.
      if (escaped && depth <= 1) return false;
      const bool data = at_ - name == 5 && std::memcmp(name, "data\"", 5) == 0;
      Space();
      if (at_ == end_ || *at_++ != ':') return false;
      Space();
      if (data) *record = at_ < end_ && *at_ == '[';
      bool ignored = false;
      if (!Value(depth + 1, &ignored)) return false;
      Space();
      if (at_ == end_) return false;
      if (*at_ == '}') {
        ++at_;
        return true;
      }
      if (*at_++ != ',') return false;
    }
  }

  // The string at at_ (its opening quote); `*escaped` when it holds an escape.
  bool String(bool* escaped) {
    ++at_;
    for (;;) {
      // Eight bytes at a time up to the first that is a quote, a backslash or
      // below 0x20 (the tests mark no byte in a word without one).
      while (end_ - at_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, at_, 8);
        if ((((w - 0x20 * kOnes) & ~w & kHighs) | AnyZero(w ^ ('"' * kOnes)) |
             AnyZero(w ^ ('\\' * kOnes))) != 0) {
          break;
        }
        at_ += 8;
      }
      if (at_ == end_) return false;
      const auto byte = static_cast<unsigned char>(*at_);
      if (byte == '"') {
        ++at_;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte != '\\') {
        ++at_;
        continue;
      }
      *escaped = true;
      if (end_ - at_ < 2) return false;
      const char kind = at_[1];
      if (kind != 'u') {
        if (std::strchr("\"\\/bfnrt", kind) == nullptr || kind == '\0') return false;
        at_ += 2;
        continue;
      }
      if (end_ - at_ < 6) return false;
      unsigned code = 0;
      for (int i = 2; i < 6; ++i) {
        const char digit = at_[i];
        unsigned value = 0;
        if (digit >= '0' && digit <= '9') {
          value = static_cast<unsigned>(digit - '0');
        } else if (digit >= 'a' && digit <= 'f') {
          value = static_cast<unsigned>(digit - 'a' + 10);
        } else if (digit >= 'A' && digit <= 'F') {
          value = static_cast<unsigned>(digit - 'A' + 10);
        } else {
          return false;
        }
        code = code << 4 | value;
      }
      // NUL begins the stand-ins of long strings; surrogates pair up in
      // ways best left to JsonCpp.
      if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
      at_ += 6;
    }
  }

  bool Word(const char* word) {
    const std::size_t length = std::strlen(word);
    if (static_cast<std::size_t>(end_ - at_) < length || std::memcmp(at_, word, length) != 0) {
      return false;
    }
    at_ += length;
    return true;
  }

  // An integer: an optional minus, then 0 or digits that do not start with 0.
  bool Number() {
    if (at_ < end_ && *at_ == '-') ++at_;
    const char* const digits = at_;
    while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    const auto count = static_cast<std::size_t>(at_ - digits);
    if (count == 0 || count > kPlainDigits || (count > 1 && *digits == '0')) return false;
    return at_ == end_ || (*at_ != '.' && *at_ != 'e' && *at_ != 'E');
  }

  const char* const text_;
  const std::size_t size_;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
};

// The long strings of one record's text, taken out before JsonCpp parses the
// rest and read where they are; and the plaintexts of its "data". In the
// parsed record each stands in as a string that begins with NUL (PlainReport
// lets no other string do so): "\0" and the number of a long string, or "\0p"
// and the number of a plaintext.
class RecordTexts {
 public:
  // Parses the record at `span` of `text`. Throws ToolError(kExitInput) if
  // JsonCpp refuses it, which PlainReport should have made impossible.
  RecordTexts(char* text, const Span& span, Json::Value& record) : text_(text) {
    std::string rest;
    const char* const begin = text + span.begin;
    std::string error;
    if (!TakeOutLongStrings(begin, span.end - span.begin, rest, strings_) ||
        !ParseJsonText(rest, 1, record, error)) {
      throw ToolError(kExitInput, "a record could not be read again: " + error);
    }
    for (auto& string : strings_) string.first += span.begin;
    text_of_ = [this](const Json::Value& value, const char*& begin, std::size_t& size) {
      return Find(value, begin, size);
    };
  }

  RecordTexts(const RecordTexts&) = delete;
  RecordTexts& operator=(const RecordTexts&) = delete;

  const TextOf& text_of() const { return text_of_; }

  // Adds "decrypted" as AddDecrypted does (through the same DecryptData),
  // the plaintexts kept here.
  bool Decrypt(Json::Value& record, std::string& reason) {
    std::vector<PlainText> plain;
    Json::Value decrypted(Json::arrayValue);
    const auto keep = [&plain, &decrypted](Json::ArrayIndex index, PlainText&& text) {
      plain.push_back(std::move(text));
      decrypted.append(Json::Value(std::string("\0p", 2) + std::to_string(index)));
    };
    if (!DecryptData(record, DecryptInPlace(), keep, reason)) return false;
    plain_ = std::move(plain);
    record["decrypted"] = std::move(decrypted);
    return true;
  }

  // "group/module" of the record, as CollectorId names it, its long strings read.
  std::string Name(const Json::Value& record) const {
    const auto text = [this, &record](const char* member) {
      const Json::Value& value = record[member];
      if (!value.isString()) return std::string("?");
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      std::size_t size = static_cast<std::size_t>(end - begin);
      Find(value, begin, size);
      return std::string(begin, size);
    };
    return text("group_name") + "/" + text("module_name");
  }

  // `value` with every string that stands in replaced by its text.
  void PutBack(Json::Value& value) const {
    if (value.isArray() || value.isObject()) {
      for (Json::Value& element : value) PutBack(element);
      return;
    }
    const char* begin = nullptr;
    std::size_t size = 0;
    if (value.isString() && Find(value, begin, size)) value = Json::Value(begin, begin + size);
  }

 private:
  // DecryptText, reading a string that stands in for a long one where it lies
  // in the input.
  ElementDecryption DecryptInPlace() {
    return [this](const char* begin, std::size_t size, PlainText& plain, std::string& reason) {
      const std::size_t string = LongString(begin, size);
      if (string == strings_.size()) return DecryptText(begin, size, plain, reason);
      // In the input a quote ends the text; a NUL stands in for it while the
      // core library reads it.
      char* const text = text_ + strings_[string].first;
      size = strings_[string].second;
      char& after = text[size];
      after = '\0';
      bool decrypted = false;
      try {
        decrypted = DecryptText(text, size, plain, reason);
      } catch (...) {
        after = '"';
        throw;
      }
      after = '"';
      return decrypted;
    };
  }

  // The number of the long string "\0N" at `begin` stands for, or
  // strings_.size() when it stands for none.
  std::size_t LongString(const char* begin, std::size_t size) const {
    if (size < 2 || begin[0] != '\0' || begin[1] == 'p') return strings_.size();
    return Number(begin + 1, size - 1, strings_.size());
  }

  // The decimal number of `size` digits at `digits`, or `none` when it is
  // not one below `none`.
  static std::size_t Number(const char* digits, std::size_t size, std::size_t none) {
    std::size_t number = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (digits[i] < '0' || digits[i] > '9' || number >= none) return none;
      number = number * 10 + static_cast<std::size_t>(digits[i] - '0');
    }
    return number < none ? number : none;
  }

  bool Find(const Json::Value& value, const char*& begin, std::size_t& size) const {
    const char* string_begin = nullptr;
    const char* string_end = nullptr;
    if (!value.isString() || !value.getString(&string_begin, &string_end)) return false;
    const auto length = static_cast<std::size_t>(string_end - string_begin);
    if (length >= 2 && string_begin[0] == '\0' && string_begin[1] == 'p') {
      const std::size_t plain = Number(string_begin + 2, length - 2, plain_.size());
      if (plain == plain_.size()) return false;
      begin = plain_[plain].data();
      size = plain_[plain].size();
      return true;
    }
    const std::size_t string = LongString(string_begin, length);
    if (string == strings_.size()) return false;
    begin = text_ + strings_[string].first;
    size = strings_[string].second;
    return true;
  }

  char* const text_;
  std::vector<std::pair<std::size_t, std::size_t>> strings_;
  std::vector<PlainText> plain_;
  TextOf text_of_;
};

// Decrypts and prints the records of a plain report one at a time, each
// written before the next is parsed. As DecryptAndPrint for what is said and
// returned.
bool DecryptPlainReport(char* text, const std::vector<Span>& records, Shape shape, bool pretty) {
  bool all = true;
  std::unique_ptr<JsonArrayOutput> array;
  if (shape == Shape::kArray) array = std::make_unique<JsonArrayOutput>(pretty);
  for (std::size_t i = 0; i < records.size(); ++i) {
    Json::Value record;
    std::unique_ptr<RecordTexts> texts;
    std::string reason;
    try {
      texts = std::make_unique<RecordTexts>(text, records[i], record);
      std::string problem;
      if (!texts->Decrypt(record, problem)) {
        SayRecordProblem(i, texts->Name(record), "decrypted", problem);
        all = false;
      }
      // An indented record is written by JsonCpp's writer whole.
      if (pretty) texts->PutBack(record);
      const TextOf* text_of = pretty ? nullptr : &texts->text_of();
      if (array) {
        array->Append(record, reason, text_of);
      } else {
        WriteJson(record, pretty, text_of);
      }
    } catch (const ToolError&) {
      throw;  // standard output cannot be written
    } catch (const std::exception& error) {
      reason = error.what();
    }
    if (!reason.empty()) {
      SayRecordProblem(i, texts ? texts->Name(record) : CollectorId::Of(record).Name(), "written",
                       reason);
      all = false;
    }
  }
  if (array) array->Close();
  return all;
}

}  // namespace

int DecryptReport(InputText& input, const std::string& name, bool pretty, ReportReading reading,
                  const FleetReading& fleet) {
  if (fleet.keys != nullptr) {
    std::string reason;
    // Without a host for the records outside envelopes, each is named in
    // turn; the plain reading never gets to them.
    if (!UseKeyOfBareRecords(fleet, reason)) reading = ReportReading::kWhole;
  }
  Shape shape = Shape::kArray;
  std::vector<Span> records;
  if (reading == ReportReading::kPlainFirst &&
      PlainReport(input.bytes.get(), input.size).Scan(shape, records)) {
    const bool all = DecryptPlainReport(input.bytes.get(), records, shape, pretty);
    return all ? kExitOk : kExitPartial;
  }
  bool lines = false;
  Json::Value report;
  {
    const std::string text(input.bytes.get(), input.size);
    input = InputText();
    report = ParseReport(text, name, lines);
  }
  bool all = true;
  if (report.isObject()) {
    all = DecryptItem(report, 0, fleet);
    WriteJson(report, pretty);
  } else {
    all = DecryptAndPrint(report, lines, pretty, fleet);
  }
  return all ? kExitOk : kExitPartial;
}

int Decrypt(const DecryptOptions& options) {
  std::unique_ptr<FleetKeys> keys;
  FleetReading fleet;
  if (options.fleet_key.empty()) {
    UseKey(options.key_file);
  } else {
    if (options.host) {
      if (const std::string problem = HostIdProblem(*options.host); !problem.empty()) {
        throw ToolError(kExitUsage, "host id " + QuotedHostId(*options.host) + " " + problem);
      }
    }
    keys = std::make_unique<FleetKeys>(options.fleet_key);
    fleet.keys = keys.get();
    fleet.host = options.host;
  }
  const std::vector<std::string> inputs =
      options.inputs.empty() ? std::vector<std::string>{kStandardInput} : options.inputs;
  int status = kExitOk;
  for (const std::string& file : inputs) {
    const std::string name = file == kStandardInput ? "standard input" : file;
    InputText input = ReadInput(file);
    if (DecryptReport(input, name, options.pretty, ReportReading::kPlainFirst, fleet) != kExitOk) {
      status = kExitPartial;
    }
  }
  return status;
}

}  // namespace zorvcache

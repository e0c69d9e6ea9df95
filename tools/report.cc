// SPDX-License-Identifier: Apache-2.0
#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "exit_status.h"
#include "posix_io.h"
#include "secret_file.h"
#include "sink.h"
#include "zorvcore/zorvcore.h"

namespace zorvcache {

namespace {

constexpr char kProbeText[] = "zorvcache key check";
constexpr char kClearLine[] = "\r\033[K";
// Each line of an element of an indented array starts with a newline and
// this indentation.
constexpr char kElementIndent[] = "\n  ";

// Standard error is shared by the workers, the sinks' threads and the
// progress display.
std::mutex error_output_mutex;
bool verbose_lines = false;
// Whether a progress line stands on the terminal, to be erased before the
// next line; never so when standard error is not a terminal. Guarded by
// error_output_mutex.
bool progress_shown = false;

// Erases the progress line, if one is shown. Call with error_output_mutex held.
void EraseProgressLine() {
  if (!progress_shown) return;
  std::cerr << kClearLine;
  progress_shown = false;
}

// A terminal that can erase a line: not one that says it is dumb.
bool TerminalCanErase() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::string DecryptionFailure(std::uint32_t code) {
  switch (code) {
    case TOLRA_ERR_AUTHENTICATION:
      return "authentication failed: the text was altered or made with another key";
    case TOLRA_ERR_BAD_INPUT:
      return "not an encrypted text (bad Base64, too short or of an unknown version)";
    case TOLRA_ERR_KEY_FILE:
      return std::string("key file ") + TOLRACryptGetKeyFile() + " cannot be read";
    case TOLRA_ERR_KEY_MALFORMED:
      return std::string("key file ") + TOLRACryptGetKeyFile() + " does not hold a key";
    case TOLRA_ERR_KEY_PERMISSIONS:
      return std::string("key file ") + TOLRACryptGetKeyFile() +
             " is open to group or others, or belongs to another user";
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "decryption failed (core error 0x%04X)", code);
      return text;
    }
  }
}

// The length of the well-formed UTF-8 sequence at `at`, or 0 when there is
// none there; `*subpart` is then the length of the maximal subpart of an
// ill-formed one (at least 1): the longest start of a well-formed sequence.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t at, std::size_t* subpart) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  *subpart = 1;
  if (lead < 0x80) return 1;
  // The length of the sequence a lead byte starts and the range its second
  // byte must fall in; every later byte is 80..BF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;  // 80..C1, F5..FF never start a sequence
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return 0;
    const unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
    *subpart = i + 1;
  }
  return length;
}

// `text` as UTF-8: each maximal subpart of an ill-formed sequence replaced by
// one U+FFFD, the substitution the Unicode Standard recommends (chapter 3,
// "U+FFFD Substitution of Maximal Subparts"). JSON text holds Unicode only,
// and the JSON writer would read other bytes its own way.
std::string ValidUtf8(std::string text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  // Most texts are valid (most are ASCII): they are kept as they are.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t subpart = 0;
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const std::size_t length = Utf8SequenceAt(text, at, &subpart);
    if (length == 0) break;
    at += length;
  }
  if (at == text.size()) return text;
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t subpart = 0;
    const std::size_t length = Utf8SequenceAt(text, at, &subpart);
    if (length > 0) {
      valid.append(text, at, length);
      at += length;
    } else {
      valid += kReplacement;
      at += subpart;
    }
  }
  return valid;
}

bool DecryptText(const char* encrypted, std::size_t size, std::string& plain,
                 std::string& reason) {
  // The plaintext is always shorter than the bytes its Base64 text stands
  // for (3 of every 4 characters); it is decrypted in place into `plain`,
  // its terminating NUL cut off after.
  plain.resize(size / 4 * 3 + 3 + 1);
  const std::int64_t written = TOLRACryptSzDecrypt(encrypted, &plain[0], plain.size());
  if (written <= 0) {
    plain.clear();
    reason = DecryptionFailure(TOLRAErrGet());
    return false;
  }
  plain.resize(static_cast<std::size_t>(written) - 1);
  return true;
}

// Why the core library did not read the key file: the name is looked at
// following symbolic links, and opened, as the core library does, in a way
// that never blocks.
std::string KeyFileOpenError(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) {
    std::string cause = std::strerror(errno);
    if (errno == ENOENT) cause += " (make one with: zorvcache keygen PATH)";
    return cause;
  }
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  const zorvcore::UniqueFd fd = zorvcore::OpenForReading(path.c_str(), status);
  if (!fd.valid()) return std::strerror(errno);
  return "cannot be read";
}

// What lets someone else at a key file, and the remedy.
std::string KeyFileModeError(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return "is open to group or others";
  if (zorvcore::SecretFileProblem(status) == zorvcore::SecretProblem::kForeignOwner) {
    return "belongs to user " + std::to_string(status.st_uid) +
           ", neither this one nor root; a key must be its reader's own (chown it)";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return std::string("mode ") + mode +
         " lets group or others in; a key must be private (chmod 600 " + path + ")";
}

// A string this long or longer that needs no escaping is written from where
// it is rather than copied into the text.
constexpr std::size_t kLongString = 4096;

// How `text` is shown in JSON text: as it is between quotes (printable ASCII
// but the quote and the backslash), escaped here (ASCII), or by the writer
// (other bytes: UTF-8 as \\u escapes).
enum class Escaping { kNone, kAscii, kWriter };

Escaping EscapingOf(const char* text, std::size_t size) {
  // Eight bytes at a time: whether any byte of a word is zero, or below 0x20,
  // is exact with these bit tricks; the rest byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto any_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  std::uint64_t special_words = 0;
  std::uint64_t high_words = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text + i, 8);
    special_words |= ((w - 0x20 * kOnes) & ~w & kHighs) | any_zero(w ^ ('"' * kOnes)) |
                     any_zero(w ^ ('\\' * kOnes));
    high_words |= (w & kHighs) | any_zero(w ^ (0x7F * kOnes));
  }
  if (high_words != 0) return Escaping::kWriter;
  unsigned char special = special_words != 0 ? 1 : 0;
  unsigned char high = 0;
  for (; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    special |= static_cast<unsigned char>(byte < 0x20 || byte == '"' || byte == '\\');
    high |= static_cast<unsigned char>(byte > 0x7E);
  }
  if (high != 0) return Escaping::kWriter;
  return special != 0 ? Escaping::kAscii : Escaping::kNone;
}

// The escape of an ASCII byte that JSON text cannot show as it is, as the
// JSON writer makes it, into `out` (room for 6); returns its length, 0 for a
// byte shown as it is.
std::size_t AsciiEscape(unsigned char byte, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char short_form = 0;
  switch (byte) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    default:
      if (byte >= 0x20) return 0;
      std::memcpy(out, "\\u00", 4);
      out[4] = kDigits[byte >> 4];
      out[5] = kDigits[byte & 0xF];
      return 6;
  }
  out[0] = '\\';
  out[1] = short_form;
  return 2;
}

// The compact JSON text of a value, byte for byte JsonText's, made of pieces:
// text made here and, for each long string that needs no escaping (the Base64
// of "data"), the string itself where it is, so that no large string is
// copied. Everything is allocated while the pieces are made; Write() only
// writes.
class JsonPieces {
 public:
  explicit JsonPieces(const Json::Value& value) { Add(value); }

  void Write() {
    for (const Piece& piece : pieces_) {
      if (piece.external == nullptr) {
        WriteOutput(text_.data() + piece.offset, piece.size);
      } else if (!piece.escape) {
        WriteOutput(piece.external, piece.size);
      } else {
        WriteEscaped(piece.external, piece.size);
      }
    }
  }

 private:
  struct Piece {
    const char* external;  // null: in text_ at offset
    std::size_t offset;
    std::size_t size;
    bool escape;  // external ASCII text to escape as it is written
  };

  // Writes ASCII text escaped through buffer_, which holds room for it.
  void WriteEscaped(const char* text, std::size_t size) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if (used + 6 > buffer_.size()) {
        WriteOutput(buffer_.data(), used);
        used = 0;
      }
      const std::size_t escape = AsciiEscape(static_cast<unsigned char>(text[i]), &buffer_[used]);
      if (escape == 0) {
        buffer_[used++] = text[i];
      } else {
        used += escape;
      }
    }
    WriteOutput(buffer_.data(), used);
  }

  void Text(const std::string& text) {
    if (pieces_.empty() || pieces_.back().external != nullptr) {
      pieces_.push_back({nullptr, text_.size(), 0, false});
    }
    text_ += text;
    pieces_.back().size += text.size();
  }

  void Add(const Json::Value& value) {
    switch (value.type()) {
      case Json::objectValue: {
        Text("{");
        bool first = true;
        for (auto member = value.begin(); member != value.end(); ++member) {
          Text(first ? "" : ",");
          first = false;
          Text(JsonText(Json::Value(member.name()), false));
          Text(":");
          Add(*member);
        }
        Text("}");
        return;
      }
      case Json::arrayValue:
        Text("[");
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
          if (i > 0) Text(",");
          Add(value[i]);
        }
        Text("]");
        return;
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        const std::size_t size = static_cast<std::size_t>(end - begin);
        const Escaping escaping = size >= kLongString ? EscapingOf(begin, size) : Escaping::kWriter;
        if (escaping != Escaping::kWriter) {
          if (escaping == Escaping::kAscii) buffer_.resize(kEscapeBuffer);
          Text("\"");
          pieces_.push_back({begin, 0, size, escaping == Escaping::kAscii});
          Text("\"");
          return;
        }
        Text(JsonText(value, false));
        return;
      }
      default:
        Text(JsonText(value, false));
        return;
    }
  }

  static constexpr std::size_t kEscapeBuffer = 64 * 1024;

  std::string text_;
  std::vector<Piece> pieces_;
  std::vector<char> buffer_;  // for WriteEscaped: made with the pieces
};

}  // namespace

void WriteOutput(const char* data, std::size_t size) {
  if (!zorvcore::WriteAll(STDOUT_FILENO, data, size)) {
    throw ToolError(kExitOutput,
                    std::string("cannot write standard output: ") + std::strerror(errno));
  }
}

void UseKey(const std::string& keyFile) {
  if (!keyFile.empty() && TOLRACryptSetKeyFile(keyFile.c_str()) != 0) {
    throw ToolError(kExitKey, "key file " + keyFile + ": " + std::strerror(errno));
  }
  std::vector<char> buffer(TOLRACryptSzEncryptBound(sizeof kProbeText));
  if (TOLRACryptSzEncrypt(kProbeText, buffer.data(), buffer.size()) > 0) return;
  const std::uint32_t code = TOLRAErrGet();
  const std::string path = TOLRACryptGetKeyFile();
  switch (code) {
    case TOLRA_ERR_KEY_FILE:
      throw ToolError(kExitKey, "key file " + path + ": " + KeyFileOpenError(path));
    case TOLRA_ERR_KEY_PERMISSIONS:
      throw ToolError(kExitKey, "key file " + path + ": " + KeyFileModeError(path));
    case TOLRA_ERR_KEY_MALFORMED:
      throw ToolError(kExitKey,
                      "key file " + path + ": does not hold a key of 128 hexadecimal digits");
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "encryption fails (core error 0x%04X)", code);
      throw ToolError(kExitKey, "key file " + path + ": " + text);
    }
  }
}

bool AddDecrypted(Json::Value& record, std::string& reason) {
  const Json::Value& data = record["data"];
  if (!data.isArray()) {
    reason = "has no \"data\" array";
    return false;
  }
  Json::Value decrypted(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < data.size(); ++i) {
    if (!data[i].isString()) {
      reason = "element " + std::to_string(i) + " of \"data\" is not a string";
      return false;
    }
    // The encrypted text is read where it is: JsonCpp keeps a string's
    // terminating NUL, as TOLRACryptSzDecrypt needs it.
    const char* begin = nullptr;
    const char* end = nullptr;
    data[i].getString(&begin, &end);
    std::string plain;
    if (!DecryptText(begin, static_cast<std::size_t>(end - begin), plain, reason)) return false;
    decrypted.append(Json::Value(ValidUtf8(std::move(plain))));
  }
  record["decrypted"] = std::move(decrypted);
  return true;
}

std::string RecordName(const Json::Value& record) {
  const auto text = [&record](const char* member) {
    const Json::Value& value = record.isObject() ? record[member] : Json::Value::nullSingleton();
    return value.isString() ? value.asString() : std::string("?");
  };
  return text("group_name") + "/" + text("module_name");
}

void WriteJson(const Json::Value& value, bool pretty) {
  if (!pretty) {
    JsonPieces text(value);
    text.Write();
    WriteOutput("\n", 1);
    return;
  }
  std::string text = JsonText(value, pretty);
  text += '\n';
  WriteOutput(text.data(), text.size());
}

JsonArrayOutput::JsonArrayOutput(bool pretty) : pretty_(pretty) { WriteOutput("[", 1); }

bool JsonArrayOutput::Append(const Json::Value& element, std::string& reason) {
  std::unique_ptr<JsonPieces> compact;
  std::string text;
  try {
    if (pretty_) {
      text = JsonText(element, pretty_);
    } else {
      compact = std::make_unique<JsonPieces>(element);
    }
  } catch (const std::exception& error) {
    reason = error.what();
    return false;
  }
  const char* separator = empty_ ? "" : ",";
  empty_ = false;
  if (!pretty_) {
    WriteOutput(separator, std::strlen(separator));
    compact->Write();
    return true;
  }
  // Indented one level deeper, as inside the whole array: every line of the
  // element's text (a newline inside a string is written as \n) gets two
  // more spaces.
  WriteOutput(separator, std::strlen(separator));
  std::size_t start = 0;
  for (;;) {
    WriteOutput(kElementIndent, sizeof kElementIndent - 1);
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    WriteOutput(text.data() + start, stop - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

void JsonArrayOutput::Close() {
  if (pretty_ && !empty_) WriteOutput("\n", 1);
  WriteOutput("]\n", 2);
}

void SetVerbose(bool verbose) { verbose_lines = verbose; }

bool DecryptRecordOrSay(Json::Value& record, Json::ArrayIndex index) {
  std::string reason;
  if (AddDecrypted(record, reason)) return true;
  ReportLine("record " + std::to_string(index) + " (" + RecordName(record) +
             ") cannot be decrypted: " + reason);
  return false;
}

void ReportLine(const std::string& line) {
  // With --verbose the system log copies its lines to standard error itself.
  if (verbose_lines) {
    ::syslog(LOG_WARNING, "%s", line.c_str());
    return;
  }
  const std::lock_guard<std::mutex> lock(error_output_mutex);
  EraseProgressLine();
  std::cerr << "zorvcache: " << line << "\n" << std::flush;
}

Progress::Progress() : enabled_(TerminalCanErase()) {}

Progress::~Progress() { clear(); }

void Progress::show(const std::string& text) {
  if (!enabled_) return;
  const std::lock_guard<std::mutex> lock(error_output_mutex);
  std::cerr << kClearLine << text << std::flush;
  progress_shown = true;
}

void Progress::clear() {
  const std::lock_guard<std::mutex> lock(error_output_mutex);
  if (!progress_shown) return;
  EraseProgressLine();
  std::cerr << std::flush;
}

}  // namespace zorvcache

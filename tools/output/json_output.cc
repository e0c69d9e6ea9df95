// SPDX-License-Identifier: Apache-2.0
#include "output/json_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "common/exit_status.h"
#include "posix_io.h"
#include "sinks/sink.h"

namespace zorvcache {

namespace {

// Each line of an element of an indented array starts with a newline and
// this indentation.
constexpr char kElementIndent[] = "\n  ";

// A string this long or longer that needs no escaping is written from where
// it is rather than copied into the text.
constexpr std::size_t kLongString = 4096;
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// How `text` is shown in JSON text: as it is between quotes (printable ASCII
// but the quote and the backslash), escaped here (ASCII), or by the writer
// (other bytes: UTF-8 as \\u escapes).
enum class Escaping { kNone, kAscii, kWriter };

// Eight bytes at a time: whether any byte of a word is zero, or below 0x20,
// is exact with these bit tricks.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
constexpr std::uint64_t AnyZero(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
// The bytes of `w` that JSON text cannot show as they are (below 0x20, the
// quote, the backslash), marked by their high bit; exact for ASCII bytes.
constexpr std::uint64_t SpecialBytes(std::uint64_t w) {
  return ((w - 0x20 * kOnes) & ~w & kHighs) | AnyZero(w ^ ('"' * kOnes)) |
         AnyZero(w ^ ('\\' * kOnes));
}

Escaping EscapingOf(const char* text, std::size_t size) {
  std::uint64_t special_words = 0;
  std::uint64_t high_words = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text + i, 8);
    special_words |= SpecialBytes(w);
    high_words |= (w & kHighs) | AnyZero(w ^ (0x7F * kOnes));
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

// How many bytes of ASCII `text` come before the first one to escape.
std::size_t UnescapedRun(const char* text, std::size_t size) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text + i, 8);
    const std::uint64_t special = SpecialBytes(w);
    if (special == 0) continue;
    // The lowest marked byte is the first in memory on a little-endian
    // machine; elsewhere the bytes are looked at one by one.
    if (kLittleEndian) return i + static_cast<std::size_t>(__builtin_ctzll(special)) / 8;
    break;
  }
  for (; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == '"' || byte == '\\') return i;
  }
  return size;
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
  // `text_of`, when not null, names the strings that stand for texts kept
  // elsewhere (see TextOf); it must outlive the pieces.
  explicit JsonPieces(const Json::Value& value, const TextOf* text_of = nullptr)
      : text_of_(text_of) {
    Add(value);
  }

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

  // Writes ASCII text escaped through buffer_, which holds room for it: runs
  // that need no escape are copied whole.
  void WriteEscaped(const char* text, std::size_t size) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < size) {
      const std::size_t run = UnescapedRun(text + i, size - i);
      std::size_t copied = 0;
      while (copied < run) {
        if (used == buffer_.size()) {
          WriteOutput(buffer_.data(), used);
          used = 0;
        }
        const std::size_t piece = std::min(run - copied, buffer_.size() - used);
        std::memcpy(&buffer_[used], text + i + copied, piece);
        used += piece;
        copied += piece;
      }
      i += run;
      if (i == size) break;
      if (used + 6 > buffer_.size()) {
        WriteOutput(buffer_.data(), used);
        used = 0;
      }
      used += AsciiEscape(static_cast<unsigned char>(text[i]), &buffer_[used]);
      ++i;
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
        std::size_t size = static_cast<std::size_t>(end - begin);
        const bool elsewhere = text_of_ != nullptr && (*text_of_)(value, begin, size);
        const Escaping escaping = size >= kLongString ? EscapingOf(begin, size) : Escaping::kWriter;
        if (escaping != Escaping::kWriter) {
          if (escaping == Escaping::kAscii) buffer_.resize(kEscapeBuffer);
          Text("\"");
          pieces_.push_back({begin, 0, size, escaping == Escaping::kAscii});
          Text("\"");
          return;
        }
        Text(elsewhere ? JsonText(Json::Value(begin, begin + size), false)
                       : JsonText(value, false));
        return;
      }
      default:
        Text(JsonText(value, false));
        return;
    }
  }

  static constexpr std::size_t kEscapeBuffer = 64 * 1024;

  const TextOf* text_of_;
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

void WriteJson(const Json::Value& value, bool pretty, const TextOf* text_of) {
  if (!pretty) {
    JsonPieces text(value, text_of);
    text.Write();
    WriteOutput("\n", 1);
    return;
  }
  std::string text = JsonText(value, pretty);
  text += '\n';
  WriteOutput(text.data(), text.size());
}

JsonArrayOutput::JsonArrayOutput(bool pretty) : pretty_(pretty) { WriteOutput("[", 1); }

bool JsonArrayOutput::Append(const Json::Value& element, std::string& reason,
                             const TextOf* text_of) {
  std::unique_ptr<JsonPieces> compact;
  std::string text;
  try {
    if (pretty_) {
      text = JsonText(element, pretty_);
    } else {
      compact = std::make_unique<JsonPieces>(element, text_of);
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

}  // namespace zorvcache

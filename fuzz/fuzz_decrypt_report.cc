// SPDX-License-Identifier: Apache-2.0
// zorvcache decrypt over arbitrary input, read both ways: looked over for the
// plain shapes first (each record parsed on its own, its long strings read in
// place), and parsed whole by JsonCpp. Both must end alike: the same exit
// status or error, the same bytes on standard output and standard error, and
// the input as it was when the plain reading is done with it. What is written
// must also be what JsonCpp's own writer makes of the records it holds.
//
// The key is made afresh for every process, so no committed input can hold a
// genuine encrypted text. Texts between backquotes are therefore encrypted
// with it first, so that the seeds are real reports:
//   `text`      the encryption of text (up to a zero byte)
//   `N*text`    the encryption of text repeated N times (a long string)
//   `-text`     the encryption cut short by four characters
//   `~text`     the encryption with one character changed
//   `!N*text`   text repeated N times, not encrypted (a long name or value)
// The first byte of the input chooses indented output (its lowest bit).
#include <json/reader.h>
#include <json/writer.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "commands/decrypt.h"
#include "common/exit_status.h"
#include "fuzz_support.h"
#include "zorvcore/zorvcore.h"

namespace {

// Standard output goes to this in-memory file, emptied before each reading.
int output_fd = -1;

// The longest text a backquoted form makes; enough for strings well past
// the length from which they are read in place.
constexpr std::size_t kLongestText = 1 << 16;

std::string Encrypted(const std::string& plain) {
  const std::string text = plain.substr(0, plain.find('\0'));
  std::string encrypted(TOLRACryptSzEncryptBound(text.size()), '\0');
  if (TOLRACryptSzEncrypt(text.c_str(), &encrypted[0], encrypted.size()) <= 0) {
    zorvfuzz::Fail("encrypt");
  }
  encrypted.resize(std::strlen(encrypted.c_str()));
  return encrypted;
}

// What the form between two backquotes stands for.
std::string Expand(const std::string& form) {
  std::size_t at = 0;
  const char kind = form.empty() ? '\0' : form[0];
  if (kind == '!' || kind == '-' || kind == '~') ++at;
  std::size_t count = 1;
  const std::size_t star = form.find('*', at);
  if (star != std::string::npos && star > at && star - at <= 5 &&
      form.find_first_not_of("0123456789", at) == star) {
    count = std::stoul(form.substr(at, star - at));
    at = star + 1;
  }
  const std::string unit = form.substr(at);
  std::string text;
  for (std::size_t i = 0; i < count && text.size() + unit.size() <= kLongestText; ++i) text += unit;
  if (kind == '!') return text;
  std::string encrypted = Encrypted(text);
  if (kind == '-') encrypted.resize(encrypted.size() > 4 ? encrypted.size() - 4 : 0);
  if (kind == '~') {
    char& changed = encrypted[encrypted.size() / 2];
    changed = changed == 'A' ? 'B' : 'A';
  }
  return encrypted;
}

std::string Expanded(const char* text, std::size_t size) {
  std::string expanded;
  std::size_t at = 0;
  while (at < size) {
    const void* open = std::memchr(text + at, '`', size - at);
    if (open == nullptr) break;
    const auto begin = static_cast<std::size_t>(static_cast<const char*>(open) - text);
    expanded.append(text + at, begin - at);
    const void* close = std::memchr(text + begin + 1, '`', size - begin - 1);
    const std::size_t end =
        close == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(close) - text);
    expanded += Expand(std::string(text + begin + 1, end - begin - 1));
    at = end + 1;
  }
  if (at < size) expanded.append(text + at, size - at);
  return expanded;
}

struct Outcome {
  int status = 0;
  std::string error;  // what main() would print for a ToolError
  std::string out;
  std::string err;
  bool input_kept = true;  // the input's bytes were as they were afterwards
};

Outcome Read(const std::string& text, bool pretty, zorvcache::ReportReading reading) {
  if (::ftruncate(output_fd, 0) != 0 || ::lseek(output_fd, 0, SEEK_SET) != 0) std::abort();
  zorvcache::InputText input;
  // Exactly as long as the text, so that a read past its end is caught.
  input.bytes.reset(new char[text.size()]);
  std::memcpy(input.bytes.get(), text.data(), text.size());
  input.size = text.size();
  Outcome outcome;
  std::ostringstream err;
  std::streambuf* const cerr = std::cerr.rdbuf(err.rdbuf());
  try {
    outcome.status = zorvcache::DecryptReport(input, "standard input", pretty, reading);
  } catch (const zorvcache::ToolError& error) {
    outcome.status = error.status();
    outcome.error = error.what();
  }
  std::cerr.rdbuf(cerr);
  outcome.err = err.str();
  if (input.bytes) {
    outcome.input_kept = input.size == text.size() &&
                         std::memcmp(input.bytes.get(), text.data(), text.size()) == 0;
  }
  const off_t size = ::lseek(output_fd, 0, SEEK_END);
  if (size < 0) std::abort();
  outcome.out.resize(static_cast<std::size_t>(size));
  if (size > 0 && ::pread(output_fd, &outcome.out[0], outcome.out.size(), 0) != size) {
    std::abort();
  }
  return outcome;
}

void Show(const char* name, const Outcome& outcome) {
  std::fprintf(stderr, "%s: status %d, error \"%s\"\n  stderr: %s\n  stdout (%zu bytes): %.2000s\n",
               name, outcome.status, outcome.error.c_str(), outcome.err.c_str(),
               outcome.out.size(), outcome.out.c_str());
}

bool ParseValue(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
}

// Whether `text` is well-formed UTF-8 (no overlong form, surrogate or code
// point beyond U+10FFFF).
bool IsUtf8(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = [&text](std::size_t i) {
      return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned lead = byte(at);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
      const unsigned next = byte(at + i);
      if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return false;
    }
    at += length;
  }
  return true;
}

// The output parsed and written again by JsonCpp's writer gives the same
// bytes: an array (compact or indented) or compact records one per line.
// Indented records on their own are JsonCpp's writer's text already. Only
// for input of well-formed UTF-8: the writer shows other bytes as U+FFFD, so
// that a name read again can sort elsewhere.
void CheckAsTheWriterWrites(const std::string& out, bool pretty) {
  if (out.empty() || (pretty && out[0] != '[')) return;
  Json::StreamWriterBuilder layout;
  layout["indentation"] = pretty ? "  " : "";
  std::string again;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out[0] == '[' ? out.size() - 1 : out.find('\n', at);
    if (end == std::string::npos || out[end] != '\n') zorvfuzz::Fail("output without its newline");
    Json::Value value;
    if (!ParseValue(out.substr(at, end - at), value)) zorvfuzz::Fail("output is not JSON text");
    again += Json::writeString(layout, value) + "\n";
    at = end + 1;
  }
  if (again != out) {
    const auto differ = std::mismatch(out.begin(), out.end(), again.begin(), again.end());
    const auto from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(differ.first - out.begin() - 100, 0));
    std::fprintf(stderr, "from byte %zu:\nwritten: %.300s\nJsonCpp: %.300s\n", from,
                 out.c_str() + from, again.c_str() + std::min(from, again.size()));
    zorvfuzz::Fail("output is not as JsonCpp's writer writes it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zorvfuzz::UseFreshKey();
  output_fd = ::memfd_create("zorvfuzz-output", MFD_CLOEXEC);
  if (output_fd < 0 || ::dup2(output_fd, STDOUT_FILENO) < 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool pretty = (data[0] & 1) != 0;
  const std::string text = Expanded(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = Read(text, pretty, zorvcache::ReportReading::kWhole);
  const Outcome plain = Read(text, pretty, zorvcache::ReportReading::kPlainFirst);
  if (!plain.input_kept) zorvfuzz::Fail("the plain reading left the input changed");
  if (plain.status != whole.status || plain.error != whole.error || plain.out != whole.out ||
      plain.err != whole.err) {
    Show("parsed whole", whole);
    Show("plain first", plain);
    zorvfuzz::Fail("the two readings of a report differ");
  }
  if (IsUtf8(text)) CheckAsTheWriterWrites(whole.out, pretty);
  return 0;
}

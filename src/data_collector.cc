// The collector record and one collection run of it.
#include "zorvcacheclient/data_collector.h"

#include <json/writer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <ios>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "debug_dump.h"
#include "handles.h"
#include "log.h"
#include "zorvcore/zorvcore.h"

namespace {

constexpr char kLogSource[] = "data_collector";
constexpr char kDebugMarker[] = "/tmp/zorvcacheclient.debug";
constexpr std::size_t kBlockSize = 1024;

using zorvcacheclient::CBuffer;
using zorvcacheclient::ProgramStream;

// Bytes in one heap block grown with realloc, which moves a large block by
// remapping its pages instead of copying them (a std::string copies itself at
// every doubling, and each copy of a large output is faulted in afresh). The
// bytes are always followed by a zero byte, so they also read as a C text.
class HeapBytes {
 public:
  const char* data() const { return bytes_ ? bytes_.get() : ""; }
  std::size_t size() const { return size_; }

  // Throws std::bad_alloc when there is no room left.
  void Append(const char* s, std::size_t count) {
    if (count == 0) return;
    Reserve(count);
    std::memcpy(bytes_.get() + size_, s, count);
    size_ += count;
    bytes_.get()[size_] = '\0';
  }

 private:
  static constexpr std::size_t kInitialCapacity = 1024;

  void Reserve(std::size_t count) {
    if (capacity_ > size_ && count < capacity_ - size_) return;  // the zero byte fits too
    if (count > SIZE_MAX / 2 - size_ - 1) throw std::bad_alloc();
    const std::size_t capacity = std::max({size_ + count + 1, 2 * capacity_, kInitialCapacity});
    void* grown = std::realloc(bytes_.get(), capacity);
    if (grown == nullptr) throw std::bad_alloc();
    static_cast<void>(bytes_.release());
    bytes_.reset(static_cast<char*>(grown));
    capacity_ = capacity;
  }

  CBuffer<char> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Reads everything the program writes, in blocks of kBlockSize bytes, until a
// read yields nothing. A read interrupted by a signal is retried, so a host
// whose handlers lack SA_RESTART never packages a cut output as a whole one.
HeapBytes ReadAll(FILE* stream) {
  HeapBytes raw;
  char block[kBlockSize];
  for (;;) {
    const std::size_t n = std::fread(block, 1, sizeof block, stream);
    raw.Append(block, n);
    if (n == sizeof block) continue;
    if (std::ferror(stream) && errno == EINTR) {
      std::clearerr(stream);
      continue;
    }
    if (n == 0) break;
  }
  return raw;
}

// Collects the JSON text in HeapBytes and lends it out in place: an
// ostringstream would copy it while growing and again in str(), each copy as
// large as the program's whole encrypted output.
class TextBuffer : public std::streambuf {
 public:
  const HeapBytes& text() const { return text_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= 0) return 0;
    text_.Append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    text_.Append(&ch, 1);
    return c;
  }

 private:
  HeapBytes text_;
};

// The MD5 hash text of `out`'s compact JSON text.
std::string HashText(const Json::Value& out) {
  static const Json::StreamWriterBuilder writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return builder;
  }();
  // A stream swallows its buffer's exceptions and stops writing; with its
  // exceptions on, exhaustion surfaces rather than hashing a cut text.
  TextBuffer text;
  std::ostream stream(&text);
  stream.exceptions(std::ios::badbit | std::ios::failbit);
  const std::unique_ptr<Json::StreamWriter> json(writer.newStreamWriter());
  json->write(out, &stream);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  const bool error_queue_was_empty = ERR_peek_error() == 0;
  if (EVP_Digest(text.text().data(), text.text().size(), digest, &digest_length, EVP_md5(),
                 nullptr) != 1) {
    // The failure is reported by the exception; the entries OpenSSL queued for
    // it are not left for the host to find (or to hold memory).
    if (error_queue_was_empty) ERR_clear_error();
    throw std::runtime_error("MD5 digest is not available");
  }
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  for (unsigned int i = 0; i < digest_length; ++i) {
    std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  }
  return std::string(hex, 2 * digest_length);
}

unsigned int SleepSeconds(unsigned long interval) {
  return interval > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(interval);
}

}  // namespace

DataCollector::DataCollector() : interval(0), nextTime(0) {}

DataCollector::DataCollector(const std::string& group, const std::string& module,
                             const std::string& path, unsigned long interval)
    : groupName(group), moduleName(module), path(path), md5(), interval(interval), nextTime(0) {}

DataCollector::~DataCollector() = default;

std::string DataCollector::getModuleName() const { return moduleName; }
std::string DataCollector::getGroupName() const { return groupName; }
unsigned long DataCollector::getNextTime() const { return nextTime; }
unsigned long DataCollector::getInterval() const { return interval; }
void DataCollector::setNextTime(unsigned long t) { nextTime = t; }
void DataCollector::setInterval(unsigned long i) { interval = i; }
void DataCollector::increaseNextTime(unsigned long now) { nextTime = now + interval; }
void DataCollector::setMD5(const std::string& h) { md5 = h; }

int DataCollector::collectData(Json::Value& out, bool& unchanged) {
  const bool debug = ::access(kDebugMarker, F_OK) == 0;
  if (debug) ZORV_LOG(LOG_INFO, "Collect [%s][%s]", groupName.c_str(), moduleName.c_str());

  ProgramStream program(TOLRAPopen(path.c_str(), "r", static_cast<char*>(nullptr)));
  if (!program) {
    ZORV_LOG(LOG_ERR, "Failed to popen %s, (%s)\n", path.c_str(), std::strerror(errno));
    ::sleep(SleepSeconds(interval));
    return -1;
  }

  const HeapBytes raw = ReadAll(program.get());
  if (debug) zorvcacheclient::WriteDebugDump(groupName, moduleName, raw.data(), raw.size());

  const std::size_t encrypted_size = TOLRACryptSzEncryptBound(raw.size());
  CBuffer<char> encrypted(static_cast<char*>(std::calloc(encrypted_size, 1)));
  if (!encrypted) {
    ZORV_LOG(LOG_ERR, "Failed to calloc: [%m]");
    return -1;
  }

  int result = -1;
  if (TOLRACryptSzEncrypt(raw.data(), encrypted.get(), encrypted_size) == 0) {
    ZORV_LOG(LOG_ERR, "Failed to encode data: [0x%04X %s:%d]", TOLRAErrGet(), TOLRAErrorGetFile(),
             TOLRAErrorGetLine());
  } else {
    const bool out_was_null = out.isNull();
    out.append(Json::Value(encrypted.get()));
    if (debug) {
      ZORV_LOG(LOG_INFO, "Data size: %lu", static_cast<unsigned long>(raw.size()));
      ZORV_LOG(LOG_INFO, "Encoded data size: %lu",
               static_cast<unsigned long>(std::strlen(encrypted.get())));
    }
    // Nothing reads the buffer once its text is in `out`; releasing it before
    // the hash keeps one copy of the output fewer in memory at the run's peak.
    encrypted.reset();
    std::string hash;
    try {
      hash = HashText(out);
    } catch (...) {
      // The caller gets its array back as it passed it; shrinking allocates nothing.
      if (out_was_null) {
        out = Json::Value();
      } else {
        out.resize(out.size() - 1);
      }
      throw;
    }
    if (hash == md5) {
      if (debug) ZORV_LOG(LOG_INFO, "data %s unchange, skip", moduleName.c_str());
      unchanged = true;
    } else {
      if (debug) ZORV_LOG(LOG_INFO, "data %s change", moduleName.c_str());
      md5 = std::move(hash);
      unchanged = false;
    }
    result = 0;
  }

  program.reset();
  encrypted.reset();
  return result;
}

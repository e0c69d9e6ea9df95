// SPDX-License-Identifier: Apache-2.0
// MD5 of a JSON value's compact text, fed to the digest as it is produced.
#include "json_digest.h"

#include <json/writer.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ios>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace zorvcacheclient {
namespace {

// Bytes checked and then digested at a time on the direct path, so that the
// digest reads them from the cache the check brought them into.
constexpr std::size_t kChunkSize = 64 * 1024;
// Bytes checked at a time in one branch-free, vectorisable loop.
constexpr std::size_t kCheckBlock = 64;
// The writer's small pieces are gathered before they reach the digest.
constexpr std::size_t kDigestBufferSize = 4096;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7E;

const Json::StreamWriterBuilder& CompactWriter() {
  static const Json::StreamWriterBuilder writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return builder;
  }();
  return writer;
}

// Nonzero when `c` is not written verbatim.
inline unsigned char Escaped(unsigned char c) {
  return static_cast<unsigned char>(static_cast<unsigned char>(c - kFirstPrintable) >
                                        kLastPrintable - kFirstPrintable ||
                                    c == '"' || c == '\\');
}

struct DigestFree {
  void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
};

// MD5, fetched at the first call and kept for the life of the process: a
// digest named by EVP_md5() is looked up in the provider store at every
// initialisation, which costs more than hashing a small array does. A failed
// fetch is tried again at the next call.
const EVP_MD* FetchedMd5() {
  static std::atomic<EVP_MD*> md5{nullptr};
  EVP_MD* known = md5.load(std::memory_order_acquire);
  if (known != nullptr) return known;
  std::unique_ptr<EVP_MD, DigestFree> fetched(EVP_MD_fetch(nullptr, "MD5", nullptr));
  if (!fetched) return nullptr;
  // Another thread may have fetched it meanwhile; its copy is kept and ours freed.
  if (md5.compare_exchange_strong(known, fetched.get(), std::memory_order_acq_rel)) {
    return fetched.release();
  }
  return known;
}

// An MD5 computation. A failing OpenSSL call throws; the entries OpenSSL
// queued for it are not left for the host to find (or to hold memory) when the
// thread's queue was empty before.
class Md5 {
 public:
  Md5() : queue_was_empty_(ERR_peek_error() == 0), context_(EVP_MD_CTX_new()) {
    if (!context_) {
      DropErrors();
      throw std::bad_alloc();
    }
    Restart();
  }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Restart() {
    const EVP_MD* md5 = FetchedMd5();
    if (md5 == nullptr || EVP_DigestInit_ex(context_.get(), md5, nullptr) != 1) Fail();
  }
  void Update(const char* data, std::size_t length) {
    if (length > 0 && EVP_DigestUpdate(context_.get(), data, length) != 1) Fail();
  }
  std::string HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) Fail();
    static const char kHex[] = "0123456789abcdef";
    std::string hex(2 * length, '\0');
    for (unsigned int i = 0; i < length; ++i) {
      hex[2 * i] = kHex[digest[i] >> 4];
      hex[2 * i + 1] = kHex[digest[i] & 15];
    }
    return hex;
  }

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };

  void DropErrors() const {
    if (queue_was_empty_) ERR_clear_error();
  }
  [[noreturn]] void Fail() const {
    DropErrors();
    throw std::runtime_error("MD5 digest is not available");
  }

  bool queue_was_empty_;
  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

// A stream buffer that hands what is written to the digest, in pieces of up to
// kDigestBufferSize bytes (larger writes go straight through).
class DigestBuffer : public std::streambuf {
 public:
  explicit DigestBuffer(Md5& md5) : md5_(md5) { setp(buffer_, buffer_ + sizeof buffer_); }

  void Flush() {
    md5_.Update(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer_, buffer_ + sizeof buffer_);
  }

 protected:
  int_type overflow(int_type c) override {
    Flush();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n <= 0) return 0;
    const auto count = static_cast<std::size_t>(n);
    if (count <= static_cast<std::size_t>(epptr() - pptr())) {
      std::memcpy(pptr(), s, count);
      pbump(static_cast<int>(count));
    } else {
      Flush();
      md5_.Update(s, count);
    }
    return n;
  }
  int sync() override {
    Flush();
    return 0;
  }

 private:
  Md5& md5_;
  char buffer_[kDigestBufferSize];
};

bool HasComment(const Json::Value& value) {
  return value.hasComment(Json::commentBefore) || value.hasComment(Json::commentAfterOnSameLine) ||
         value.hasComment(Json::commentAfter);
}

// Feeds the compact text of `value` to `md5` when `value` is an array, without
// comments, of strings written verbatim: '[', the quoted strings joined by ','
// and ']'. Returns false for any other value (the digest then holds a part of
// a text and must be restarted).
bool DigestVerbatimStringArray(const Json::Value& value, Md5& md5) {
  if (value.type() != Json::arrayValue || HasComment(value)) return false;
  md5.Update("[", 1);
  for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
    // By index: an array may lack indices below its size, which read as null.
    const Json::Value& element = value[i];
    const char* begin = nullptr;
    const char* end = nullptr;
    if (element.type() != Json::stringValue || HasComment(element) ||
        !element.getString(&begin, &end)) {
      return false;
    }
    if (i > 0) md5.Update(",", 1);
    md5.Update("\"", 1);
    while (begin != end) {
      const std::size_t chunk = std::min(kChunkSize, static_cast<std::size_t>(end - begin));
      if (!WrittenVerbatim(begin, chunk)) return false;
      md5.Update(begin, chunk);
      begin += chunk;
    }
    md5.Update("\"", 1);
  }
  md5.Update("]", 1);
  return true;
}

// Feeds `value`'s compact text to `md5` through JsonCpp's writer.
void DigestWrittenText(const Json::Value& value, Md5& md5) {
  DigestBuffer buffer(md5);
  // A stream swallows its buffer's exceptions and stops writing; with its
  // exceptions on, a failure surfaces rather than hashing a cut text.
  std::ostream stream(&buffer);
  stream.exceptions(std::ios::badbit | std::ios::failbit);
  const std::unique_ptr<Json::StreamWriter> writer(CompactWriter().newStreamWriter());
  writer->write(value, &stream);
  buffer.Flush();
}

}  // namespace

bool WrittenVerbatim(const char* bytes, std::size_t length) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  for (; i + kCheckBlock <= length; i += kCheckBlock) {
    unsigned char escaped = 0;
    for (std::size_t j = 0; j < kCheckBlock; ++j) escaped |= Escaped(in[i + j]);
    if (escaped != 0) return false;
  }
  unsigned char escaped = 0;
  for (; i < length; ++i) escaped |= Escaped(in[i]);
  return escaped == 0;
}

std::string JsonMd5Hex(const Json::Value& value) {
  Md5 md5;
  if (!DigestVerbatimStringArray(value, md5)) {
    md5.Restart();
    DigestWrittenText(value, md5);
  }
  return md5.HexDigest();
}

}  // namespace zorvcacheclient

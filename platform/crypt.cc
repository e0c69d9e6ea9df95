// SPDX-License-Identifier: Apache-2.0
// Deterministic authenticated encryption of texts: AES-256-SIV (RFC 5297).
//
// Encrypted text = Base64(IV[16] || ciphertext of (version byte || text)).
// No nonce is used, so equal texts give equal encrypted texts; the version
// byte keeps the plaintext non-empty (OpenSSL's SIV refuses an empty input)
// and leaves room for a later format.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "internal.h"
#include "key_file.h"
#include "zorvcore/zorvcore.h"

namespace zorvcore {
namespace {

constexpr char kSourceName[] = "crypt";
constexpr std::size_t kTagSize = 16;
constexpr unsigned char kFormatVersion = 0x01;
// The IV and the version byte come before the text.
constexpr std::size_t kOverhead = kTagSize + 1;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Leaves the calling thread's OpenSSL error queue as it found it: the cipher's
// failures are reported through our own error details, and queue entries left
// behind would hold memory and mislead the host's own use of OpenSSL. A queue
// that was empty is cleared outright, which also frees the entries' texts.
class OpenSslErrorScope {
 public:
  OpenSslErrorScope() : was_empty_(ERR_peek_error() == 0), marked_(ERR_set_mark() == 1) {}
  ~OpenSslErrorScope() {
    if (was_empty_) {
      ERR_clear_error();
    } else if (marked_) {
      ERR_pop_to_mark();
    }
  }
  OpenSslErrorScope(const OpenSslErrorScope&) = delete;
  OpenSslErrorScope& operator=(const OpenSslErrorScope&) = delete;

 private:
  bool was_empty_;
  bool marked_;
};

// AES-256-SIV without associated data (RFC 5297), made of its two parts:
// S2V over AES-256-CMAC with the key's first half, AES-256-CTR with its
// second half. Keying is the costly step (OpenSSL's own SIV context fetches
// three algorithms and expands both keys for every text, and a copy of it
// leaks when an allocation inside the copy fails), so the keyed CMAC and CTR
// contexts of the last key are kept and copied for each call; neither copy
// fetches anything, and both release all they made when they fail.
constexpr std::size_t kBlockSize = 16;
using Block = unsigned char[kBlockSize];

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Doubling in GF(2^128), as S2V defines it.
void Double(const Block in, Block out) {
  const unsigned char carry = in[0] >> 7;
  for (std::size_t i = 0; i + 1 < kBlockSize; ++i) {
    out[i] = static_cast<unsigned char>(in[i] << 1 | in[i + 1] >> 7);
  }
  out[kBlockSize - 1] = static_cast<unsigned char>(in[kBlockSize - 1] << 1 ^ (carry ? 0x87 : 0));
}

// The contexts one call works with, copied from the keyed ones.
struct SivCall {
  MacCtx mac;
  CipherCtx ctr;
  Block zero_mac;  // CMAC of the zero block, S2V's starting value
  ~SivCall() { OPENSSL_cleanse(zero_mac, sizeof zero_mac); }
};

// The keyed contexts of the last key used, re-keyed whenever another key
// arrives (the key file was changed or another one set); the old contexts are
// then wiped and freed. Thread-safe: keying and copying hold the mutex. Kept
// for the life of the process.
class SivKeys {
 public:
  constexpr SivKeys() noexcept = default;
  SivKeys(const SivKeys&) = delete;
  SivKeys& operator=(const SivKeys&) = delete;

  // Fills `call` with copies keyed with `key`; false when memory or OpenSSL fails.
  bool Copy(const Key& key, SivCall& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mac_ == nullptr || CRYPTO_memcmp(key_, key.bytes, sizeof key_) != 0) {
      if (!Rekey(key)) return false;
    }
    call.mac.reset(EVP_MAC_CTX_dup(mac_));
    call.ctr.reset(EVP_CIPHER_CTX_new());
    if (!call.mac || !call.ctr || EVP_CIPHER_CTX_copy(call.ctr.get(), ctr_) != 1) {
      return false;
    }
    std::memcpy(call.zero_mac, zero_mac_, sizeof zero_mac_);
    return true;
  }

 private:
  // Keys new contexts first, so that a failure leaves the old ones in place.
  bool Rekey(const Key& key) {
    if (cmac_ == nullptr) cmac_ = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    if (ctr_cipher_ == nullptr) ctr_cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    if (cmac_ == nullptr || ctr_cipher_ == nullptr) return false;
    constexpr std::size_t kHalf = kKeySize / 2;
    char cbc[] = "AES-256-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cbc, 0),
                                 OSSL_PARAM_construct_end()};
    MacCtx mac(EVP_MAC_CTX_new(cmac_));
    CipherCtx ctr(EVP_CIPHER_CTX_new());
    if (!mac || !ctr || EVP_MAC_init(mac.get(), key.bytes, kHalf, params) != 1 ||
        EVP_EncryptInit_ex2(ctr.get(), ctr_cipher_, key.bytes + kHalf, nullptr, nullptr) != 1) {
      return false;
    }
    Block zero_mac;
    const Block zero = {};
    MacCtx first(EVP_MAC_CTX_dup(mac.get()));
    std::size_t written = 0;
    if (!first || EVP_MAC_update(first.get(), zero, sizeof zero) != 1 ||
        EVP_MAC_final(first.get(), zero_mac, &written, sizeof zero_mac) != 1 ||
        written != sizeof zero_mac) {
      return false;
    }
    EVP_MAC_CTX_free(mac_);  // which wipes the old key's state
    EVP_CIPHER_CTX_free(ctr_);
    mac_ = mac.release();
    ctr_ = ctr.release();
    std::memcpy(zero_mac_, zero_mac, sizeof zero_mac_);
    OPENSSL_cleanse(zero_mac, sizeof zero_mac);
    std::memcpy(key_, key.bytes, sizeof key_);
    return true;
  }

  std::mutex mutex_;
  EVP_MAC* cmac_ = nullptr;  // fetched once
  EVP_CIPHER* ctr_cipher_ = nullptr;
  // Never freed at exit: OpenSSL may have been cleaned up by then.
  EVP_MAC_CTX* mac_ = nullptr;
  EVP_CIPHER_CTX* ctr_ = nullptr;
  Block zero_mac_ = {};
  unsigned char key_[kKeySize] = {};
};

SivKeys siv_keys;

// S2V of one string given in pieces, in order (Add), into `v` (Finish): all
// but the string's last block go through the CMAC as they come, the last
// kBlockSize bytes are held back for the final step.
class S2vPieces {
 public:
  explicit S2vPieces(SivCall& call) : call_(call) {}
  ~S2vPieces() { OPENSSL_cleanse(held_, sizeof held_); }
  S2vPieces(const S2vPieces&) = delete;
  S2vPieces& operator=(const S2vPieces&) = delete;

  bool Add(const unsigned char* data, std::size_t length) {
    if (held_size_ + length <= kBlockSize) {
      std::memcpy(held_ + held_size_, data, length);
      held_size_ += length;
      return true;
    }
    // What goes through now: the held bytes and the new ones, but for the
    // last kBlockSize bytes of the two.
    const std::size_t through = held_size_ + length - kBlockSize;
    const std::size_t from_held = std::min(through, held_size_);
    if (from_held > 0 && EVP_MAC_update(call_.mac.get(), held_, from_held) != 1) return false;
    const std::size_t from_data = through - from_held;
    if (from_data > 0 && EVP_MAC_update(call_.mac.get(), data, from_data) != 1) return false;
    std::memmove(held_, held_ + from_held, held_size_ - from_held);
    held_size_ -= from_held;
    std::memcpy(held_ + held_size_, data + from_data, length - from_data);
    held_size_ += length - from_data;
    return true;
  }

  bool Finish(Block v) {
    Block last;
    if (held_size_ == kBlockSize) {
      for (std::size_t i = 0; i < kBlockSize; ++i) last[i] = held_[i] ^ call_.zero_mac[i];
    } else {
      Double(call_.zero_mac, last);
      for (std::size_t i = 0; i < held_size_; ++i) last[i] ^= held_[i];
      last[held_size_] ^= 0x80;
    }
    std::size_t written = 0;
    const bool good = EVP_MAC_update(call_.mac.get(), last, sizeof last) == 1 &&
                      EVP_MAC_final(call_.mac.get(), v, &written, kBlockSize) == 1 &&
                      written == kBlockSize;
    OPENSSL_cleanse(last, sizeof last);
    return good;
  }

 private:
  SivCall& call_;
  unsigned char held_[kBlockSize] = {};
  std::size_t held_size_ = 0;
};

// S2V of the one string `length` bytes at `data` into `v`.
bool S2v(SivCall& call, const unsigned char* data, std::size_t length, Block v) {
  S2vPieces s2v(call);
  return s2v.Add(data, length) && s2v.Finish(v);
}

// Starts AES-CTR from the counter block `v` with its bits 63 and 31 cleared.
bool StartCtr(SivCall& call, const Block v) {
  Block counter;
  std::memcpy(counter, v, sizeof counter);
  counter[8] &= 0x7f;
  counter[12] &= 0x7f;
  return EVP_EncryptInit_ex2(call.ctr.get(), nullptr, nullptr, counter, nullptr) == 1;
}

// The next `length` bytes of the AES-CTR stream StartCtr began, in place.
bool CtrUpdate(SivCall& call, unsigned char* data, std::size_t length) {
  int written = 0;
  return EVP_EncryptUpdate(call.ctr.get(), data, &written, data, static_cast<int>(length)) == 1 &&
         static_cast<std::size_t>(written) == length;
}

// AES-CTR over the `length` bytes at `data`, in place, from the counter block
// `v` with its bits 63 and 31 cleared.
bool Ctr(SivCall& call, const Block v, unsigned char* data, std::size_t length) {
  return StartCtr(call, v) && CtrUpdate(call, data, length);
}

// Encrypts `length` bytes at `data` in place with AES-256-SIV and writes the
// tag to `tag`. Returns false with the error details set.
bool SealSiv(const Key& key, unsigned char* data, std::size_t length, unsigned char* tag) {
  OpenSslErrorScope error_scope;
  if (length > static_cast<std::size_t>(INT_MAX)) {
    ZORVCORE_FAIL(TOLRA_ERR_BAD_INPUT);
    return false;
  }
  SivCall call;
  if (!siv_keys.Copy(key, call)) {
    ZORVCORE_FAIL(TOLRA_ERR_CIPHER);
    return false;
  }
  Block v;
  if (!S2v(call, data, length, v) || !Ctr(call, v, data, length)) {
    ZORVCORE_FAIL(TOLRA_ERR_CIPHER);
    return false;
  }
  std::memcpy(tag, v, sizeof v);
  return true;
}

// An encrypted text is decoded a piece at a time into memory of this many
// bytes (a multiple of three), which stays in the processor's cache while the
// piece is deciphered.
constexpr std::size_t kPieceBytes = 3 * 4096;

// Decodes the Base64 `text` of `length` characters (a multiple of four, not
// 0) into `piece` a part at a time and hands each part to `use(bytes, size)`,
// in order. False when the text is not strict Base64 or `use` returns false.
template <typename Use>
bool DecodePieces(const char* text, std::size_t length, unsigned char* piece, Use&& use) {
  const std::size_t groups = length / 4;
  for (std::size_t group = 0; group + 1 < groups;) {
    const std::size_t count = std::min(kPieceBytes / 3, groups - 1 - group);
    if (!Base64DecodeGroups(text + 4 * group, count, piece) || !use(piece, 3 * count)) {
      return false;
    }
    group += count;
  }
  const std::size_t last = Base64DecodeLastGroup(text + length - 4, piece);
  return last != 0 && use(piece, last);
}

// The decoded bytes of an encrypted text as they come, a piece at a time:
// the tag, then the ciphertext of the version byte and the text, deciphered
// in the piece, the tag's CTR stream started once the tag is whole.
class Decipher {
 public:
  explicit Decipher(SivCall& call) : call_(call) {}
  ~Decipher() { OPENSSL_cleanse(tag_, sizeof tag_); }
  Decipher(const Decipher&) = delete;
  Decipher& operator=(const Decipher&) = delete;

  // Deciphers what of the `size` bytes at `bytes` is ciphertext, in place;
  // `*text` and `*text_size` are then where the deciphered bytes are.
  bool Next(unsigned char* bytes, std::size_t size, unsigned char** text, std::size_t* text_size) {
    std::size_t tag_bytes = 0;
    if (seen_ < kTagSize) {
      tag_bytes = std::min(size, kTagSize - seen_);
      std::memcpy(tag_ + seen_, bytes, tag_bytes);
      seen_ += tag_bytes;
      if (seen_ == kTagSize && !StartCtr(call_, tag_)) return Failed();
    }
    *text = bytes + tag_bytes;
    *text_size = size - tag_bytes;
    if (*text_size > 0 && !CtrUpdate(call_, *text, *text_size)) return Failed();
    seen_ += *text_size;
    return true;
  }

  const unsigned char* tag() const { return tag_; }
  // Whether the cipher, not the text, failed.
  bool cipher_failed() const { return cipher_failed_; }
  // Starts again at the text's first byte.
  void Restart() { seen_ = 0; }

 private:
  bool Failed() {
    cipher_failed_ = true;
    return false;
  }

  SivCall& call_;
  Block tag_ = {};
  std::size_t seen_ = 0;
  bool cipher_failed_ = false;
};

// Base64-encodes the `length` bytes that end where their text will end, at
// `out + Base64Length(length) - length`, into `out`. A piece is encoded only
// when its text ends before the piece begins, so the result does not depend on
// the order in which the encoder reads and writes. The text catches up with
// the input as it goes (each piece takes at least a quarter of what is left),
// and the last few bytes are copied aside.
void EncodeAtEndInPlace(std::size_t length, char* out) {
  constexpr std::size_t kTailSize = 96;
  const std::size_t start = Base64Length(length) - length;
  const auto* in = reinterpret_cast<const unsigned char*>(out) + start;
  std::size_t done = 0;  // a multiple of three until the tail
  while (length - done > kTailSize) {
    const std::size_t gap = start - done / 3;  // from the text's end to the next unread byte
    const std::size_t piece = gap * 3 / 4 / 3 * 3;
    Base64Encode(in + done, piece, out + done / 3 * 4);
    done += piece;
  }
  unsigned char tail[kTailSize];
  std::memcpy(tail, in + done, length - done);
  Base64Encode(tail, length - done, out + done / 3 * 4);
}

}  // namespace
}  // namespace zorvcore

using namespace zorvcore;

extern "C" {

size_t TOLRACryptSzEncryptBound(size_t textLength) {
  return Base64Length(kOverhead + textLength) + 1;
}

int64_t TOLRACryptSzEncrypt(const char* text, char* buffer, size_t bufferSize) {
  if (text == nullptr || buffer == nullptr) {
    ZORVCORE_FAIL(TOLRA_ERR_BAD_INPUT);
    return 0;
  }
  const std::size_t length = std::strlen(text);
  const std::size_t needed = TOLRACryptSzEncryptBound(length);
  if (bufferSize < needed) {
    ZORVCORE_FAIL(TOLRA_ERR_BUFFER_TOO_SMALL);
    return 0;
  }
  Key key;
  if (!LoadKey(key)) return 0;
  // The IV, the version byte and the text are laid out at the end of the
  // space their Base64 text takes in `buffer`, encrypted there and encoded
  // forwards, so that the text is never copied to memory of its own.
  const std::size_t data_length = kOverhead + length;
  auto* data = reinterpret_cast<unsigned char*>(buffer) + (needed - 1 - data_length);
  data[kTagSize] = kFormatVersion;
  std::memcpy(data + kOverhead, text, length);  // NOLINT(bugprone-not-null-terminated-result)
  if (!SealSiv(key, data + kTagSize, length + 1, data)) {
    OPENSSL_cleanse(data, data_length);
    return 0;
  }
  EncodeAtEndInPlace(data_length, buffer);
  buffer[needed - 1] = '\0';
  ClearError();
  return static_cast<int64_t>(needed);
}

// Decryption takes two passes over the text, a piece at a time, so that no
// copy of the whole text is ever made and the caller's buffer is written
// only with a text found genuine: the first deciphers each piece and feeds
// it to S2V, to check the tag; the second deciphers the pieces again into the
// buffer.
int64_t TOLRACryptSzDecrypt(const char* text, char* buffer, size_t bufferSize) {
  if (text == nullptr || buffer == nullptr) {
    ZORVCORE_FAIL(TOLRA_ERR_BAD_INPUT);
    return 0;
  }
  const std::size_t text_length = std::strlen(text);
  if (text_length == 0 || text_length % 4 != 0) {
    ZORVCORE_FAIL(TOLRA_ERR_BAD_INPUT);
    return 0;
  }
  std::size_t padding = 0;
  if (text[text_length - 1] == '=') padding = text[text_length - 2] == '=' ? 2 : 1;
  const std::size_t decoded_length = text_length / 4 * 3 - padding;
  unsigned char piece[kPieceBytes];
  const auto ignore = [](const unsigned char*, std::size_t) { return true; };
  if (decoded_length < kOverhead) {
    ZORVCORE_FAIL(TOLRA_ERR_BAD_INPUT);
    return 0;
  }
  const std::size_t length = decoded_length - kOverhead;
  if (bufferSize < length + 1) {
    // A text that is no Base64 is refused as such, whatever the buffer.
    const bool base64 = DecodePieces(text, text_length, piece, ignore);
    OPENSSL_cleanse(piece, sizeof piece);
    ZORVCORE_FAIL(base64 ? TOLRA_ERR_BUFFER_TOO_SMALL : TOLRA_ERR_BAD_INPUT);
    return 0;
  }
  Key key;
  if (!LoadKey(key)) return 0;
  OpenSslErrorScope error_scope;
  SivCall call;
  if (!siv_keys.Copy(key, call)) {
    ZORVCORE_FAIL(TOLRA_ERR_CIPHER);
    return 0;
  }
  Decipher decipher(call);
  unsigned char version = 0;
  bool first = true;
  Block v;
  bool checked = false;
  {
    S2vPieces s2v(call);
    checked = DecodePieces(text, text_length, piece,
                           [&](unsigned char* bytes, std::size_t size) {
                             unsigned char* plain = nullptr;
                             std::size_t plain_size = 0;
                             if (!decipher.Next(bytes, size, &plain, &plain_size)) return false;
                             if (first && plain_size > 0) {
                               version = plain[0];
                               first = false;
                             }
                             return s2v.Add(plain, plain_size);
                           }) &&
              s2v.Finish(v);
  }
  OPENSSL_cleanse(piece, sizeof piece);
  if (!checked) {
    ZORVCORE_FAIL(decipher.cipher_failed() ? TOLRA_ERR_CIPHER : TOLRA_ERR_BAD_INPUT);
    return 0;
  }
  if (CRYPTO_memcmp(v, decipher.tag(), sizeof v) != 0) {
    ZORVCORE_FAIL(TOLRA_ERR_AUTHENTICATION);
    return 0;
  }
  if (version != kFormatVersion) {
    ZORVCORE_FAIL(TOLRA_ERR_BAD_INPUT);
    return 0;
  }
  // The genuine text: deciphered again, into the buffer after the version byte.
  decipher.Restart();
  std::size_t at = 0;  // of the version byte and the text
  const bool written = DecodePieces(text, text_length, piece,
                                    [&](unsigned char* bytes, std::size_t size) {
                                      unsigned char* plain = nullptr;
                                      std::size_t plain_size = 0;
                                      if (!decipher.Next(bytes, size, &plain, &plain_size)) {
                                        return false;
                                      }
                                      // Byte `at` of them goes to buffer[at - 1].
                                      const std::size_t skip = at == 0 ? 1 : 0;
                                      if (plain_size > skip) {
                                        std::memcpy(buffer + (at + skip - 1), plain + skip,
                                                    plain_size - skip);
                                      }
                                      if (plain_size > 0) at += plain_size;
                                      return true;
                                    });
  OPENSSL_cleanse(piece, sizeof piece);
  if (!written) {
    OPENSSL_cleanse(buffer, length);
    ZORVCORE_FAIL(TOLRA_ERR_CIPHER);
    return 0;
  }
  buffer[length] = '\0';
  ClearError();
  return static_cast<int64_t>(length + 1);
}

}  // extern "C"

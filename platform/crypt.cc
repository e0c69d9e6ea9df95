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

// S2V of the one string `length` bytes at `data` into `v`.
bool S2v(SivCall& call, const unsigned char* data, std::size_t length, Block v) {
  Block last;
  if (length >= kBlockSize) {
    if (EVP_MAC_update(call.mac.get(), data, length - kBlockSize) != 1) return false;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      last[i] = data[length - kBlockSize + i] ^ call.zero_mac[i];
    }
  } else {
    Double(call.zero_mac, last);
    for (std::size_t i = 0; i < length; ++i) last[i] ^= data[i];
    last[length] ^= 0x80;
  }
  std::size_t written = 0;
  const bool good = EVP_MAC_update(call.mac.get(), last, sizeof last) == 1 &&
                    EVP_MAC_final(call.mac.get(), v, &written, kBlockSize) == 1 &&
                    written == kBlockSize;
  OPENSSL_cleanse(last, sizeof last);
  return good;
}

// AES-CTR over the `length` bytes at `data`, in place, from the counter block
// `v` with its bits 63 and 31 cleared.
bool Ctr(SivCall& call, const Block v, unsigned char* data, std::size_t length) {
  Block counter;
  std::memcpy(counter, v, sizeof counter);
  counter[8] &= 0x7f;
  counter[12] &= 0x7f;
  int written = 0;
  return EVP_EncryptInit_ex2(call.ctr.get(), nullptr, nullptr, counter, nullptr) == 1 &&
         EVP_EncryptUpdate(call.ctr.get(), data, &written, data, static_cast<int>(length)) == 1 &&
         static_cast<std::size_t>(written) == length;
}

// Runs AES-256-SIV over `length` bytes at `data`, in place. Encrypting writes
// the tag to `tag`; decrypting checks it (and wipes the text when it does not
// match). Returns false with the error details set.
bool RunSiv(bool encrypt, const Key& key, unsigned char* data, std::size_t length,
            unsigned char* tag) {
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
  if (encrypt) {
    if (!S2v(call, data, length, v) || !Ctr(call, v, data, length)) {
      ZORVCORE_FAIL(TOLRA_ERR_CIPHER);
      return false;
    }
    std::memcpy(tag, v, sizeof v);
    return true;
  }
  if (!Ctr(call, tag, data, length) || !S2v(call, data, length, v)) {
    OPENSSL_cleanse(data, length);
    ZORVCORE_FAIL(TOLRA_ERR_CIPHER);
    return false;
  }
  if (CRYPTO_memcmp(v, tag, sizeof v) != 0) {
    OPENSSL_cleanse(data, length);
    ZORVCORE_FAIL(TOLRA_ERR_AUTHENTICATION);
    return false;
  }
  return true;
}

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
  if (!RunSiv(true, key, data + kTagSize, length + 1, data)) {
    OPENSSL_cleanse(data, data_length);
    return 0;
  }
  EncodeAtEndInPlace(data_length, buffer);
  buffer[needed - 1] = '\0';
  ClearError();
  return static_cast<int64_t>(needed);
}

int64_t TOLRACryptSzDecrypt(const char* text, char* buffer, size_t bufferSize) {
  if (text == nullptr || buffer == nullptr) {
    ZORVCORE_FAIL(TOLRA_ERR_BAD_INPUT);
    return 0;
  }
  std::string decoded;
  try {
    if (!Base64Decode(text, std::strlen(text), decoded) || decoded.size() < kOverhead) {
      ZORVCORE_FAIL(TOLRA_ERR_BAD_INPUT);
      return 0;
    }
  } catch (const std::bad_alloc&) {
    ZORVCORE_FAIL(TOLRA_ERR_NO_MEMORY);
    return 0;
  }
  const std::size_t length = decoded.size() - kOverhead;
  if (bufferSize < length + 1) {
    ZORVCORE_FAIL(TOLRA_ERR_BUFFER_TOO_SMALL);
    return 0;
  }
  Key key;
  if (!LoadKey(key)) return 0;
  auto* data = reinterpret_cast<unsigned char*>(&decoded[0]);
  const bool authentic = RunSiv(false, key, data + kTagSize, length + 1, data);
  const bool known_version = authentic && data[kTagSize] == kFormatVersion;
  if (known_version) std::memcpy(buffer, data + kOverhead, length);
  OPENSSL_cleanse(data, decoded.size());
  if (!authentic) return 0;
  if (!known_version) {
    ZORVCORE_FAIL(TOLRA_ERR_BAD_INPUT);
    return 0;
  }
  buffer[length] = '\0';
  ClearError();
  return static_cast<int64_t>(length + 1);
}

}  // extern "C"

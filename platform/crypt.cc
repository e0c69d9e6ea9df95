// Deterministic authenticated encryption of texts: AES-256-SIV (RFC 5297).
//
// Encrypted text = Base64(IV[16] || ciphertext of (version byte || text)).
// No nonce is used, so equal texts give equal encrypted texts; the version
// byte keeps the plaintext non-empty (OpenSSL's SIV refuses an empty input)
// and leaves room for a later format.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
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
struct CipherFree {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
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

// Runs AES-256-SIV over `length` bytes at `data`, in place. Encrypting writes
// the tag to `tag`; decrypting checks it. Returns false with the error details set.
bool RunSiv(bool encrypt, const Key& key, unsigned char* data, std::size_t length,
            unsigned char* tag) {
  OpenSslErrorScope error_scope;
  if (length > static_cast<std::size_t>(INT_MAX)) {
    ZORVCORE_FAIL(TOLRA_ERR_BAD_INPUT);
    return false;
  }
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-SIV", nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) {
    ZORVCORE_FAIL(TOLRA_ERR_CIPHER);
    return false;
  }
  int written = 0;
  const int len = static_cast<int>(length);
  if (encrypt) {
    if (EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.bytes, nullptr, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), data, &written, data, len) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), data + written, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) !=
            1) {
      ZORVCORE_FAIL(TOLRA_ERR_CIPHER);
      return false;
    }
    return true;
  }
  if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.bytes, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    ZORVCORE_FAIL(TOLRA_ERR_CIPHER);
    return false;
  }
  if (EVP_DecryptUpdate(ctx.get(), data, &written, data, len) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), data + written, &written) != 1) {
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

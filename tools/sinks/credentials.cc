// SPDX-License-Identifier: Apache-2.0
#include "sinks/credentials.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "common/exit_status.h"
#include "sinks/sink.h"

namespace zorvcache {

namespace {

// More than any certificate chain or key needs; the system's CA bundle is
// about 200 KiB.
constexpr std::size_t kMaxCertificateBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxKeyBytes = 64 * 1024;
constexpr std::size_t kMaxCaBytes = std::size_t{16} << 20;
// How long a certificate and a key that do not match may stay so before the
// pair is refused and named: a secret manager renaming the two files one
// after the other makes such a pair for a moment.
constexpr std::chrono::seconds kPairSettleTime{2};

struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * infos) const noexcept {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
};

void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

// A secret that wipes itself when it goes.
class WipedText {
 public:
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  ~WipedText() { Wipe(text_); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  std::string& get() { return text_; }

 private:
  std::string text_;
};

std::string ReadLimited(const std::string& path, const std::string& what, bool secret,
                        std::size_t limit) {
  bool longer = false;
  std::string content = ReadCheckedFile(path, what, secret, limit, &longer);
  if (longer) {
    Wipe(content);
    throw ToolError(kExitConfig, what + " is longer than " + std::to_string(limit) + " bytes");
  }
  return content;
}

std::unique_ptr<BIO, BioFree> MemoryBio(const std::string& text) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw ToolError(kExitConfig, "out of memory");
  return bio;
}

// A key protected by a passphrase is refused rather than asked for on a
// terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The certificate and key files as one pair, read and checked: a PEM
// certificate (a chain may follow it) and the unencrypted PEM key of that
// certificate.
Credentials ReadPair(const std::string& cert_path, const std::string& key_path, bool* mismatch) {
  *mismatch = false;
  Credentials pair;
  pair.client_cert = ReadLimited(cert_path, "client certificate file " + cert_path,
                                 /*secret=*/false, kMaxCertificateBytes);
  WipedText key(
      ReadLimited(key_path, "client key file " + key_path, /*secret=*/true, kMaxKeyBytes));
  const auto cert_bio = MemoryBio(pair.client_cert);
  const std::unique_ptr<X509, X509Free> certificate(
      PEM_read_bio_X509(cert_bio.get(), nullptr, NoPassphrase, nullptr));
  const auto key_bio = MemoryBio(key.get());
  const std::unique_ptr<EVP_PKEY, PkeyFree> private_key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  if (!certificate) {
    throw ToolError(kExitConfig,
                    "client certificate file " + cert_path + " holds no PEM certificate");
  }
  if (!private_key) {
    throw ToolError(kExitConfig, "client key file " + key_path +
                                     " holds no PEM private key without a passphrase");
  }
  if (X509_check_private_key(certificate.get(), private_key.get()) != 1) {
    ERR_clear_error();
    *mismatch = true;
    throw ToolError(kExitConfig, "client key file " + key_path +
                                     " is not the key of the certificate in " + cert_path);
  }
  pair.client_key = key.get();
  return pair;
}

std::string ReadCa(const std::string& path) {
  const std::string what = "CA file " + path;
  std::string ca = ReadLimited(path, what, /*secret=*/false, kMaxCaBytes);
  const auto bio = MemoryBio(ca);
  const std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  int certificates = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    if (sk_X509_INFO_value(infos.get(), i)->x509 != nullptr) ++certificates;
  }
  if (certificates == 0) throw ToolError(kExitConfig, what + " holds no PEM certificate");
  return ca;
}

}  // namespace

bool CredentialWatch::Identity::operator==(const Identity& other) const {
  return present == other.present && device == other.device && inode == other.inode &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         size == other.size;
}

CredentialWatch::Identity CredentialWatch::IdentityOf(const std::string& path) {
  Identity identity;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return identity;
  identity.present = true;
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  identity.modified = status.st_mtim;
  identity.size = status.st_size;
  return identity;
}

CredentialWatch::CredentialWatch(CredentialFiles files, Log log) : log_(std::move(log)) {
  token_.path = std::move(files.token_file);
  cert_.path = std::move(files.client_cert_file);
  key_.path = std::move(files.client_key_file);
  ca_.path = std::move(files.ca_file);
  if (!token_.path.empty()) {
    token_.read = IdentityOf(token_.path);
    current_.token = ReadTokenFile(token_.path);
  }
  if (!cert_.path.empty()) {
    cert_.read = IdentityOf(cert_.path);
    key_.read = IdentityOf(key_.path);
    bool mismatch = false;
    Credentials pair = ReadPair(cert_.path, key_.path, &mismatch);
    current_.client_cert = std::move(pair.client_cert);
    current_.client_key = std::move(pair.client_key);
  }
  if (!ca_.path.empty()) {
    ca_.read = IdentityOf(ca_.path);
    current_.ca = ReadCa(ca_.path);
  }
}

CredentialWatch::~CredentialWatch() {
  Wipe(current_.token);
  Wipe(current_.client_key);
}

bool CredentialWatch::Refresh(bool all) {
  const bool token = RefreshToken(all);
  const bool pair = RefreshPair(all);
  const bool ca = RefreshCa(all);
  return token || pair || ca;
}

void CredentialWatch::Refuse(Watched& watched, const Identity& seen, const std::string& cause) {
  if (seen == watched.refused) return;
  watched.refused = seen;
  if (log_) log_(cause);
}

bool CredentialWatch::RefreshToken(bool all) {
  if (token_.path.empty()) return false;
  const Identity seen = IdentityOf(token_.path);
  if (!all && seen == token_.read) return false;
  try {
    std::string token = ReadTokenFile(token_.path);
    token_.read = seen;
    token_.refused = Identity();
    if (token == current_.token) {
      Wipe(token);
      return false;
    }
    Wipe(current_.token);
    current_.token = std::move(token);
    return true;
  } catch (const ToolError& error) {
    Refuse(token_, seen, std::string(error.what()) + "; the token read before stays in use");
    return false;
  }
}

bool CredentialWatch::RefreshPair(bool all) {
  if (cert_.path.empty()) return false;
  const Identity cert_seen = IdentityOf(cert_.path);
  const Identity key_seen = IdentityOf(key_.path);
  const bool pending = mismatch_since_ != Clock::time_point();
  if (!all && !pending && cert_seen == cert_.read && key_seen == key_.read) return false;
  // The pair refused last is named once, until either file changes again.
  if (!all && cert_seen == cert_.refused && key_seen == key_.refused) return false;
  bool mismatch = false;
  try {
    Credentials pair = ReadPair(cert_.path, key_.path, &mismatch);
    mismatch_since_ = Clock::time_point();
    cert_.read = cert_seen;
    key_.read = key_seen;
    cert_.refused = key_.refused = Identity();
    if (pair.client_cert == current_.client_cert && pair.client_key == current_.client_key) {
      Wipe(pair.client_key);
      return false;
    }
    Wipe(current_.client_key);
    current_.client_cert = std::move(pair.client_cert);
    current_.client_key = std::move(pair.client_key);
    return true;
  } catch (const ToolError& error) {
    if (mismatch) {
      const Clock::time_point now = Clock::now();
      if (mismatch_since_ == Clock::time_point()) mismatch_since_ = now;
      if (now - mismatch_since_ < kPairSettleTime) return false;
    }
    mismatch_since_ = Clock::time_point();
    if (cert_seen == cert_.refused && key_seen == key_.refused) return false;  // named already
    key_.refused = key_seen;
    cert_.refused = Identity();  // Refuse compares and sets the certificate's
    Refuse(cert_, cert_seen,
           std::string(error.what()) + "; the client certificate and key read before stay in use");
    return false;
  }
}

bool CredentialWatch::RefreshCa(bool all) {
  if (ca_.path.empty()) return false;
  const Identity seen = IdentityOf(ca_.path);
  if (!all && seen == ca_.read) return false;
  try {
    std::string ca = ReadCa(ca_.path);
    ca_.read = seen;
    ca_.refused = Identity();
    if (ca == current_.ca) return false;
    current_.ca = std::move(ca);
    return true;
  } catch (const ToolError& error) {
    Refuse(ca_, seen, std::string(error.what()) + "; the CA file read before stays in use");
    return false;
  }
}

}  // namespace zorvcache

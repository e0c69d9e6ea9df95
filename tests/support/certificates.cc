// SPDX-License-Identifier: Apache-2.0
#include "support/certificates.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zorvtest {

namespace {

// Builds X.509 certificates with fresh P-256 keys through OpenSSL and writes them out as PEM. One
// shared builder fills in, extends and signs a certificate; thin wrappers choose the extensions
// for a CA, a server or a client. The two CAs are made first, because the leaves borrow a CA's
// certificate and key while they are signed. Checked failures become exceptions, and the smart
// pointers in the returned structs own the OpenSSL objects.
constexpr long kValidSeconds = 24 * 3600;
// Also sets how long ago the expired client's validity ended, while every certificate starts twice
// this far back, so that one's window runs from 7200 to 3600 seconds ago: properly ordered, but
// over.
constexpr long kBackdateSeconds = 3600;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making test certificates: ") + what);
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // The subject lets "hash" derive the key identifier from its public key; the issuer is where
  // "keyid" finds the identifier to copy.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "extension");
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding worked, and before
  // Check can throw.
  X509_EXTENSION_free(extension);
  Check(added == 1, "adding an extension");
}

// A certificate for a fresh key, signed by `issuer` (self-signed when null).
CertifiedKey Make(const char* common_name, long serial, const CertifiedKey* issuer,
                  const std::vector<std::pair<int, const char*>>& extensions,
                  long valid_seconds = kValidSeconds) {
  CertifiedKey made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.certificate.reset(X509_new());
  X509* certificate = made.certificate.get();
  Check(made.key && certificate, "allocation");
  // Versions are encoded from zero: 2 means X.509 v3, which extensions need.
  Check(X509_set_version(certificate, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -2 * kBackdateSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate), valid_seconds);
  Check(X509_set_pubkey(certificate, made.key.get()) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // When self-signed, the issuer is the certificate itself, so its subject name and public key
  // must already be set before the steps below read them.
  X509* issuer_certificate = issuer != nullptr ? issuer->certificate.get() : certificate;
  EVP_PKEY* issuer_key = issuer != nullptr ? issuer->key.get() : made.key.get();
  Check(X509_set_issuer_name(certificate, X509_get_subject_name(issuer_certificate)) == 1,
        "issuer");
  for (const auto& [nid, value] : extensions) {
    AddExtension(certificate, issuer_certificate, nid, value);
  }
  // Signing comes last because the signature covers all the fields and extensions above. X509_sign
  // returns the signature's size, hence the test for more than zero.
  Check(X509_sign(certificate, issuer_key, EVP_sha256()) > 0, "signing");
  return made;
}

CertifiedKey MakeCa(const char* common_name, long serial) {
  return Make(common_name, serial, nullptr,
              {{NID_basic_constraints, "critical,CA:TRUE"},
               {NID_key_usage, "critical,keyCertSign,cRLSign"},
               {NID_subject_key_identifier, "hash"}});
}

CertifiedKey MakeServer(const char* alt_name, long serial, const CertifiedKey& ca) {
  return Make("zorvcache test server", serial, &ca,
              {{NID_basic_constraints, "critical,CA:FALSE"},
               {NID_key_usage, "critical,digitalSignature"},
               {NID_ext_key_usage, "serverAuth"},
               {NID_subject_alt_name, alt_name},
               {NID_authority_key_identifier, "keyid"}});
}

CertifiedKey MakeClient(const char* common_name, long serial, const CertifiedKey& ca,
                        long valid_seconds = kValidSeconds) {
  return Make(common_name, serial, &ca,
              {{NID_basic_constraints, "critical,CA:FALSE"},
               {NID_key_usage, "critical,digitalSignature"},
               {NID_ext_key_usage, "clientAuth"},
               {NID_authority_key_identifier, "keyid"}},
              valid_seconds);
}

std::string WritePem(const std::string& path, X509* certificate) {
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "opening a CA file");
  const bool written = PEM_write_X509(file, certificate) == 1;
  // fclose runs first in the condition, so the file is closed even after a failed write, and an
  // error in flushing buffered data is caught too.
  Check(std::fclose(file) == 0 && written, "writing a CA file");
  return path;
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir) {
  TestCertificates set;
  set.ca = MakeCa("zorvcache test CA", 1);
  set.other_ca = MakeCa("zorvcache other test CA", 2);
  set.server = MakeServer("IP:127.0.0.1", 3, set.ca);
  set.wrong_name_server = MakeServer("DNS:elsewhere.invalid", 4, set.ca);
  set.client = MakeClient("host-1", 5, set.ca);
  set.rotated_client = MakeClient("host-2", 6, set.ca);
  // The negative lifetime puts notAfter an hour before now.
  set.expired_client = MakeClient("host-expired", 7, set.ca, -kBackdateSeconds);
  set.foreign_client = MakeClient("host-foreign", 8, set.other_ca);
  set.ca_file = WritePem(dir + "/ca.pem", set.ca.certificate.get());
  set.other_ca_file = WritePem(dir + "/other-ca.pem", set.other_ca.certificate.get());
  return set;
}

void WriteCertificatePem(const std::string& path, const CertifiedKey& identity) {
  WritePem(path, identity.certificate.get());
}

void WriteKeyPem(const std::string& path, const CertifiedKey& identity) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0, "opening a key file");
  FILE* file = ::fdopen(fd, "w");
  // Until fdopen succeeds the descriptor is still owned here, so it is closed before Check throws;
  // afterwards fclose closes both.
  if (file == nullptr) ::close(fd);
  Check(file != nullptr, "opening a key file");
  const bool written =
      PEM_write_PrivateKey(file, identity.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  Check(std::fclose(file) == 0 && written, "writing a key file");
}

std::string CommonName(X509* certificate) {
  char name[256] = {};
  // A null certificate or a subject without a common name gives an empty string; a name over 255
  // bytes is cut to fit the buffer.
  if (certificate == nullptr || X509_NAME_get_text_by_NID(X509_get_subject_name(certificate),
                                                          NID_commonName, name, sizeof name) < 0) {
    return "";
  }
  return name;
}

}  // namespace zorvtest

// SPDX-License-Identifier: Apache-2.0
// Certificates made by the tests: a CA, a server certificate it signs for
// 127.0.0.1 and one it signs for another name, client certificates (two
// hosts', an expired one, and one the second CA signs), and a second CA.
// Keys are P-256, made afresh for each set.
#ifndef ZORV_TESTS_SUPPORT_CERTIFICATES_H_
#define ZORV_TESTS_SUPPORT_CERTIFICATES_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace zorvtest {

struct X509Free {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

struct CertifiedKey {
  std::unique_ptr<X509, X509Free> certificate;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

struct TestCertificates {
  CertifiedKey ca;
  CertifiedKey other_ca;
  CertifiedKey server;             // subjectAltName IP:127.0.0.1
  CertifiedKey wrong_name_server;  // subjectAltName DNS:elsewhere.invalid
  CertifiedKey client;             // CN=host-1, signed by `ca`
  CertifiedKey rotated_client;     // CN=host-2, signed by `ca`
  CertifiedKey expired_client;     // CN=host-expired, signed by `ca`, expired an hour ago
  CertifiedKey foreign_client;     // CN=host-foreign, signed by `other_ca`
  std::string ca_file;             // `ca` in PEM
  std::string other_ca_file;       // `other_ca` in PEM
};

// Makes the set and writes the two CA files into `dir`. Throws on failure.
TestCertificates MakeTestCertificates(const std::string& dir);

// Writes the certificate, or the key (mode 0600), of `identity` in PEM to
// `path`, replacing what is there in place. Throws on failure.
void WriteCertificatePem(const std::string& path, const CertifiedKey& identity);
void WriteKeyPem(const std::string& path, const CertifiedKey& identity);

// The common name of a certificate's subject.
std::string CommonName(X509* certificate);

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_CERTIFICATES_H_

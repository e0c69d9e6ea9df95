// SPDX-License-Identifier: Apache-2.0
// Certificates made by the tests: a CA, a server certificate it signs for
// 127.0.0.1 and one it signs for another name, and a second CA that signs
// nothing. Keys are P-256, made afresh for each set.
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
  std::string ca_file;             // `ca` in PEM
  std::string other_ca_file;       // `other_ca` in PEM
};

// Makes the set and writes the two CA files into `dir`. Throws on failure.
TestCertificates MakeTestCertificates(const std::string& dir);

}  // namespace zorvtest

#endif  // ZORV_TESTS_SUPPORT_CERTIFICATES_H_

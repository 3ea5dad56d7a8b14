// Throwaway certificate authorities and server certificates for TLS tests,
// made with OpenSSL in memory and written as PEM files.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quelto::testing {

struct ServerCertificateOptions {
  // Subject common name; tests tell two certificates apart by it.
  std::string common_name = "localhost";
  // Subject alternative names, which clients check the host name against.
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1", "::1"};
  // Validity relative to now, in seconds (an expired certificate: both < 0).
  long not_before = -3600;
  long not_after = 24 * 3600;
  // Signed by an intermediate authority that the certificate file carries
  // after the server certificate (the root alone is in the CA file).
  bool with_intermediate = false;
};

// A PEM private key and certificate (chain) in memory.
struct PemPair {
  std::string certificate;  // the certificate, then its chain
  std::string key;
};

class TestAuthority {
 public:
  // A new self-signed root authority named `name`.
  explicit TestAuthority(const std::string& name = "Quelto Test CA");
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The root certificate in PEM: what a client's CA file holds.
  std::string CertificatePem() const;
  // A fresh key and a server certificate for it signed by this authority.
  PemPair IssueServer(const ServerCertificateOptions& options = {}) const;

 private:
  struct Impl;
  Impl* impl_;
};

// The files of a server certificate in `dir`: PREFIX-ca.pem (the root),
// PREFIX-cert.pem (certificate and chain) and PREFIX-key.pem.
struct TlsFiles {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
TlsFiles WriteTlsFiles(const TempDir& dir, const std::string& prefix,
                       const TestAuthority& authority, const PemPair& pair);

}  // namespace quelto::testing

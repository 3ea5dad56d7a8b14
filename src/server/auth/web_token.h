// ID-token sign-in: verifies a JSON Web Token against the issuer's published
// signing certificates.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "model/result.h"
#include "server/auth/authenticated_user.h"

namespace quelto::server {

struct WebTokenSettings {
  std::string cert_url;       // certificate document (JSON object: kid -> PEM)
  std::string project_id;     // empty: every ID token fails "Authentication failed"
  std::string issuer_prefix = "https://securetoken.google.com/";
};

using CertificateSet = std::map<std::string, std::string>;  // kid -> PEM

// Fetches the certificate document, keeping it for the max-age of the
// answer's Cache-Control. Concurrent callers share one fetch. Thread-safe.
class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  virtual Result<std::shared_ptr<const CertificateSet>> Certificates() = 0;
};

std::unique_ptr<CertificateSource> NewCachedCertificateSource(std::string cert_url);

// Verifies the Authorization header value `token` and returns the caller.
Result<AuthenticatedUser> VerifyWebToken(CertificateSource& certificates,
                                         const WebTokenSettings& settings,
                                         std::string_view token);

}  // namespace quelto::server

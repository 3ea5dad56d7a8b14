// ID-token sign-in: verifies a JSON Web Token against the issuer's published
// signing certificates.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "model/result.h"
#include "server/auth/authenticated_user.h"

namespace quelto::server {

struct WebTokenSettings {
  std::string cert_url;    // certificate document (JSON object: kid -> PEM)
  std::string project_id;  // empty: every ID token fails "Authentication failed"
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
// Every failure is a value whose text may be shown to the caller; the
// returned caller always has a non-empty UserId.
Result<AuthenticatedUser> VerifyWebToken(CertificateSource& certificates,
                                         const WebTokenSettings& settings, std::string_view token);

// A token whose form, signing method, key, time claims and signature passed.
struct ParsedToken {
  nlohmann::json header;  // a JSON object
  nlohmann::json claims;  // a JSON object
};

// The "kid" of `token` when its form and signing method are ones parseToken
// accepts, else parseToken's failure for them ("Unable to find public key"
// when the kid is not a non-empty text). Needs no certificate: it runs before
// any certificate fetch, so malformed tokens never cause one.
Result<std::string> tokenKeyId(std::string_view token);

// Reads `token` (compact form, RS256/RS384/RS512 only) and verifies it with
// the certificate named by its "kid" in `keys`. `now` is in seconds since
// 1970; "exp", "iat" and "nbf" are tested without leeway when present as
// non-zero numbers. Does not look at audience, issuer or subject.
Result<ParsedToken> parseToken(std::string_view token, const CertificateSet& keys,
                               std::int64_t now);

}  // namespace quelto::server

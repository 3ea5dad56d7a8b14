// Fetching and reading the ID-token issuer's certificate document.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.h"
#include "server/auth/web_token.h"

namespace quelto::server {

// Time limits of one certificate fetch, redirects included.
inline constexpr std::chrono::seconds kCertificateConnectTimeout{5};
inline constexpr std::chrono::seconds kCertificateTotalTimeout{10};
inline constexpr int kCertificateMaxRedirects = 5;

struct CertificateDocument {
  CertificateSet certificates;
  // From the answer's Cache-Control; absent when the answer may not be kept.
  std::optional<std::chrono::seconds> max_age;
};

// GETs `cert_url` (https, or http to a loopback host only; redirects are
// held to the same rule) and reads the body with parseCertificateDocument.
// The status code is not looked at. Fails with the fetch failure's text.
Result<CertificateDocument> googlePublicKeys(const std::string& cert_url);

// A JSON object of texts, each with backslash-n turned into a line feed and
// then every double quote removed. Fails with the JSON reader's message.
Result<CertificateSet> parseCertificateDocument(std::string_view body);

// The max-age of Cache-Control header values (comma-joined when several);
// absent without a positive max-age. Values past 2^31 count as 2^31.
std::optional<std::chrono::seconds> cacheMaxAge(std::string_view cache_control);

// Whether `url` may be fetched: https anywhere, http only to 127.0.0.0/8,
// ::1 or localhost. Fails with a text naming the refused address.
Status checkCertificateUrl(const std::string& url);

}  // namespace quelto::server

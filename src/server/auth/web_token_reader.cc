// The JSON Web Token reader behind parseToken, on OpenSSL.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/base64.h"
#include "model/json_text.h"
#include "server/auth/web_token.h"

namespace quelto::server {
namespace {

using Json = nlohmann::json;

// Views into the caller's token text; they own nothing and are valid only while that text lives.
struct Segments {
  std::string_view header, claims, signature;
};

// Splits at every dot and demands exactly three parts, empty ones allowed: "a..c" gives "a", ""
// and "c"; "a.b" and "a.b.c.d" are refused.
std::optional<Segments> splitToken(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  return Segments{parts[0], parts[1], parts[2]};
}

// Case-insensitive; the unsigned char cast keeps tolower defined for bytes above 127.
bool startsWithBearer(std::string_view token) {
  constexpr std::string_view kBearer = "bearer ";
  if (token.size() < kBearer.size()) return false;
  for (size_t i = 0; i < kBearer.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(token[i])) != kBearer[i]) return false;
  }
  return true;
}

Result<Json> parseObject(std::string_view bytes, std::string_view what) {
  Result<Json> parsed = json::ParseDocument(bytes);
  if (!parsed.ok()) return parsed.error();
  // The error names the segment, "header" or "claims", that is not an object.
  if (!parsed->is_object()) return Error("token " + std::string(what) + " is not a JSON object");
  return std::move(parsed.value());
}

// The digest of each known signing method; nullptr for the methods this
// service does not accept.
struct SigningMethod {
  std::string_view name;
  const EVP_MD* (*digest)();
};
// Refused methods are listed so that a known name fails as "Unexpected: <alg>" rather than
// "unavailable"; the array size must match the entry count.
constexpr std::array<SigningMethod, 13> kSigningMethods = {{
    {"RS256", &EVP_sha256},
    {"RS384", &EVP_sha384},
    {"RS512", &EVP_sha512},
    {"HS256", nullptr},
    {"HS384", nullptr},
    {"HS512", nullptr},
    {"ES256", nullptr},
    {"ES384", nullptr},
    {"ES512", nullptr},
    {"PS256", nullptr},
    {"PS384", nullptr},
    {"PS512", nullptr},
    {"none", nullptr},
}};

const SigningMethod* findSigningMethod(std::string_view name) {
  // Exact, case-sensitive name match.
  for (const SigningMethod& method : kSigningMethods) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

// The reason of the newest OpenSSL error of this thread, then a clean queue.
std::string takeOpenSslReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  // Clearing here keeps this error from being reported again by a later call.
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

using PublicKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The RSA key of the first PEM block of `pem`, which must hold an X.509
// certificate.
Result<PublicKey> certificateKey(const std::string& pem) {
  // Stale errors are cleared first so any reason reported below belongs to this certificate.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!in) return Error("x509: " + takeOpenSslReason("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // Reads the first PEM block whatever its label; the DER check below is what requires a
  // certificate.
  if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    return Error("x509: certificate is not PEM encoded");
  }
  const unsigned char* cursor = data;
  // d2i_X509 copies what it needs, so the PEM buffers can be freed at once.
  X509* parsed = d2i_X509(nullptr, &cursor, length);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (parsed == nullptr) {
    return Error("x509: malformed certificate: " + takeOpenSslReason("cannot parse"));
  }
  std::unique_ptr<X509, decltype(&X509_free)> certificate(parsed, &X509_free);
  // X509_get_pubkey gives its own reference, so the key outlives the certificate freed at scope
  // end.
  PublicKey key(X509_get_pubkey(certificate.get()), &EVP_PKEY_free);
  if (!key) return Error("x509: " + takeOpenSslReason("certificate holds no usable key"));
  // Only RSA keys pass, matching the RS256/RS384/RS512 methods accepted.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Error("x509: certificate key is not an RSA key");
  }
  return key;
}

Status verifySignature(EVP_PKEY* key, const EVP_MD* digest, std::string_view signed_text,
                       const std::string& signature) {
  ERR_clear_error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Short-circuits: a missing context or failed init never reaches EVP_DigestVerify.
  bool good =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(signed_text.data()),
                       signed_text.size()) == 1;
  // Cleared on success and failure alike, leaving no queued error for the next caller on this
  // thread.
  ERR_clear_error();
  if (!good) return Error("signature is invalid");
  return Status::Ok();
}

// A number claim in whole seconds (fraction cut off, out-of-range values
// held at the int64 limits); absent when the claim is missing or no number.
std::optional<std::int64_t> wholeSeconds(const Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    // An unsigned value above the int64 maximum is held at kMax.
    return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double value = it->get<double>();
    // NaN is the only value unequal to itself; it counts as absent.
    if (value != value) return std::nullopt;
    // 2^63 itself does not fit in int64, so it is clamped too.
    if (value >= 9223372036854775807.0) return kMax;  // 2^63 as a double
    if (value <= -9223372036854775808.0) return kMin;
    // Truncates toward zero: 1.9 becomes 1, -1.9 becomes -1.
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// The failure of the time claims, the last failing one in the order exp,
// iat, nbf; absent when they pass.
std::optional<Error> timeClaimsFailure(const Json& claims, std::int64_t now) {
  // Each later failing check overwrites the earlier: an expired token whose nbf is also in the
  // future reports "Token is not valid yet". A claim of 0 counts as absent.
  std::optional<Error> failure;
  if (auto exp = wholeSeconds(claims, "exp"); exp && *exp != 0 && now > *exp) {
    failure = Error("Token is expired");
  }
  if (auto iat = wholeSeconds(claims, "iat"); iat && *iat != 0 && now < *iat) {
    failure = Error("Token used before issued");
  }
  if (auto nbf = wholeSeconds(claims, "nbf"); nbf && *nbf != 0 && now < *nbf) {
    failure = Error("Token is not valid yet");
  }
  return failure;
}

// A token read up to its key id: segments, header, claims and signing
// method, checked as far as that is possible without certificates.
struct ReadToken {
  Segments segments;
  Json header;
  Json claims;
  const SigningMethod* method = nullptr;
  std::optional<std::string> kid;  // absent when the "kid" is no text
};

// Steps run in this order, and the first failure is returned: split, decode and parse header,
// decode and parse claims, find alg, find kid.
Result<ReadToken> readToken(std::string_view token) {
  std::optional<Segments> segments = splitToken(token);
  if (!segments) return Error("token contains an invalid number of segments");

  Result<std::string> header_bytes = DecodeBase64Url(segments->header);
  if (!header_bytes.ok()) {
    // Only changes the message: a header that fails to decode is explained as a leftover "bearer "
    // prefix when the token starts with one.
    if (startsWithBearer(token)) return Error("tokenstring should not contain 'bearer '");
    return header_bytes.error();
  }
  Result<Json> header = parseObject(*header_bytes, "header");
  if (!header.ok()) return header.error();
  Result<std::string> claims_bytes = DecodeBase64Url(segments->claims);
  if (!claims_bytes.ok()) return claims_bytes.error();
  Result<Json> claims = parseObject(*claims_bytes, "claims");
  if (!claims.ok()) return claims.error();

  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) {
    return Error("signing method (alg) is unspecified.");
  }
  const std::string& alg_name = alg->get_ref<const std::string&>();
  const SigningMethod* method = findSigningMethod(alg_name);
  if (method == nullptr) return Error("signing method (alg) is unavailable.");
  // A known method without a digest is refused by name.
  if (method->digest == nullptr) return Error("Unexpected: " + alg_name);
  auto kid = header->find("kid");
  // The kid must be present, yet may be of any JSON type; only text is kept.
  if (kid == header->end()) return Error("No kid in token");
  std::optional<std::string> kid_text;
  if (kid->is_string()) kid_text = kid->get<std::string>();
  return ReadToken{*segments, std::move(header.value()), std::move(claims.value()), method,
                   std::move(kid_text)};
}

}  // namespace

// Runs the same readToken as parseToken, so a token refused here is refused there with the same
// text.
Result<std::string> tokenKeyId(std::string_view token) {
  Result<ReadToken> read = readToken(token);
  if (!read.ok()) return read.error();
  // A "kid" that is no text (or no text at all) can name no certificate.
  if (!read->kid || read->kid->empty()) return Error("Unable to find public key");
  return *read->kid;
}

Result<ParsedToken> parseToken(std::string_view token, const CertificateSet& keys,
                               std::int64_t now) {
  Result<ReadToken> read = readToken(token);
  if (!read.ok()) return read.error();
  const Segments& segments = read->segments;
  const SigningMethod* method = read->method;

  // Key lookup.
  auto pem = read->kid ? keys.find(*read->kid) : keys.end();
  if (pem == keys.end()) return Error("Unable to find public key");
  Result<PublicKey> key = certificateKey(pem->second);
  if (!key.ok()) return key.error();

  // Held, not returned: the signature check below still runs and may replace it.
  std::optional<Error> failure = timeClaimsFailure(read->claims, now);

  // A bad signature is reported in place of a time failure.
  const size_t signed_length = segments.header.size() + 1 + segments.claims.size();
  Result<std::string> signature = DecodeBase64Url(segments.signature);
  if (!signature.ok()) {
    failure = signature.error();
  } else if (Status verified = verifySignature(key->get(), method->digest(),
                                               token.substr(0, signed_length), *signature);
             !verified.ok()) {
    failure = verified.error();
  }
  // The signature failure wins over a time failure; otherwise the time failure is returned.
  if (failure) return *failure;
  return ParsedToken{std::move(read->header), std::move(read->claims)};
}

}  // namespace quelto::server

#include "model/signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>

#include "model/base64.h"

namespace quelto {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// A signed request stays valid this long after its time...
constexpr std::int64_t kMaxAgeNanos = kSignatureMaxAgeSeconds * kNanosPerSecond;
// ...and may be dated at most this far ahead of the verifier's clock.
constexpr std::int64_t kMaxLeadNanos = 300 * kNanosPerSecond;

// a - b in nanoseconds, saturated at the int64 limits.
std::int64_t NanosBetween(const Timestamp& a, const Timestamp& b) {
  constexpr std::int64_t kLimitSeconds =
      std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  const std::int64_t seconds = a.unix_seconds - b.unix_seconds;  // years 0..9999 cannot overflow
  if (seconds > kLimitSeconds) return std::numeric_limits<std::int64_t>::max();
  if (seconds < -kLimitSeconds) return std::numeric_limits<std::int64_t>::min();
  return seconds * kNanosPerSecond + (std::int64_t{a.nanos} - b.nanos);
}

}  // namespace

Result<std::string> MacWithSecret(std::string_view secret, std::string_view message) {
  Result<std::string> key = DecodeBase64(secret);
  if (!key.ok()) return key.error();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // An empty key is a valid HMAC key; give OpenSSL a non-null pointer for it.
  static const unsigned char kNoKey = 0;
  const void* key_bytes = key->empty() ? static_cast<const void*>(&kNoKey) : key->data();
  const unsigned char* produced =
      HMAC(EVP_sha512(), key_bytes, static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_len);
  OPENSSL_cleanse(key->data(), key->size());
  if (produced == nullptr) return Error("HMAC-SHA-512 failed");
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
}

Result<std::string> Sign(const Timestamp& t, std::string_view method, std::string_view body,
                         std::string_view secret) {
  std::string message = FormatRfc3339(t);
  message.push_back('.');
  message.append(method);
  message.push_back('.');
  message.append(body);
  return MacWithSecret(secret, message);
}

Result<SignatureHeaders> SignRequest(std::string_view method, std::string_view body,
                                     std::string_view api_key, std::string_view secret,
                                     const Timestamp& now) {
  Result<std::string> mac = Sign(now, method, body, secret);
  if (!mac.ok()) return mac.error();
  return SignatureHeaders{std::string(api_key), EncodeBase64(*mac), FormatRfc3339(now)};
}

Status VerifyRequest(std::string_view method, std::string_view time_header,
                     std::string_view signature_header, std::string_view body,
                     std::string_view secret, const Timestamp& now) {
  Result<Timestamp> signed_at = ParseRfc3339(time_header);
  if (!signed_at.ok()) return Error("Invalid time");
  const std::int64_t age = NanosBetween(now, *signed_at);
  if (age > kMaxAgeNanos || age < -kMaxLeadNanos) return Error("Invalid time");
  // The message holds the time formatted anew, so only its canonical text verifies.
  Result<std::string> expected = Sign(*signed_at, method, body, secret);
  if (!expected.ok()) return expected.error();
  Result<std::string> given = DecodeBase64(signature_header);
  if (!given.ok()) return given.error();
  if (given->size() != expected->size() ||
      CRYPTO_memcmp(given->data(), expected->data(), expected->size()) != 0) {
    return Error("Invalid authentication");
  }
  return Status::Ok();
}

}  // namespace quelto

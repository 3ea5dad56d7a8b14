#include "model/signature.h"

// SHA-512's own functions, not the EVP interface: EVP looks the algorithm up
// in OpenSSL's provider tables, which costs the client a millisecond of
// start-up on its first call and the service a lookup on every request.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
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

struct MacKey::State {
  SHA512_CTX inner;  // after the key block XOR 0x36
  SHA512_CTX outer;  // after the key block XOR 0x5c
  ~State() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
};

Result<MacKey> MacKey::FromSecret(std::string_view secret) {
  Result<std::string> key = DecodeBase64(secret);
  if (!key.ok()) return key.error();
  // HMAC (RFC 2104): keys longer than the block are hashed first.
  unsigned char block[SHA512_CBLOCK] = {};
  SHA512_CTX ctx;
  bool done = true;
  if (key->size() > sizeof block) {
    done = SHA512_Init(&ctx) == 1 && SHA512_Update(&ctx, key->data(), key->size()) == 1 &&
           SHA512_Final(block, &ctx) == 1;
  } else {
    std::copy(key->begin(), key->end(), reinterpret_cast<char*>(block));
  }
  OPENSSL_cleanse(key->data(), key->size());
  auto state = std::make_shared<State>();
  unsigned char pad[SHA512_CBLOCK];
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
  done = done && SHA512_Init(&state->inner) == 1 &&
         SHA512_Update(&state->inner, pad, sizeof pad) == 1;
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
  done = done && SHA512_Init(&state->outer) == 1 &&
         SHA512_Update(&state->outer, pad, sizeof pad) == 1;
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  if (!done) return Error("HMAC-SHA-512 failed");
  return MacKey(std::move(state));
}

Result<std::string> MacKey::Mac(std::string_view message) const {
  SHA512_CTX ctx = state_->inner;
  unsigned char inner[SHA512_DIGEST_LENGTH];
  unsigned char mac[SHA512_DIGEST_LENGTH];
  bool done = SHA512_Update(&ctx, message.data(), message.size()) == 1 &&
              SHA512_Final(inner, &ctx) == 1;
  ctx = state_->outer;
  done = done && SHA512_Update(&ctx, inner, sizeof inner) == 1 && SHA512_Final(mac, &ctx) == 1;
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  if (!done) return Error("HMAC-SHA-512 failed");
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

Result<std::string> MacWithSecret(std::string_view secret, std::string_view message) {
  Result<MacKey> key = MacKey::FromSecret(secret);
  if (!key.ok()) return key.error();
  return key->Mac(message);
}

namespace {

std::string SignedText(const Timestamp& t, std::string_view method, std::string_view body) {
  std::string message = FormatRfc3339(t);
  message.reserve(message.size() + method.size() + body.size() + 2);
  message.push_back('.');
  message.append(method);
  message.push_back('.');
  message.append(body);
  return message;
}

// The time checks of a verification: "Invalid time" or the time signed at.
Result<Timestamp> SignedAt(std::string_view time_header, const Timestamp& now) {
  Result<Timestamp> signed_at = ParseRfc3339(time_header);
  if (!signed_at.ok()) return Error("Invalid time");
  const std::int64_t age = NanosBetween(now, *signed_at);
  if (age > kMaxAgeNanos || age < -kMaxLeadNanos) return Error("Invalid time");
  return signed_at;
}

}  // namespace

Result<std::string> Sign(const Timestamp& t, std::string_view method, std::string_view body,
                         std::string_view secret) {
  return MacWithSecret(secret, SignedText(t, method, body));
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
  // The time is judged before the secret, whose failure is the store's.
  Result<Timestamp> signed_at = SignedAt(time_header, now);
  if (!signed_at.ok()) return signed_at.error();
  Result<MacKey> key = MacKey::FromSecret(secret);
  if (!key.ok()) return key.error();
  return VerifyRequest(method, time_header, signature_header, body, *key, now);
}

Status VerifyRequest(std::string_view method, std::string_view time_header,
                     std::string_view signature_header, std::string_view body, const MacKey& key,
                     const Timestamp& now) {
  Result<Timestamp> signed_at = SignedAt(time_header, now);
  if (!signed_at.ok()) return signed_at.error();
  // The message holds the time formatted anew, so only its canonical text verifies.
  Result<std::string> expected = key.Mac(SignedText(*signed_at, method, body));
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

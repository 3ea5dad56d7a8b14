// The request signature: HMAC-SHA-512 over "<time>.<method>.<body>", keyed
// with the base64-decoded API secret.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "model/result.h"
#include "model/rfc3339.h"

namespace quelto {

inline constexpr std::string_view kKeyHeader = "X-Quelto-Key";
inline constexpr std::string_view kTimeHeader = "X-Quelto-Time";
inline constexpr std::string_view kSignatureHeader = "X-Quelto-Signature";

// An API secret made ready to key HMAC-SHA-512: decoded once and its two
// padded key blocks hashed once, so that a verifier keeping it pays per
// message only the message's own blocks and one more. Copies share the
// state, which is wiped when the last goes.
class MacKey {
 public:
  // The base64 error of the secret when it does not decode.
  static Result<MacKey> FromSecret(std::string_view secret);
  // Raw 64-byte HMAC-SHA-512 of `message`.
  Result<std::string> Mac(std::string_view message) const;

 private:
  struct State;
  explicit MacKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// Raw 64-byte HMAC-SHA-512 of `message` keyed with the base64-decoded
// `secret`, or the base64 error of the secret. Both request signatures use it.
Result<std::string> MacWithSecret(std::string_view secret, std::string_view message);

// Seconds past its X-Quelto-Time that a signed request stays valid: a nonce
// must be remembered this long after the request's time.
inline constexpr std::int64_t kSignatureMaxAgeSeconds = 10;

// Raw 64-byte MAC, or the base64 error of the secret.
Result<std::string> Sign(const Timestamp& t, std::string_view method, std::string_view body,
                         std::string_view secret);

struct SignatureHeaders {
  std::string key;        // X-Quelto-Key
  std::string signature;  // X-Quelto-Signature, 88 characters
  std::string time;       // X-Quelto-Time
};

// Signs at `now` (taken in UTC by the caller just before sending).
Result<SignatureHeaders> SignRequest(std::string_view method, std::string_view body,
                                     std::string_view api_key, std::string_view secret,
                                     const Timestamp& now);

// Verifies a request's time and signature headers (missing headers are
// empty) against `secret`. Failure texts: "Invalid time", "Invalid
// authentication", or the base64 error.
Status VerifyRequest(std::string_view method, std::string_view time_header,
                     std::string_view signature_header, std::string_view body,
                     std::string_view secret, const Timestamp& now);
// The same against a key made from the secret.
Status VerifyRequest(std::string_view method, std::string_view time_header,
                     std::string_view signature_header, std::string_view body, const MacKey& key,
                     const Timestamp& now);

}  // namespace quelto

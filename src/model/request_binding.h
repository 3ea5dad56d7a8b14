// The binding signature: HMAC-SHA-512, keyed like the request signature,
// over a canonical text that names the whole request (time, method, host,
// path and query, API key, a one-time nonce and the body's digest), so that
// a captured request cannot be replayed to another route, another query or
// a second time. Client and service build the text here; docs/
// request-binding.md publishes it for other clients.
#pragma once

#include <string>
#include <string_view>

#include "model/result.h"

namespace quelto {

inline constexpr std::string_view kNonceHeader = "X-Quelto-Nonce";
inline constexpr std::string_view kBindingSignatureHeader = "X-Quelto-Signature-2";
// The first line of the canonical text; a later form gets a new tag.
inline constexpr std::string_view kBindingVersion = "QUELTO-BINDING-1";

struct BoundRequest {
  std::string_view time;     // the X-Quelto-Time header text, exactly as sent
  std::string_view method;   // "GET", "POST", ...
  std::string_view host;     // the Host header text, exactly as sent
  std::string_view target;   // path and query as sent in the request line
  std::string_view api_key;  // X-Quelto-Key
  std::string_view nonce;    // X-Quelto-Nonce
  std::string_view body;
};

// The eight lines, joined by line feeds without a final one:
// version tag, time, method, host, target, API key, nonce, and the
// lower-case hex SHA-256 of the body.
std::string CanonicalRequestText(const BoundRequest& request);

// The X-Quelto-Signature-2 value: standard base64 of the HMAC-SHA-512 of the
// canonical text, keyed with the base64-decoded API secret. Fails with the
// secret's base64 error.
Result<std::string> SignBinding(const BoundRequest& request, std::string_view secret);

// Checks a binding signature; "Invalid authentication" when it does not
// match, when the nonce is not 16 bytes in standard base64, or when a field
// holds a line feed (the text would then be ambiguous).
Status VerifyBinding(const BoundRequest& request, std::string_view signature,
                     std::string_view secret);

// A fresh nonce: 16 bytes from the secure random source, standard base64.
Result<std::string> NewNonce();

}  // namespace quelto

/*
 * Builds and checks the binding signature: CanonicalRequestText joins the request fields,
 * SignBinding and VerifyBinding compute a MAC of that text with the secret, and NewNonce supplies
 * the one-time value each request carries. Verification rejects multi-line fields and malformed
 * nonces before any MAC is computed.
 */
#include "model/request_binding.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include "model/base64.h"
#include "model/digest.h"
#include "model/signature.h"

namespace quelto {
namespace {

constexpr std::size_t kNonceBytes = 16;

// The body is left out because it enters the text only as a digest, so only these six fields can
// add line breaks.
bool IsSingleLine(const BoundRequest& r) {
  for (std::string_view field : {r.time, r.method, r.host, r.target, r.api_key, r.nonce}) {
    if (field.find('\n') != std::string_view::npos || field.find('\r') != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsWellFormedNonce(std::string_view nonce) {
  // 16 bytes encode to 24 base64 characters ending in "=="; decoding then confirms the exact byte
  // count.
  if (nonce.size() != 24) return false;  // 16 bytes, padded
  Result<std::string> raw = DecodeBase64(nonce);
  return raw.ok() && raw->size() == kNonceBytes;
}

}  // namespace

std::string CanonicalRequestText(const BoundRequest& r) {
  std::string text(kBindingVersion);
  for (std::string_view field : {r.time, r.method, r.host, r.target, r.api_key, r.nonce}) {
    text.push_back('\n');
    text.append(field);
  }
  text.push_back('\n');
  text.append(Sha256Hex(r.body));
  return text;
}

Result<std::string> SignBinding(const BoundRequest& request, std::string_view secret) {
  Result<std::string> mac = MacWithSecret(secret, CanonicalRequestText(request));
  if (!mac.ok()) return mac.error();
  return EncodeBase64(*mac);
}

Status VerifyBinding(const BoundRequest& request, std::string_view signature,
                     std::string_view secret) {
  Error invalid("Invalid authentication");
  if (!IsSingleLine(request) || !IsWellFormedNonce(request.nonce)) return invalid;
  Result<std::string> expected = MacWithSecret(secret, CanonicalRequestText(request));
  if (!expected.ok()) return expected.error();
  Result<std::string> given = DecodeBase64(signature);
  // The length test must come first, since CRYPTO_memcmp compares a fixed count of bytes; its
  // running time does not depend on where the bytes differ.
  if (!given.ok() || given->size() != expected->size() ||
      CRYPTO_memcmp(given->data(), expected->data(), expected->size()) != 0) {
    return invalid;
  }
  return Status::Ok();
}

Result<std::string> NewNonce() {
  unsigned char raw[kNonceBytes];
  // The kernel's generator first: OpenSSL's would be set up and seeded for
  // these 16 bytes alone, most of a client run's cryptography time.
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw) &&
      RAND_bytes(raw, sizeof raw) != 1) {
    // Reached only when getrandom fell short and RAND_bytes then failed as well; && calls
    // RAND_bytes only after a short read.
    return Error("crypto/rand: the secure random source failed");
  }
  return EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace quelto

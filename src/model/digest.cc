/*
 * Computes lower-case hex SHA-256 digests with OpenSSL's SHA-256 functions, either in one call or
 * fed in pieces through Sha256. Sha256 allocates its context on the heap, so its header need only
 * declare the struct.
 */
#include "model/digest.h"

// SHA-256's own functions: the one-shot SHA256() goes through EVP's provider
// lookup, which costs the client's start-up about a millisecond.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace quelto {
namespace {

std::string Hex(const unsigned char* digest, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: byte 0xAB gives "ab", so a 32-byte digest gives 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(digest, &ctx);
  return Hex(digest, sizeof digest);
}

Sha256::Sha256() : ctx_(new SHA256_CTX) { ok_ = SHA256_Init(ctx_) == 1; }

Sha256::~Sha256() { delete ctx_; }

void Sha256::Update(std::string_view bytes) {
  // A failed update sticks: ok_ stays false and HexDigest then fails.
  if (ok_ && !bytes.empty()) ok_ = SHA256_Update(ctx_, bytes.data(), bytes.size()) == 1;
}

Result<std::string> Sha256::HexDigest() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (!ok_ || SHA256_Final(digest, ctx_) != 1) return Error("SHA-256 failed");
  // Marks the context finished, so a second call fails.
  ok_ = false;
  return Hex(digest, sizeof digest);
}

}  // namespace quelto

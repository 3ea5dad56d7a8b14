#pragma once

#include <string>
#include <string_view>

#include "model/result.h"

struct SHA256state_st;

namespace quelto {

// Lower-case hex SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

// SHA-256 of bytes given in pieces, so that a long text need never be held
// whole to be hashed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The lower-case hex digest of everything given; call once.
  Result<std::string> HexDigest();

 private:
  SHA256state_st* ctx_;
  bool ok_;
};

}  // namespace quelto

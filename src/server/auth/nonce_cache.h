// The nonces of requests this instance accepted, kept in memory until their
// requests' time window has passed. Reads are refused a second time here
// without any database write; changes also claim their nonce in the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quelto::server {

class NonceCache {
 public:
  // Records `nonce` until `expires_unix`; false when it is recorded and had
  // not expired at `now_unix` (the request is a replay). Thread-safe.
  // Expired records are dropped as the cache grows, so it holds at most the
  // nonces of one time window.
  bool Claim(std::string_view nonce, std::int64_t now_unix, std::int64_t expires_unix);

  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> expires_;
  std::size_t sweep_at_ = 1024;
};

}  // namespace quelto::server

#include "server/auth/nonce_cache.h"

#include <algorithm>

namespace quelto::server {

bool NonceCache::Claim(std::string_view nonce, std::int64_t now_unix, std::int64_t expires_unix) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = expires_.try_emplace(std::string(nonce), expires_unix);
  if (!inserted) {
    if (it->second > now_unix) return false;
    it->second = expires_unix;
  }
  // Sweeping when the map has doubled since the last sweep keeps the work
  // per claim constant on average.
  if (expires_.size() >= sweep_at_) {
    std::erase_if(expires_, [now_unix](const auto& entry) { return entry.second <= now_unix; });
    sweep_at_ = std::max<std::size_t>(1024, 2 * expires_.size());
  }
  return true;
}

std::size_t NonceCache::size() const {
  std::lock_guard lock(mu_);
  return expires_.size();
}

}  // namespace quelto::server

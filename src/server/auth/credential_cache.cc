#include "server/auth/credential_cache.h"

#include <openssl/crypto.h>

namespace quelto::server {

namespace {

void Wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace

CredentialCache::CredentialCache(Clock::duration lifetime, std::size_t capacity)
    : lifetime_(lifetime), capacity_(capacity) {}

CredentialCache::~CredentialCache() {
  for (auto& [key, entry] : entries_) Wipe(entry.credential.Secret);
}

void CredentialCache::Drop(std::unordered_map<std::string, Entry>::iterator it) {
  Wipe(it->second.credential.Secret);
  entries_.erase(it);
}

// At most once per lifetime, so that the work per request stays small and a
// key nobody uses any more does not keep its secret in memory for long.
void CredentialCache::SweepIfDue(Clock::time_point now) {
  if (now - last_sweep_ < lifetime_ && entries_.size() < capacity_) return;
  last_sweep_ = now;
  for (auto e = entries_.begin(); e != entries_.end();) {
    auto next = std::next(e);
    if (now - e->second.read_began >= lifetime_ || now < e->second.read_began) Drop(e);
    e = next;
  }
}

std::optional<Credentials> CredentialCache::Find(std::string_view api_key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  SweepIfDue(now);
  auto it = entries_.find(std::string(api_key));
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.read_began >= lifetime_ || now < it->second.read_began) {
    Drop(it);
    return std::nullopt;
  }
  return it->second.credential;
}

void CredentialCache::Remember(std::string_view api_key, const Credentials& opened,
                               Clock::time_point read_began) {
  Entry entry{opened, read_began};
  // A secret that does not decode keeps failing as it did, through Secret.
  if (!entry.credential.SecretKey) {
    if (Result<MacKey> key = MacKey::FromSecret(entry.credential.Secret); key.ok()) {
      entry.credential.SecretKey = std::move(*key);
    }
  }
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(api_key));
  if (it != entries_.end()) {
    // A read that began earlier must not stretch a newer entry's life.
    if (it->second.read_began >= read_began) {
      Wipe(entry.credential.Secret);
      return;
    }
    Drop(it);
  }
  SweepIfDue(read_began);
  if (entries_.size() >= capacity_) {
    Wipe(entry.credential.Secret);
    return;
  }
  entries_.emplace(std::string(api_key), std::move(entry));
}

void CredentialCache::Forget(std::string_view api_key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(api_key));
  if (it != entries_.end()) Drop(it);
}

std::size_t CredentialCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quelto::server

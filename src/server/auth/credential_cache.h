// API credentials with their secrets opened, kept briefly so that a run of
// requests under one key costs one store read and one unsealing instead of
// one each. An entry serves only while its read is younger than the cache's
// lifetime: a credential revoked anywhere (another instance, the admin
// command) is refused everywhere once that lifetime has passed. Revoking
// through this instance forgets the key at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/auth/credentials.h"

namespace quelto::server {

class CredentialCache {
 public:
  using Clock = std::chrono::steady_clock;

  // Half of the one second within which a revocation must reach every
  // instance, leaving room for the read and a slow clock tick.
  static constexpr std::chrono::milliseconds kDefaultLifetime{500};

  explicit CredentialCache(Clock::duration lifetime = kDefaultLifetime,
                           std::size_t capacity = 4096);
  ~CredentialCache();
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  // The credential (secret opened) remembered for `api_key`, when the read
  // that found it began less than one lifetime before `now`.
  std::optional<Credentials> Find(std::string_view api_key, Clock::time_point now);
  // Keeps `opened` (its clear secret), found under `api_key` by a lookup that
  // began at `read_began`. When the cache is full of live entries, nothing is kept.
  // Entries past their lifetime are dropped, secrets wiped, as calls come.
  void Remember(std::string_view api_key, const Credentials& opened, Clock::time_point read_began);
  // Drops the entry of `api_key`, if any.
  void Forget(std::string_view api_key);

  std::size_t size() const;

 private:
  struct Entry {
    Credentials credential;
    Clock::time_point read_began;
  };
  void Drop(std::unordered_map<std::string, Entry>::iterator it);
  void SweepIfDue(Clock::time_point now);

  const Clock::duration lifetime_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point last_sweep_{};
};

}  // namespace quelto::server

/*
 * Implements the answer cache: one entry per account and name, guarded by a single mutex, with a
 * running byte total kept in step by Keep and Drop. Find sweeps idle entries before its lookup.
 * Keep replaces, refuses or evicts entries to stay under the byte limit.
 */
#include "server/resources/config_set_answers.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace quelto::server {

namespace {

// OPENSSL_cleanse overwrites the bytes in a way the compiler does not remove as a dead store.
void Wipe(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

}  // namespace

ConfigSetAnswers::ConfigSetAnswers(std::size_t max_bytes, Clock::duration idle_limit)
    : max_bytes_(max_bytes), idle_limit_(idle_limit) {}

ConfigSetAnswers::~ConfigSetAnswers() {
  // Wipes every answer still held, since destroying the map would free the answers without wiping
  // them.
  for (auto& [key, entry] : entries_) Wipe(entry.answer);
}

// Length first, so that no two pairs of account id and name share a key.
std::string ConfigSetAnswers::SetKey(const ConfigMap& stored) {
  // For example, account "ab" with name "c" gives "2:abc", while account "a" with name "bc" gives
  // "1:abc".
  std::string key = std::to_string(stored.account_id.size());
  key += ':';
  key += stored.account_id;
  key += stored.name;
  return key;
}

std::size_t ConfigSetAnswers::Bytes(const std::string& key, const Entry& e) {
  // Counts string lengths only, not map or allocation overhead, so real memory use is above the
  // total.
  return key.size() + e.stored_values.size() + e.state.size() + e.hash.size() + e.answer.size();
}

void ConfigSetAnswers::Drop(Entries::iterator it) {
  // Every removal goes through here with mu_ held, so bytes_ stays the sum of Bytes over entries_
  // and each removed answer is wiped.
  bytes_ -= Bytes(it->first, it->second);
  Wipe(it->second.answer);
  entries_.erase(it);
}

// At most once a second, so that a read costs a lookup and no more.
void ConfigSetAnswers::SweepIfDue(Clock::time_point now) {
  // Also sweeps when now is earlier than the last sweep, because times passed in by callers need
  // not increase.
  if (now - last_sweep_ < std::chrono::seconds(1) && now >= last_sweep_) return;
  last_sweep_ = now;
  for (auto e = entries_.begin(); e != entries_.end();) {
    // Taken before Drop, which erases e and invalidates it.
    auto next = std::next(e);
    if (now - e->second.last_read >= idle_limit_) Drop(e);
    e = next;
  }
}

std::optional<std::string> ConfigSetAnswers::Find(const ConfigMap& stored,
                                                  std::string_view stored_values,
                                                  Clock::time_point now) {
  std::lock_guard lock(mu_);
  SweepIfDue(now);
  auto it = entries_.find(SetKey(stored));
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  // Any mismatch is a miss; the stale entry stays until Keep replaces it or a sweep drops it.
  if (e.stored_values != stored_values || e.state != stored.state || e.hash != stored.hash) {
    return std::nullopt;
  }
  it->second.last_read = now;
  return e.answer;
}

void ConfigSetAnswers::Keep(const ConfigMap& stored, std::string_view stored_values,
                            std::string answer, Clock::time_point now) {
  std::string key = SetKey(stored);
  Entry entry{std::string(stored_values), stored.state, stored.hash, std::move(answer), now};
  const std::size_t bytes = Bytes(key, entry);
  std::lock_guard lock(mu_);
  // The old entry goes even if the new one is refused below, so a stale answer never outlives a
  // Keep.
  if (auto old = entries_.find(key); old != entries_.end()) Drop(old);
  // With the default limit of 8 MiB, an entry over 524288 bytes is wiped and not kept.
  if (bytes > max_bytes_ / 16) {
    Wipe(entry.answer);
    return;
  }
  // Rarely reached (a limit of megabytes holds thousands of sets), so a
  // scan for the least recently read is cheap enough.
  while (bytes_ + bytes > max_bytes_ && !entries_.empty()) {
    Drop(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.last_read < b.second.last_read;
    }));
  }
  bytes_ += bytes;
  entries_.emplace(std::move(key), std::move(entry));
}

std::size_t ConfigSetAnswers::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace quelto::server

// Answers to reads of one config set, kept by what the store holds: a read
// whose stored record matches an entry's byte for byte gets the entry's JSON
// text without opening the sealed values or writing the text again. A change
// seals under a fresh nonce, so a changed set never matches its old entry and
// nothing needs to be told of writes, on this instance or any other.
//
// The texts hold clear values: entries nobody read for a while are dropped,
// and every dropped text is wiped.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/config_map.h"

namespace quelto::server {

class ConfigSetAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kDefaultIdleLimit = std::chrono::seconds(30);

  explicit ConfigSetAnswers(std::size_t max_bytes = 8 << 20,
                            Clock::duration idle_limit = kDefaultIdleLimit);
  ~ConfigSetAnswers();
  ConfigSetAnswers(const ConfigSetAnswers&) = delete;
  ConfigSetAnswers& operator=(const ConfigSetAnswers&) = delete;

  // The answer kept for `stored` (its key values left out) whose values are
  // stored as `stored_values`.
  std::optional<std::string> Find(const ConfigMap& stored, std::string_view stored_values,
                                  Clock::time_point now = Clock::now());
  // Keeps `answer` for `stored` and `stored_values`, replacing what the set
  // had. When the texts would pass the byte limit, the least recently read
  // give way; an answer larger than a sixteenth of the limit is not kept.
  void Keep(const ConfigMap& stored, std::string_view stored_values, std::string answer,
            Clock::time_point now = Clock::now());

  std::size_t size() const;

 private:
  struct Entry {
    std::string stored_values;
    std::string state;
    std::string hash;
    std::string answer;
    Clock::time_point last_read;
  };
  using Entries = std::unordered_map<std::string, Entry>;
  static std::string SetKey(const ConfigMap& stored);
  static std::size_t Bytes(const std::string& key, const Entry& e);
  void Drop(Entries::iterator it);
  void SweepIfDue(Clock::time_point now);

  const std::size_t max_bytes_;
  const Clock::duration idle_limit_;
  mutable std::mutex mu_;
  Entries entries_;
  std::size_t bytes_ = 0;
  Clock::time_point last_sweep_{};
};

}  // namespace quelto::server

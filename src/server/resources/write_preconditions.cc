/*
 * Parses If-Match and If-None-Match into a "*" flag plus lists of strong and weak tags, and checks
 * them against the current hash of a set. FromRequest keeps a header only when it is present, so
 * Allow can tell an absent header from one that has no usable tag. Allow takes the current hash,
 * or nothing when the set does not exist.
 */
#include "server/resources/write_preconditions.h"

#include <algorithm>

namespace quelto::server {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool Contains(const std::vector<std::string>& tags, const std::string& hash) {
  return std::find(tags.begin(), tags.end(), hash) != tags.end();
}

}  // namespace

WritePreconditions::Tags WritePreconditions::Parse(const Request& r, std::string_view header) {
  Tags tags;
  // Every header line with this name is read, and each value is split on commas. For example
  // W/"abc", "def", * gives weak abc, strong def, and any.
  auto [first, last] = r.message.equal_range(header);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item == "*") {
        tags.any = true;
        continue;
      }
      bool weak = item.starts_with("W/");
      if (weak) item.remove_prefix(2);
      // Anything but a quoted tag matches nothing.
      if (item.size() < 2 || item.front() != '"' || item.back() != '"') continue;
      std::string hash(item.substr(1, item.size() - 2));
      (weak ? tags.weak : tags.strong).push_back(std::move(hash));
    }
  }
  return tags;
}

WritePreconditions WritePreconditions::FromRequest(const Request& r) {
  WritePreconditions p;
  if (r.message.find("If-Match") != r.message.end()) p.if_match_ = Parse(r, "If-Match");
  if (r.message.find("If-None-Match") != r.message.end()) {
    p.if_none_match_ = Parse(r, "If-None-Match");
  }
  return p;
}

bool WritePreconditions::Allow(const std::optional<std::string>& current) const {
  if (if_match_) {
    // A weak tag never matches here: a replace needs the exact set.
    if (!current) return false;
    if (!if_match_->any && !Contains(if_match_->strong, *current)) return false;
  }
  // If-None-Match matters only when a set exists: "*" refuses any set, and weak tags count as
  // matches here.
  if (if_none_match_ && current) {
    if (if_none_match_->any) return false;
    if (Contains(if_none_match_->strong, *current) || Contains(if_none_match_->weak, *current)) {
      return false;
    }
  }
  return true;
}

}  // namespace quelto::server

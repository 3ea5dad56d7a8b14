// The conditions a create or replace may carry: If-Match (replace only when
// the current set has one of the given hashes, or exists at all for "*")
// and If-None-Match (create only for "*"; else not when the current set has
// one of the hashes). Entity tags are hashes in double quotes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/host/http_message.h"

namespace quelto::server {

class WritePreconditions {
 public:
  static WritePreconditions FromRequest(const Request& r);

  // Whether the write may go ahead over `current_hash` (nullopt: no set).
  bool Allow(const std::optional<std::string>& current_hash) const;

 private:
  struct Tags {
    bool any = false;
    std::vector<std::string> strong;  // hashes of tags without W/
    std::vector<std::string> weak;    // hashes of W/ tags
  };
  static Tags Parse(const Request& r, std::string_view header);

  std::optional<Tags> if_match_;
  std::optional<Tags> if_none_match_;
};

}  // namespace quelto::server

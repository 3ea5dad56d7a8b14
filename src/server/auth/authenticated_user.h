#pragma once

#include <string>

namespace quelto::server {

// The caller of a request. UserId is the account the request acts for and is
// never empty for an authenticated caller.
struct AuthenticatedUser {
  std::string Provider;
  std::string UserId;
  std::string Name;
  std::string Email;
};

}  // namespace quelto::server

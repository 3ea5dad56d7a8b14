// The credential the client tests sign with, and the environment that hands
// it to the built client.
#pragma once

#include <map>
#include <string>

namespace quelto::cli::testing {

inline constexpr char kSecret[] = "c2VjcmV0LXNlY3JldC1zZWNyZXQ=";

inline const std::map<std::string, std::string> kEnvCredentials = {{"QUELTO_API_KEY", "KEY-1"},
                                                                   {"QUELTO_API_SECRET", kSecret}};

}  // namespace quelto::cli::testing

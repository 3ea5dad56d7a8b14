// Reading the process environment, where an unset variable and an empty one
// mean the same to the client.
#pragma once

#include <cstdlib>
#include <string>

namespace quelto::cli {

inline std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace quelto::cli

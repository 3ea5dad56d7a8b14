// Reading back the environment a child process saw.
#pragma once

#include <map>
#include <string>

namespace quelto::cli::testing {

// NAME=value entries of `env -0` output.
inline std::map<std::string, std::string> ParseEnv0(const std::string& out) {
  std::map<std::string, std::string> vars;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\0', start);
    if (end == std::string::npos) end = out.size();
    std::string entry = out.substr(start, end - start);
    size_t eq = entry.find('=');
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return vars;
}

}  // namespace quelto::cli::testing

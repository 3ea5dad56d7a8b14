// The body the service refuses a request with.
#pragma once

#include <string>

namespace quelto::server::testing {

inline std::string ErrorBody(const std::string& text, int code) {
  return R"({"errors":[{"status":")" + text + R"(","code":)" + std::to_string(code) + "}]}\n";
}

}  // namespace quelto::server::testing

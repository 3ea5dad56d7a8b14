// The client's one form of a failed file operation: "OP PATH: reason".
#pragma once

#include <cstring>
#include <string>

#include "model/result.h"

namespace quelto::cli {

inline Error SystemError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

}  // namespace quelto::cli

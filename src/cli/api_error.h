// The error the client makes of a request that the service refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"

namespace quelto::cli {

struct APIError {
  struct Entry {
    std::string status;     // "status"
    std::int64_t code = 0;  // "code"; not shown to users
  };

  std::string http_status;    // the reply's "404 Not Found", not from the body
  std::vector<Entry> errors;  // "errors", in order

  // "Error: <http_status>\n" then each entry's status and a line end, control
  // characters escaped (EscapeControls).
  std::string Error() const;
};

// Decodes the first JSON value of an error reply's body into an APIError
// with `http_status`. A body that is empty, not JSON or not of the error
// body's shape gives the JSON reader's error instead.
Result<APIError> DecodeAPIError(std::string_view body, std::string http_status);

}  // namespace quelto::cli

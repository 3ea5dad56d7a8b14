// The requests a load run sends: one read shape and one write shape per
// target, each signed afresh when it is sent.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

#include "load_options.h"
#include "model/result.h"

namespace quelto::bench {

namespace http = boost::beast::http;

struct RequestShape {
  http::verb method = http::verb::get;
  std::string target;  // path
  std::string body;    // empty for GET
};

class Workload {
 public:
  // Reads --body-file when writes are asked for.
  static Result<Workload> Make(const LoadOptions& options);

  // Whether request number `n` of a run is a write: never for "read",
  // always for "write", and every tenth (n % 10 == 9) for "mixed".
  bool IsWrite(std::uint64_t n) const;

  // Request number `n`, signed with the current time by the real
  // request-signing code. Targets that ignore the signature still get it,
  // so that every target costs the generator the same.
  Result<http::request<http::string_body>> Build(std::uint64_t n) const;

 private:
  std::string host_header_;
  std::string mix_;
  std::string api_key_;
  std::string secret_;
  RequestShape read_;
  RequestShape write_;
};

}  // namespace quelto::bench

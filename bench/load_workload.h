// The requests a load run sends: one read shape and one write shape per
// target, each signed afresh when it is sent.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  // Reads --body-file when writes are asked for; with several sets, each
  // set's write carries its own name.
  static Result<Workload> Make(const LoadOptions& options);

  // Whether request number `n` of a run is a write: never for "read",
  // always for "write", and every tenth (n % 10 == 9) for "mixed".
  bool IsWrite(std::uint64_t n) const;

  // Request number `n` of a run, sent on connection `connection` (which
  // picks the set, the account and the port), signed with the current time
  // by the real request-signing code. Targets that ignore the signature
  // still get it, so that every target costs the generator the same.
  Result<http::request<http::string_body>> Build(std::uint64_t n, std::size_t connection) const;

  // Write number `n` of the prefill: set n % sets of account
  // (n / sets) % accounts, sent to the first port.
  Result<http::request<http::string_body>> BuildPrefill(std::uint64_t n) const;
  std::uint64_t PrefillRequests() const { return sets_.size() * credentials_.size(); }

 private:
  struct SetShapes {
    RequestShape read;
    RequestShape write;
  };

  Result<http::request<http::string_body>> Sign(const RequestShape& shape, std::size_t account,
                                                std::size_t port) const;

  std::vector<std::string> host_headers_;  // one per port
  std::string mix_;
  std::vector<std::pair<std::string, std::string>> credentials_;
  std::vector<SetShapes> sets_;
};

}  // namespace quelto::bench

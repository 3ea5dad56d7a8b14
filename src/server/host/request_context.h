// The platform context of one request: its log, and the account it acts
// for once the application knows it (for the request's last log line).
// Valid until the request ends; never shared between requests.
#pragma once

#include <string>

#include "server/host/request_log.h"

namespace quelto::server {

class RequestContext {
 public:
  const RequestLog& log() const { return log_; }
  const std::string& account() const { return account_; }
  void SetAccount(std::string account) { account_ = std::move(account); }

 private:
  RequestLog log_;
  std::string account_;
};

}  // namespace quelto::server

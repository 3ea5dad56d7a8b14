// The platform context of one request: its log. Valid until the request
// ends; never shared between requests.
#pragma once

#include "server/host/request_log.h"

namespace quelto::server {

class RequestContext {
 public:
  const RequestLog& log() const { return log_; }

 private:
  RequestLog log_;
};

}  // namespace quelto::server

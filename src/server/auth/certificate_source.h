// The certificate cache behind NewCachedCertificateSource, open to tests
// through its fetch and clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "model/result.h"
#include "server/auth/certificate_fetch.h"
#include "server/auth/web_token.h"

namespace quelto::server {

using CertificateFetch = std::function<Result<CertificateDocument>()>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Keeps a fetched certificate set until its max-age has passed (a set without
// max-age is not kept). While a fetch runs, other callers wait for it and get
// its result, failure included; failures are never kept.
std::unique_ptr<CertificateSource> NewCachedCertificateSource(CertificateFetch fetch,
                                                              SteadyClock now);

}  // namespace quelto::server

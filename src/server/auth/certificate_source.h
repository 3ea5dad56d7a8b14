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

struct CertificateTiming {
  // A failed fetch is answered again, without fetching, this long.
  std::chrono::seconds failure_hold{10};
  // A worker thread fetches itself at most once in this interval; other
  // fetches run on the source's own thread.
  std::chrono::seconds worker_fetch_interval{60};
  // How long a caller without a usable set waits for a fetch under way
  // before it fails with "Authentication failed".
  std::chrono::milliseconds wait_limit{2000};
  // How long past its max-age a set is still served while refreshes fail.
  std::chrono::seconds max_stale{24 * 3600};
};

// Keeps a fetched certificate set for its max-age (a set without max-age is
// not kept). Once that has passed, callers get the previous set at once
// while the source's own thread fetches the next. Without a set, the first
// caller in a worker-fetch interval fetches itself and the others wait
// (within the wait limit) for the fetch under way, failure included, or
// start one on the source's thread; a failure is kept for the failure hold.
std::unique_ptr<CertificateSource> NewCachedCertificateSource(CertificateFetch fetch,
                                                              SteadyClock now,
                                                              CertificateTiming timing = {});

}  // namespace quelto::server

#include "server/auth/certificate_source.h"

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

namespace quelto::server {
namespace {

using SharedCertificates = Result<std::shared_ptr<const CertificateSet>>;

class CachedCertificateSource final : public CertificateSource {
 public:
  CachedCertificateSource(CertificateFetch fetch, SteadyClock now)
      : fetch_(std::move(fetch)), now_(std::move(now)) {}

  SharedCertificates Certificates() override {
    std::unique_lock lock(mu_);
    if (cached_ && now_() < expires_) return cached_;
    if (in_flight_.valid()) {
      std::shared_future<SharedCertificates> shared = in_flight_;
      lock.unlock();
      return shared.get();
    }
    std::promise<SharedCertificates> promise;
    in_flight_ = promise.get_future().share();
    lock.unlock();

    SharedCertificates result = fetchOnce();

    lock.lock();
    in_flight_ = {};
    lock.unlock();
    promise.set_value(result);
    return result;
  }

 private:
  // Runs the fetch and keeps its set when the answer allows; never throws,
  // so waiters always get a value.
  SharedCertificates fetchOnce() {
    std::optional<Result<CertificateDocument>> fetched;
    try {
      fetched.emplace(fetch_());
    } catch (const std::exception& e) {
      return Error(std::string("certificate fetch failed: ") + e.what());
    }
    Result<CertificateDocument>& document = *fetched;
    if (!document.ok()) return document.error();
    auto set = std::make_shared<const CertificateSet>(std::move(document->certificates));
    std::lock_guard lock(mu_);
    if (document->max_age) {
      cached_ = set;
      expires_ = now_() + *document->max_age;
    } else {
      cached_.reset();
    }
    return std::shared_ptr<const CertificateSet>(set);
  }

  const CertificateFetch fetch_;
  const SteadyClock now_;
  std::mutex mu_;
  std::shared_ptr<const CertificateSet> cached_;
  std::chrono::steady_clock::time_point expires_;
  std::shared_future<SharedCertificates> in_flight_;
};

}  // namespace

std::unique_ptr<CertificateSource> NewCachedCertificateSource(CertificateFetch fetch,
                                                              SteadyClock now) {
  return std::make_unique<CachedCertificateSource>(std::move(fetch), std::move(now));
}

std::unique_ptr<CertificateSource> NewCachedCertificateSource(std::string cert_url) {
  return NewCachedCertificateSource([url = std::move(cert_url)] { return googlePublicKeys(url); },
                                    [] { return std::chrono::steady_clock::now(); });
}

}  // namespace quelto::server

/*
 * Keeps the issuer's certificate set and, on each Certificates call under one mutex, returns it
 * fresh, serves it stale while a refresh runs, repeats a held failure, fetches on the caller's
 * thread, or waits on a fetch under way. Each fetch publishes a shared future in in_flight_ before
 * the lock is dropped, so concurrent callers join it instead of starting another. Settle clears
 * that future and records the outcome. Background fetches run on one refresher thread, started on
 * first use and joined by the destructor.
 */
#include "server/auth/certificate_source.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quelto::server {
namespace {

using SharedCertificates = Result<std::shared_ptr<const CertificateSet>>;
using TimePoint = std::chrono::steady_clock::time_point;

// The fetch's max-age travels beside the result, since the shared result handed to waiters carries
// only the set.
struct Fetched {
  SharedCertificates result;
  std::optional<std::chrono::seconds> max_age;
};

class CachedCertificateSource final : public CertificateSource {
 public:
  CachedCertificateSource(CertificateFetch fetch, SteadyClock now, CertificateTiming timing)
      : fetch_(std::move(fetch)), now_(std::move(now)), timing_(timing) {}

  ~CachedCertificateSource() override {
    {
      // stopping_ is set under mu_ so the refresher's wait predicate is sure to see it; the join
      // keeps that thread from touching members after destruction.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (refresher_.joinable()) refresher_.join();
  }

  SharedCertificates Certificates() override {
    std::unique_lock lock(mu_);
    const TimePoint now = now_();
    if (cached_ && now < expires_) return cached_;
    // Example with max-age 300 s and max_stale 24 h, fetched at t=0: calls before t=300 return
    // above; from 300 until 86700 this branch serves the old set, and a failed refresh leaves
    // cached_ in place, so it keeps being served.
    if (cached_ && now < expires_ + timing_.max_stale) {
      // Serve the previous set while a refresh runs behind.
      if (!in_flight_.valid() && now >= retry_after_) StartInBackground(lock);
      return cached_;
    }
    if (failure_ && now < retry_after_) return *failure_;
    if (!in_flight_.valid()) {
      // With the 60 s interval, a caller without a set at t=0 fetches itself; another at t=30,
      // with nothing in flight, hands the fetch to the refresher thread and waits for it.
      if (!last_worker_fetch_ || now - *last_worker_fetch_ >= timing_.worker_fetch_interval) {
        last_worker_fetch_ = now;
        return FetchHere(lock);
      }
      StartInBackground(lock);
    }
    // Copied before unlocking, because Settle resets in_flight_.
    std::shared_future<SharedCertificates> shared = in_flight_;
    lock.unlock();
    // On a timeout the fetch goes on and still settles for later callers.
    if (shared.wait_for(timing_.wait_limit) != std::future_status::ready) {
      return Error("Authentication failed");
    }
    return shared.get();
  }

 private:
  // Fetches on the calling thread; others asking meanwhile wait for it.
  SharedCertificates FetchHere(std::unique_lock<std::mutex>& lock) {
    std::promise<SharedCertificates> promise;
    // Published before unlocking, so callers arriving during the fetch wait on it rather than
    // fetching again.
    in_flight_ = promise.get_future().share();
    lock.unlock();
    Fetched fetched = fetchOnce();
    lock.lock();
    Settle(fetched);
    lock.unlock();
    promise.set_value(fetched.result);
    return fetched.result;
  }

  // Hands a fetch to the refresher thread, started on first use.
  void StartInBackground(std::unique_lock<std::mutex>&) {
    // A fresh promise each time, since a promise can be satisfied only once; the caller holds mu_.
    background_ = std::promise<SharedCertificates>();
    in_flight_ = background_.get_future().share();
    requested_ = true;
    if (!refresher_.joinable()) refresher_ = std::thread([this] { RefreshLoop(); });
    wake_.notify_one();
  }

  void RefreshLoop() {
    std::unique_lock lock(mu_);
    while (true) {
      // requested_ keeps a notify sent before this thread waits from being lost.
      wake_.wait(lock, [this] { return requested_ || stopping_; });
      if (stopping_) {
        // A pending request is answered, so its waiters get a value before the thread ends.
        if (requested_) background_.set_value(Error("Authentication failed"));
        return;
      }
      requested_ = false;
      lock.unlock();
      Fetched fetched = fetchOnce();
      lock.lock();
      Settle(fetched);
      background_.set_value(fetched.result);
    }
  }

  // Keeps the outcome of a fetch: a set for its max-age (a set without one
  // is not kept), a failure for the failure hold. Called with mu_ held.
  void Settle(const Fetched& fetched) {
    in_flight_ = {};
    const TimePoint now = now_();
    const SharedCertificates& result = fetched.result;
    if (!result.ok()) {
      failure_ = result.error();
      retry_after_ = now + timing_.failure_hold;
      return;
    }
    failure_.reset();
    // Cleared so that the stale branch may start a refresh at once.
    retry_after_ = {};
    if (fetched.max_age) {
      cached_ = *result;
      expires_ = now + *fetched.max_age;
    } else {
      // That set still goes to this caller and the waiters, but the next call fetches again.
      cached_.reset();
    }
  }

  // Runs the fetch; never throws, so waiters always get a value.
  Fetched fetchOnce() {
    std::optional<Result<CertificateDocument>> fetched;
    try {
      // Exceptions derived from std::exception become an error result; the optional lets the
      // Result be built inside the try.
      fetched.emplace(fetch_());
    } catch (const std::exception& e) {
      return {Error(std::string("certificate fetch failed: ") + e.what()), std::nullopt};
    }
    Result<CertificateDocument>& document = *fetched;
    if (!document.ok()) return {document.error(), std::nullopt};
    auto set = std::make_shared<const CertificateSet>(std::move(document->certificates));
    return {std::shared_ptr<const CertificateSet>(set), document->max_age};
  }

  const CertificateFetch fetch_;
  const SteadyClock now_;
  const CertificateTiming timing_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::shared_ptr<const CertificateSet> cached_;
  TimePoint expires_;
  std::optional<Error> failure_;
  TimePoint retry_after_;
  std::optional<TimePoint> last_worker_fetch_;
  std::shared_future<SharedCertificates> in_flight_;
  std::promise<SharedCertificates> background_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread refresher_;
};

}  // namespace

std::unique_ptr<CertificateSource> NewCachedCertificateSource(CertificateFetch fetch,
                                                              SteadyClock now,
                                                              CertificateTiming timing) {
  return std::make_unique<CachedCertificateSource>(std::move(fetch), std::move(now), timing);
}

std::unique_ptr<CertificateSource> NewCachedCertificateSource(std::string cert_url) {
  return NewCachedCertificateSource([url = std::move(cert_url)] { return googlePublicKeys(url); },
                                    [] { return std::chrono::steady_clock::now(); });
}

}  // namespace quelto::server

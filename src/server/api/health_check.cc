/*
 * Answers /healthz from a store read run on its own detached thread, which fills a shared Probe
 * that callers wait on until its deadline. running_ tracks at most one probe: a caller joins one
 * still running, else starts a new one. The thread holds the Probe by shared_ptr, so the Probe
 * stays valid after every caller has stopped waiting.
 */
#include "server/api/health_check.h"

#include <thread>

namespace quelto::server {

// done and ok are written only by the reading thread and only under `mutex`; the deadline is fixed
// at creation.
struct HealthCheck::Probe {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool ok = false;
  std::chrono::steady_clock::time_point deadline;
};

HealthCheck::HealthCheck(storage::EntityStore& store, std::chrono::milliseconds limit)
    : store_(store), limit_(limit) {}

bool HealthCheck::Healthy() {
  std::shared_ptr<Probe> probe;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
      std::lock_guard<std::mutex> probe_lock(running_->mutex);
      // A finished probe is replaced, so each check after it reads the store again; an unfinished
      // one is joined with its first deadline, so a late caller may wait less than limit_, or not
      // at all.
      if (!running_->done) probe = running_;
    }
    if (!probe) {
      probe = std::make_shared<Probe>();
      probe->deadline = std::chrono::steady_clock::now() + limit_;
      running_ = probe;
      // Detached so that a stuck store cannot hold the answer; the
      // destructor waits for it instead.
      std::thread([probe, &store = store_] {
        // Nothing is stored under this key: "no such entity" is a good answer.
        Result<storage::PropertyList> read = store.Get(storage::Key{"HealthCheck", "probe"});
        std::lock_guard<std::mutex> probe_lock(probe->mutex);
        probe->ok = read.ok() || read.error().Is(ErrorCode::kNoSuchEntity);
        probe->done = true;
        probe->done_cv.notify_all();
      }).detach();
    }
  }
  std::unique_lock<std::mutex> lock(probe->mutex);
  probe->done_cv.wait_until(lock, probe->deadline, [&probe] { return probe->done; });
  // A wait that reached the deadline leaves done false, which counts as unhealthy.
  return probe->done && probe->ok;
}

HealthCheck::~HealthCheck() {
  std::shared_ptr<Probe> probe;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    probe = running_;
  }
  if (!probe) return;
  std::unique_lock<std::mutex> lock(probe->mutex);
  // Waits without a limit for the last probe that was started.
  probe->done_cv.wait(lock, [&probe] { return probe->done; });
}

bool HealthCheck::Handles(const Request& request) {
  std::string_view target = request.message.target();
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view method = request.method();
  return path == "/healthz" && (method == "GET" || method == "HEAD");
}

void HealthCheck::Serve(const Request&, Response& response) {
  const bool healthy = Healthy();
  response.result(healthy ? http::status::ok : http::status::service_unavailable);
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  response.body() = healthy ? R"({"status":"ok"})" : R"({"status":"unavailable"})";
}

}  // namespace quelto::server

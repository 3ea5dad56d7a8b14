// GET /healthz, for load balancers and service managers: 200 {"status":"ok"}
// when the store answers a trivial read in time, else 503
// {"status":"unavailable"}. No authentication, and never any detail: the
// answer says whether to send traffic here, nothing about why not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "server/host/http_message.h"
#include "server/storage/entity_store.h"

namespace quelto::server {

class HealthCheck {
 public:
  // `store` outlives the check and every read it started.
  explicit HealthCheck(storage::EntityStore& store,
                       std::chrono::milliseconds limit = std::chrono::seconds(1));
  // Waits for a read under way: the store's own time limits end it.
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // Whether the store answered a read within the limit. A read that hangs
  // is not waited for twice: while it runs, later checks fail at once
  // instead of piling more reads onto a stuck store.
  bool Healthy();

  // Whether `request` is GET or HEAD of /healthz (a query is ignored).
  static bool Handles(const Request& request);
  // Writes the answer to a request that Handles() accepted.
  void Serve(const Request& request, Response& response);

 private:
  struct Probe;
  storage::EntityStore& store_;
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::shared_ptr<Probe> running_;  // the read under way, if any
};

}  // namespace quelto::server

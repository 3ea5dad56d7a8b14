// Removes audit events older than the kept days while the service runs: once
// at start and then every hour, from a thread of its own.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/storage/entity_store.h"

namespace quelto::server {

class AuditRetention {
 public:
  // Does nothing when `keep_days` is 0 (no events are recorded then).
  AuditRetention(storage::EntityStore& store, int keep_days);
  AuditRetention(const AuditRetention&) = delete;
  AuditRetention& operator=(const AuditRetention&) = delete;
  // Stops the thread, waiting for a pruning under way.
  ~AuditRetention();

 private:
  void Run();

  storage::EntityStore& store_;
  const int keep_days_;
  std::mutex mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quelto::server

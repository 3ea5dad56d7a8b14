// Removes audit events older than the kept days while the service runs: once
// at start and then every hour, from a thread of its own.
#pragma once

#include <memory>

#include "server/host/periodic_task.h"
#include "server/storage/entity_store.h"

namespace quelto::server {

class AuditRetention {
 public:
  // Does nothing when `keep_days` is 0 (no events are recorded then).
  AuditRetention(storage::EntityStore& store, int keep_days);

 private:
  std::unique_ptr<PeriodicTask> pruning_;
};

}  // namespace quelto::server

/*
 * Sets up an hourly task that prunes audit events older than keep_days days. A zero or negative
 * keep_days schedules nothing, and failures are only logged; the task holds `store` by reference.
 */
#include "server/admin/audit_retention.h"

#include <chrono>

#include "model/rfc3339.h"
#include "server/host/request_log.h"

namespace quelto::server {

AuditRetention::AuditRetention(storage::EntityStore& store, int keep_days) {
  if (keep_days <= 0) return;
  pruning_ = std::make_unique<PeriodicTask>(std::chrono::hours(1), [&store, keep_days] {
    std::int64_t before = NowUtc().unix_seconds - std::int64_t{keep_days} * 86400;
    Status pruned = store.PruneAudit(before);
    if (!pruned.ok()) {
      WriteLogLine(LogLevel::kError, "audit retention: " + pruned.error().message());
    }
  });
}

}  // namespace quelto::server

#include "server/admin/audit_retention.h"

#include <chrono>

#include "model/rfc3339.h"
#include "server/host/request_log.h"

namespace quelto::server {

AuditRetention::AuditRetention(storage::EntityStore& store, int keep_days)
    : store_(store), keep_days_(keep_days) {
  if (keep_days_ > 0) thread_ = std::thread([this] { Run(); });
}

AuditRetention::~AuditRetention() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AuditRetention::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    std::int64_t before = NowUtc().unix_seconds - std::int64_t{keep_days_} * 86400;
    Status pruned = store_.PruneAudit(before);
    if (!pruned.ok()) {
      WriteLogLine(LogLevel::kError, "audit retention: " + pruned.error().message());
    }
    lock.lock();
    stop_signal_.wait_for(lock, std::chrono::hours(1), [this] { return stopping_; });
  }
}

}  // namespace quelto::server

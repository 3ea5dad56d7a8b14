#include "server/storage/postgres/pg_version_vacuum.h"

#include <utility>

namespace quelto::storage::postgres {

VersionVacuum::VersionVacuum(Opener open)
    : open_(std::move(open)), worker_([this] { Vacuum(); }) {}

void VersionVacuum::Added(std::uint64_t versions) {
  const std::uint64_t before = added_.fetch_add(versions, std::memory_order_relaxed);
  if (before / kEvery != (before + versions) / kEvery) worker_.Wake();
}

void VersionVacuum::Vacuum() {
  if (!connection_ || !connection_->LooksAlive()) {
    Result<std::unique_ptr<Connection>> opened = open_();
    // Autovacuum still comes by; the next wake tries again.
    if (!opened.ok()) return;
    connection_ = std::move(*opened);
  }
  // A role that does not own the table is warned, not refused, and nothing
  // else here needs the outcome.
  (void)connection_->ExecuteConstant("VACUUM (SKIP_LOCKED) config_version");
}

}  // namespace quelto::storage::postgres

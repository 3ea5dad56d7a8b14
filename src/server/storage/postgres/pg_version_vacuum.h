// Vacuums config_version once this process has added a number of versions
// since it last did. A version added beyond a set's kept ones leaves a dead
// row behind, and autovacuum looks at a database at most once a minute
// (autovacuum_naptime): under one busy set the table grew to 150 MB in half
// a minute with 50 rows alive, and every version's statement slowed as it
// read more of it. SKIP_LOCKED: while another instance vacuums, that one
// does for both.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "model/result.h"
#include "server/storage/on_demand_worker.h"
#include "server/storage/postgres/pg_connection.h"

namespace quelto::storage::postgres {

class VersionVacuum {
 public:
  using Opener = std::function<Result<std::unique_ptr<Connection>>()>;

  // Versions added between vacuums; at a few thousand a second, one every
  // second or two, each over a table of some 10 MB.
  static constexpr std::uint64_t kEvery = 10'000;

  // `open` gives the vacuum its connection, opened when first needed.
  explicit VersionVacuum(Opener open);

  // Counts `versions` that a transaction added and committed.
  void Added(std::uint64_t versions);

 private:
  void Vacuum();

  Opener open_;
  std::atomic<std::uint64_t> added_{0};
  std::unique_ptr<Connection> connection_;  // the worker's alone
  OnDemandWorker worker_;
};

}  // namespace quelto::storage::postgres

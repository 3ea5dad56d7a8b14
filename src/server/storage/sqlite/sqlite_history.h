// Versions and audit events in the SQLite database; each works on a
// connection inside the caller's transaction (or on its own for reads).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/result.h"
#include "server/storage/history_records.h"
#include "server/storage/sqlite/sqlite_connection.h"

namespace quelto::storage::sqlite {

// AppendVersion without reading the new number back.
Status RecordVersion(Connection& c, const VersionRecord& version, int keep);
Result<std::int64_t> AppendVersion(Connection& c, const VersionRecord& version, int keep);
Result<VersionRecord> GetVersion(Connection& c, std::string_view account, std::string_view name,
                                 std::int64_t number);
Result<std::vector<VersionRecord>> ListVersions(Connection& c, std::string_view account,
                                                std::string_view name, const Page& page);
Result<std::vector<VersionRecord>> ScanVersions(Connection& c, const VersionCursor& after,
                                                std::int64_t limit);
Result<bool> ReplaceVersionRecord(Connection& c, const VersionRecord& version,
                                  std::string_view expected);
Status AddAudit(Connection& c, const AuditEvent& event);
Result<std::vector<AuditEvent>> ListAudit(Connection& c, std::string_view account,
                                          std::int64_t since, const Page& page);
Status PruneAudit(Connection& c, std::int64_t before);

}  // namespace quelto::storage::sqlite

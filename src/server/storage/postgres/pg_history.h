// Versions and audit events in the PostgreSQL database; each works through a
// connection on its own or through the caller's transaction. Appends come
// also as statements, for a transaction to send along with others.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/result.h"
#include "server/storage/history_records.h"
#include "server/storage/postgres/pg_connection.h"

namespace quelto::storage::postgres {

// Statements that create the tables and indexes when missing; run inside the
// schema transaction.
extern const char kHistorySchema[];

// The statement that appends `version` (and prunes to the newest `keep`);
// its one row holds the number assigned.
Result<QueuedStatement> AppendVersionStatement(const VersionRecord& version, int keep);
QueuedStatement AddAuditStatement(const AuditEvent& event);

Result<std::int64_t> AppendVersion(StatementRunner& c, const VersionRecord& version, int keep);
Result<VersionRecord> GetVersion(StatementRunner& c, std::string_view account,
                                 std::string_view name, std::int64_t number);
Result<std::vector<VersionRecord>> ListVersions(StatementRunner& c, std::string_view account,
                                                std::string_view name, const Page& page);
Result<std::vector<VersionRecord>> ScanVersions(StatementRunner& c, const VersionCursor& after,
                                                std::int64_t limit);
Result<bool> ReplaceVersionRecord(StatementRunner& c, const VersionRecord& version,
                                  std::string_view expected);
Status AddAudit(StatementRunner& c, const AuditEvent& event);
Result<std::vector<AuditEvent>> ListAudit(StatementRunner& c, std::string_view account,
                                          std::int64_t since, const Page& page);
Status PruneAudit(StatementRunner& c, std::int64_t before);

}  // namespace quelto::storage::postgres

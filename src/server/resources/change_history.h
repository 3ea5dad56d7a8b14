// What a change leaves behind: a version of the config set (unless the
// service keeps none) and an audit event, both written in the change's own
// transaction so that they stand or fall with it. Also the JSON forms of
// versions and audit events.
#pragma once

#include <string>
#include <string_view>

#include "model/config_map.h"
#include "model/result.h"
#include "server/api/app_context.h"
#include "server/resources/stored_config_map.h"
#include "server/storage/entity_store.h"

namespace quelto::server {

// Records `action` on `record` (for a delete: the record removed) by the
// caller, with the hash the set had before ("" when it was absent). The
// version holds the record's sealed values as the set's row does.
Status RecordConfigSetChange(storage::Transaction& tx, const AppContext& ctx,
                             std::string_view action, std::string_view hash_before,
                             const StoredConfigMap& record);

// Records an audit event of the caller's account about `target`.
Status RecordAudit(storage::Transaction& tx, const AppContext& ctx, std::string_view action,
                   std::string_view target);

// A version's values; a version reads only under the account id and name it
// was recorded for.
Result<std::optional<KeyValues>> DecodeVersionValues(const storage::VersionRecord& version,
                                                     const storage::SecretBox* box);

// {"version":…,"time":…,"action":…,"actor":…,"state":…,"hash":…,"key_count":…}
// and, with values, "key_values" last.
std::string VersionJson(const storage::VersionRecord& version,
                        const std::optional<KeyValues>* values = nullptr);
// {"id":…,"time":…,"actor":…,"action":…,"target":…,"remote_address":…,
// "hash_before":…,"hash_after":…,"count":…}
std::string AuditJson(const storage::AuditEvent& event);

}  // namespace quelto::server

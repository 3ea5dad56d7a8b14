/*
 * Writes the records that a config set change or another action leaves in the store, and renders
 * those records as JSON. RecordConfigSetChange adds a version and then an audit event, each
 * switched off by its own service setting, inside the caller's transaction. An error from either
 * one therefore fails the whole callback. Times are stored as Unix seconds and written out in RFC
 * 3339.
 */
#include "server/resources/change_history.h"

#include "model/json_text.h"
#include "model/rfc3339.h"
#include "server/resources/sealed_values.h"

namespace quelto::server {

namespace {

// Only the seconds are set; every other Timestamp field keeps its default.
std::string TimeText(std::int64_t unix_seconds) {
  Timestamp t;
  t.unix_seconds = unix_seconds;
  return FormatRfc3339(t);
}

// Fills the fields that every audit event shares from the request context, stamped with the
// current time. hash_before, hash_after and count keep their defaults unless the caller sets them.
storage::AuditEvent NewEvent(const AppContext& ctx, std::string_view action,
                             std::string_view target) {
  storage::AuditEvent event;
  event.account = ctx.AccountId();
  event.time = NowUtc().unix_seconds;
  event.actor = ctx.Actor();
  event.action = std::string(action);
  event.target = std::string(target);
  event.remote = ctx.RemoteAddress;
  return event;
}

}  // namespace

Result<std::optional<KeyValues>> DecodeVersionValues(const storage::VersionRecord& version,
                                                     const storage::SecretBox* box) {
  // The account and name come from the version itself, not from the request.
  return OpenValues(version.record, version.account, version.name, box);
}

Status RecordConfigSetChange(storage::Transaction& tx, const AppContext& ctx,
                             std::string_view action, std::string_view hash_before,
                             const StoredConfigMap& stored) {
  const ConfigMap& record = stored.map;
  const Service& service = ctx.service();
  // A keep_versions of zero or less records no version; otherwise the setting is passed to
  // RecordVersion with the version.
  if (service.keep_versions > 0) {
    storage::VersionRecord version;
    version.account = record.account_id;
    version.name = record.name;
    version.time = NowUtc().unix_seconds;
    version.action = std::string(action);
    version.actor = ctx.Actor();
    version.state = record.state;
    version.hash = record.hash;
    // An absent map counts as zero keys.
    version.key_count = record.key_values ? static_cast<std::int64_t>(record.key_values->size()) : 0;
    Result<std::string> sealed = stored.SealedValues();
    // A sealing failure returns before anything is written, and the caller's transaction fails
    // with it.
    if (!sealed.ok()) return sealed.error();
    version.record = std::move(*sealed);
    Status recorded = tx.RecordVersion(version, service.keep_versions);
    if (!recorded.ok()) return recorded;
  }
  // Audit is off when keep_audit_days is zero or less; in that case a version may already have
  // been written above.
  if (service.keep_audit_days <= 0) return Status();
  storage::AuditEvent event = NewEvent(ctx, action, record.name);
  event.hash_before = std::string(hash_before);
  // After a delete the set has no hash. For example, deleting a set hashed H records H before and
  // "" after.
  event.hash_after = action == "delete" ? std::string() : record.hash;
  return tx.AddAudit(event);
}

Status RecordAudit(storage::Transaction& tx, const AppContext& ctx, std::string_view action,
                   std::string_view target) {
  // Same switch as for config set changes: with no audit days, no event is written.
  if (ctx.service().keep_audit_days <= 0) return Status();
  return tx.AddAudit(NewEvent(ctx, action, target));
}

std::string VersionJson(const storage::VersionRecord& v, const std::optional<KeyValues>* values) {
  json::Writer writer;
  writer.BeginObject()
      .Key("version")
      .Int(v.number)
      .Key("time")
      .String(TimeText(v.time))
      .Key("action")
      .String(v.action)
      .Key("actor")
      .String(v.actor)
      .Key("state")
      .String(v.state)
      .Key("hash")
      .String(v.hash)
      .Key("key_count")
      .Int(v.key_count);
  // key_values appears only when the caller passes values, and it always follows key_count.
  if (values != nullptr) writer.Key("key_values").StringMap(*values);
  writer.EndObject();
  return writer.Take();
}

std::string AuditJson(const storage::AuditEvent& e) {
  json::Writer writer;
  writer.BeginObject()
      .Key("id")
      .Int(e.id)
      .Key("time")
      .String(TimeText(e.time))
      .Key("actor")
      .String(e.actor)
      .Key("action")
      .String(e.action)
      .Key("target")
      .String(e.target)
      .Key("remote_address")
      .String(e.remote)
      .Key("hash_before")
      .String(e.hash_before)
      .Key("hash_after")
      .String(e.hash_after)
      .Key("count")
      .Int(e.count)
      .EndObject();
  return writer.Take();
}

}  // namespace quelto::server

/*
 * Serves the version list, a single version with its values, restore, and the audit list, all for
 * the caller's account. Bad paging answers 400 and store failures answer 500. The single-version
 * and restore routes answer 404 when versions are not kept or the version number is unusable. The
 * two list handlers render JSON arrays through JsonArray. Restore does its work inside
 * ctx.store().RunChange: it re-reads the current row, writes the version's values back as a
 * writable set, and records the change through RecordConfigSetChange.
 */
#include "server/resources/history_handlers.h"

#include <limits>

#include "server/api/query_params.h"
#include "server/api/shared_errors.h"
#include "server/host/request_log.h"
#include "server/resources/account_limits.h"
#include "server/resources/change_history.h"
#include "server/resources/config_set_owner.h"
#include "server/resources/sealed_values.h"

namespace quelto::server {

namespace {

// The largest ?limit= that ReadPage passes as QueryNumber's upper bound.
constexpr std::int64_t kMaxPage = 1000;

// An absent parameter leaves the page's own default in place, and a QueryNumber error is returned
// as it is, for the caller to answer 400.
Result<storage::Page> ReadPage(const Request& r) {
  storage::Page page;
  std::string_view target = r.message.target();
  auto limit = QueryNumber(target, "limit", 1, kMaxPage);
  if (!limit.ok()) return limit.error();
  if (*limit) page.limit = **limit;
  auto before = QueryNumber(target, "before", 1, std::numeric_limits<std::int64_t>::max());
  if (!before.ok()) return before.error();
  if (*before) page.before = **before;
  return page;
}

// The route's version number; 0 when it is none.
std::int64_t VersionNumber(const Request& r) {
  std::string_view text = r.Var("version");
  // At most 18 digits can never overflow int64, whose largest value has 19 digits. A longer text
  // or any non-digit gives 0, which the handlers answer 404. For example "007" gives 7, while "0"
  // and "12a" both give 0.
  if (text.empty() || text.size() > 18) return 0;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Joins each item's JSON with commas inside brackets, so an empty vector gives "[]".
template <typename T, typename F>
std::string JsonArray(const std::vector<T>& items, F to_json) {
  std::string body = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) body += ',';
    body += to_json(items[i]);
  }
  return body + "]";
}

}  // namespace

Outcome ConfigSetVersionsHandler::Get(AppContext& ctx, Response& w, const Request& r) {
  std::string name(r.Var("name"));
  if (name.empty()) return Outcome::Fail(400, Error("No name provided"));
  Result<storage::Page> page = ReadPage(r);
  if (!page.ok()) return Outcome::Fail(400, page.error());
  std::vector<storage::VersionRecord> found;
  // When versions are not kept, the list answers an empty array rather than an error, while the
  // single-version and restore routes answer 404.
  if (ctx.service().keep_versions > 0) {
    auto listed = ctx.service().store->ListVersions(ctx.AccountId(), name, *page);
    if (!listed.ok()) return Outcome::Fail(500, listed.error());
    found = std::move(*listed);
  }
  w.body() = JsonArray(found, [](const storage::VersionRecord& v) { return VersionJson(v); });
  return {};
}

Outcome ConfigSetVersionHandler::Get(AppContext& ctx, Response& w, const Request& r) {
  std::string name(r.Var("name"));
  std::int64_t number = VersionNumber(r);
  // A missing name, an unusable number, or versions being off all answer the same 404.
  if (name.empty() || number == 0 || ctx.service().keep_versions <= 0) {
    return Outcome::Fail(404, NotFound());
  }
  auto version = ctx.service().store->GetVersion(ctx.AccountId(), name, number);
  if (!version.ok()) {
    // Only a missing version is 404; any other store error is 500.
    int status = version.error().Is(ErrorCode::kNoSuchEntity) ? 404 : 500;
    return Outcome::Fail(status, version.error());
  }
  // Values that do not open or decode with the service's box are a server failure, not the
  // caller's.
  auto values = DecodeVersionValues(*version, ctx.service().secrets);
  if (!values.ok()) return Outcome::Fail(500, values.error());
  w.body() = VersionJson(*version, &*values);
  return {};
}

Outcome ConfigSetRestoreHandler::Post(AppContext& ctx, Response& w, const Request& r) {
  std::string name(r.Var("name"));
  std::int64_t number = VersionNumber(r);
  if (name.empty() || number == 0 || ctx.service().keep_versions <= 0) {
    return Outcome::Fail(404, NotFound());
  }
  const std::string& account = ctx.AccountId();
  const storage::SecretBox* box = ctx.service().secrets;
  StoredConfigMap written(box);
  // The lambda can return only a Status, so the HTTP status travels out through this variable. It
  // and written are reset at the top of the lambda, so each run starts from the same state.
  int failure_status = 400;
  // The change is keyed on the set's index key; when IndexKey gives none, a default Key is used.
  const storage::Key key = StoredConfigMap(box, account, name).IndexKey().value_or(storage::Key{});
  Status committed = ctx.store().RunChange(key, [&](storage::Transaction& tx) {
    written = StoredConfigMap(box, account, name);
    failure_status = 400;
    StoredConfigMap existing(box);
    // Only the existing row's owner, state and hash are needed, so its values stay sealed and
    // nothing is opened inside the transaction.
    existing.open_values = false;
    Status read = storage::Get(tx, written.IndexKey(), existing);
    std::optional<std::string> current_hash;
    // ReadFilled also accepts the field mismatch that every stored set reports. A row owned by
    // someone else is a name clash, a locked row refuses the restore, and otherwise the row's hash
    // becomes the change's previous hash.
    if (ReadFilled(read)) {
      if (!OwnedBy(existing, account, name)) return Status(Error("Name not available"));
      if (existing.map.state == kStateLocked) return Status(errConfigurationLocked());
      current_hash = existing.map.hash;
    } else if (!read.error().Is(ErrorCode::kNoSuchEntity)) {
      return read;
    } else {
      // Bringing a deleted set back adds a set like a create does.
      Status room = CheckAccountLimit(tx, kConfigMapKind, "config sets", account,
                                      ctx.service().max_sets_per_account);
      if (!room.ok()) return room;
    }
    Result<storage::VersionRecord> version = tx.GetVersion(account, name, number);
    if (!version.ok()) {
      // A version missing inside the transaction answers 404.
      if (!version.error().Is(ErrorCode::kNoSuchEntity)) return Status(version.error());
      failure_status = 404;
      return Status(NotFound());
    }
    auto values = DecodeVersionValues(*version, box);
    if (!values.ok()) {
      // A version whose values do not decode answers 500.
      failure_status = 500;
      return Status(values.error());
    }
    written.map.key_values = std::move(*values);
    // Sealed for this set's account and name, so the row and the new version
    // take it as it is.
    if (ValuesAreSealed(version->record)) written.sealed_values = version->record;
    written.map.hash = version->hash;
    written.map.state = std::string(kStateWritable);
    Status put = storage::Put(tx, written);
    if (!put.ok()) return put;
    // When the set did not exist (a deleted set being restored), the previous hash is the empty
    // string.
    return RecordConfigSetChange(tx, ctx, "restore", current_hash.value_or(""), written);
  });
  // On success, written holds what the last run of the lambda put.
  if (!committed.ok()) return Outcome::Fail(failure_status, committed.error());
  return RespondJsonOne(w, written);
}

Outcome AuditHandler::Get(AppContext& ctx, Response& w, const Request& r) {
  Result<storage::Page> page = ReadPage(r);
  if (!page.ok()) return Outcome::Fail(400, page.error());
  auto events = ctx.service().store->ListAudit(ctx.AccountId(), 0, *page);
  if (!events.ok()) return Outcome::Fail(500, events.error());
  w.body() = JsonArray(*events, [](const storage::AuditEvent& e) { return AuditJson(e); });
  return {};
}

}  // namespace quelto::server

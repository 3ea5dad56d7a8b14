#include "model/json_text.h"
#include "server/api/shared_errors.h"
#include "server/host/request_log.h"
#include "server/resources/account_limits.h"
#include "server/resources/change_history.h"
#include "server/resources/config_set_handlers.h"
#include "server/resources/config_set_owner.h"
#include "server/resources/sealed_values.h"
#include "server/resources/write_preconditions.h"

namespace quelto::server {

Outcome ConfigSetsHandler::Post(AppContext& ctx, Response& w, const Request& r) {
  ConfigMap record;
  ConfigMapDecoding decoded = DecodeConfigMapBody(ctx.RequestBody, record);
  if (!decoded.outcome.ok()) ctx.log().Info(decoded.outcome.error().message());
  // A name or map that did not decode would store something the caller never
  // sent (a wiped map, an emptied value): refuse it. Other members are set or
  // recomputed by the service, so their failures are only logged.
  if (decoded.content_failure) return Outcome::Fail(400, *decoded.content_failure);
  if (!IsValidConfigSetName(record.name)) {
    return Outcome::Fail(400, Error("Name must be alphanumeric and not contain any spaces."));
  }
  if (Status fits = CheckStoredTextLengths(record); !fits.ok())
    return Outcome::Fail(400, fits.error());
  if (record.key_values) record.key_values->erase("");
  record.state.clear();
  Status hashed = record.EnsureHash();
  if (!hashed.ok()) return Outcome::Fail(400, hashed.error());
  record.account_id = ctx.AccountId();

  const RequestLog& log = ctx.log();
  const WritePreconditions preconditions = WritePreconditions::FromRequest(r);
  bool precondition_failed = false;
  const storage::SecretBox* box = ctx.service().secrets;
  StoredConfigMap written(box, record);
  // The values' JSON text is sealed and then answered with, written once.
  WipedText values_json;
  if (Status sealed = written.SealAhead(values_json); !sealed.ok()) {
    return Outcome::Fail(400, sealed.error());
  }
  const storage::Key key = written.IndexKey().value_or(storage::Key{});
  Status committed = ctx.store().RunChange(key, [&](storage::Transaction& tx) {
    // Each attempt starts again from the request's record, of which an
    // attempt sets only the state (a copy of the whole record here would be
    // made by the store's writer, which every other write waits for).
    written.map.state.clear();
    precondition_failed = false;
    StoredConfigMap existing(box);
    existing.open_values = false;
    Status read = storage::Get(tx, written.IndexKey(), existing);
    std::optional<std::string> current_hash;
    if (ReadFilled(read)) {
      if (!OwnedBy(existing, record.account_id, record.name)) {
        return Status(Error("Name not available"));
      }
      current_hash = existing.map.hash;
    } else if (!read.error().Is(ErrorCode::kNoSuchEntity)) {
      log.Error(read.error().message());
      return read;
    }
    if (!preconditions.Allow(current_hash)) {
      precondition_failed = true;
      return Status(Error("Precondition Failed"));
    }
    if (current_hash) {
      written.map.state = existing.map.state;
      log.Info("Found entity " + QuoteForLog(existing.map.state));
      if (existing.map.state == kStateLocked) return Status(errConfigurationLocked());
    } else {
      log.Info("No such entity, so set to initial state " + read.error().message());
      if (written.map.state.empty()) written.map.state = std::string(kStateWritable);
      Status room = CheckAccountLimit(tx, kConfigMapKind, "config sets", record.account_id,
                                      ctx.service().max_sets_per_account);
      if (!room.ok()) return room;
    }
    Status put = storage::Put(tx, written);
    if (!put.ok()) return put;
    log.Error(written.IndexKey()->ToString());
    return RecordConfigSetChange(tx, ctx, current_hash ? "replace" : "create",
                                 current_hash.value_or(""), written);
  });
  if (!committed.ok()) return Outcome::Fail(precondition_failed ? 412 : 400, committed.error());
  w.body() = written.map.ToJsonWithValues(values_json.text);
  return {};
}

Outcome ConfigSetsHandler::Get(AppContext& ctx, Response& w, const Request&) {
  std::vector<StoredConfigMap> found;
  Status queried = storage::Query(ctx.store(), kConfigMapKind, {{"AccountId", ctx.AccountId()}},
                                  found, StoredConfigMap(ctx.service().secrets));
  if (!ReadFilled(queried)) return Outcome::Fail(500, queried.error());
  return RespondJsonArray(w, std::move(found));
}

}  // namespace quelto::server

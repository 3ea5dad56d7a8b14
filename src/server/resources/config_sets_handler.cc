#include "model/json_text.h"
#include "server/api/shared_errors.h"
#include "server/host/request_log.h"
#include "server/resources/config_set_handlers.h"
#include "server/resources/config_set_owner.h"

namespace quelto::server {

Outcome ConfigSetsHandler::Post(AppContext& ctx, Response& w, const Request&) {
  ConfigMap record;
  Status decoded = DecodeConfigMap(ctx.RequestBody, record);
  if (!decoded.ok()) ctx.log().Info(decoded.error().message());
  if (!IsValidConfigSetName(record.name)) {
    return Outcome::Fail(400, Error("Name must be alphanumeric and not contain any spaces."));
  }
  if (record.key_values) record.key_values->erase("");
  record.state.clear();
  Status hashed = record.EnsureHash();
  if (!hashed.ok()) return Outcome::Fail(400, hashed.error());
  record.account_id = ctx.AccountId();

  const RequestLog& log = ctx.log();
  StoredConfigMap written;
  Status committed = ctx.service().store->RunInTransaction([&](storage::Transaction& tx) {
    // Each attempt starts again from the request's record.
    written = StoredConfigMap(record);
    StoredConfigMap existing;
    Status read = storage::Get(tx, written.IndexKey(), existing);
    if (ReadFilled(read)) {
      if (!OwnedBy(existing, record.account_id, record.name)) {
        return Status(Error("Name not available"));
      }
      written.map.state = existing.map.state;
      log.Info("Found entity " + QuoteForLog(existing.map.state));
      if (existing.map.state == kStateLocked) return Status(errConfigurationLocked());
    } else if (read.error().Is(ErrorCode::kNoSuchEntity)) {
      log.Info("No such entity, so set to initial state " + read.error().message());
      if (written.map.state.empty()) written.map.state = std::string(kStateWritable);
    } else {
      log.Error(read.error().message());
      return read;
    }
    Status put = storage::Put(tx, written);
    if (!put.ok()) return put;
    log.Error(written.IndexKey()->ToString());
    return Status();
  });
  if (!committed.ok()) return Outcome::Fail(400, committed.error());
  return RespondJsonOne(w, written);
}

Outcome ConfigSetsHandler::Get(AppContext& ctx, Response& w, const Request&) {
  std::vector<StoredConfigMap> found;
  Status queried =
      storage::Query(*ctx.service().store, kConfigMapKind, {{"AccountId", ctx.AccountId()}}, found);
  if (!ReadFilled(queried)) return Outcome::Fail(500, queried.error());
  return RespondJsonArray(w, std::move(found));
}

}  // namespace quelto::server

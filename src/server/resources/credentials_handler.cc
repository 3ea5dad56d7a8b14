/*
 * Lists, issues and revokes the caller's API credentials. Issuing generates a credential and seals
 * it with the service's secret box. One transaction then checks the account limit, stores the
 * sealed form and records an audit event. The clear credential goes only into the POST response;
 * listings and revocations answer without the secret.
 */
#include "server/resources/credentials_handler.h"

#include "model/json_text.h"
#include "server/auth/credentials.h"
#include "server/resources/account_limits.h"
#include "server/resources/change_history.h"

namespace quelto::server {

namespace {

// The label of a credential JSON body. Every member it names must be a text
// (or null); only "name" is used.
Result<std::string> DecodeCredentialName(std::string_view body) {
  Result<nlohmann::json> parsed = json::ParseDocument(body);
  if (!parsed.ok()) return parsed.error();
  // A null body names nothing; CheckCredentialName then decides whether an empty name is allowed.
  if (parsed->is_null()) return std::string();
  if (!parsed->is_object()) {
    return Error("json: cannot unmarshal " + std::string(parsed->type_name()) +
                 " into a credential");
  }
  std::string name;
  // Each of these members may be absent or null, and any other type fails, though only the name is
  // kept.
  for (std::string_view field : {"account_id", "name", "apikey", "secret"}) {
    const nlohmann::json* member = json::FindMember(*parsed, field);
    if (member == nullptr || member->is_null()) continue;
    if (!member->is_string()) return json::TypeError(*member, field, "string");
    if (field == "name") name = member->get<std::string>();
  }
  return name;
}

}  // namespace

Outcome CredentialsHandler::Get(AppContext& ctx, Response& w, const Request&) {
  std::vector<Credentials> found;
  Status queried =
      storage::Query(ctx.store(), kCredentialKind, {{"AccountId", ctx.AccountId()}}, found);
  // A field mismatch still lists whatever was read.
  if (!queried.ok() && !queried.error().Is(ErrorCode::kFieldMismatch)) {
    return Outcome::Fail(500, queried.error());
  }
  std::vector<Credentials> shown;
  shown.reserve(found.size());
  for (const Credentials& c : found) shown.push_back(c.WithoutSecret());
  return RespondJsonArray(w, std::move(shown));
}

Outcome CredentialsHandler::Post(AppContext& ctx, Response& w, const Request&) {
  Result<std::string> name = DecodeCredentialName(ctx.RequestBody);
  if (!name.ok()) return Outcome::Fail(400, name.error());
  Status fits = CheckCredentialName(*name);
  if (!fits.ok()) return Outcome::Fail(400, fits.error());
  Result<Credentials> issued = GenerateCredentials(ctx.AccountId(), std::move(*name));
  if (!issued.ok()) return Outcome::Fail(400, issued.error());
  // Only the sealed form is stored; issued keeps the clear secret for the response.
  Result<Credentials> sealed = SealCredentials(*issued, *ctx.service().secrets);
  if (!sealed.ok()) return Outcome::Fail(400, sealed.error());
  // The limit check, the write and the audit event commit together or not at all.
  Status stored = ctx.store().RunInTransaction([&](storage::Transaction& tx) {
    Status room = CheckAccountLimit(tx, kCredentialKind, "credentials", ctx.AccountId(),
                                    ctx.service().max_credentials_per_account);
    if (!room.ok()) return room;
    Status put = storage::Put(tx, *sealed);
    if (!put.ok()) return put;
    // The audit target is the new API key.
    return RecordAudit(tx, ctx, "credential_issue", sealed->ApiKey);
  });
  if (!stored.ok()) return Outcome::Fail(400, stored.error());
  return RespondJsonOne(w, *issued);
}

Outcome CredentialsHandler::Delete(AppContext& ctx, Response& w, const Request& r) {
  std::string_view uuid = r.Var("uuid");
  // An empty uuid fails before any store read.
  if (uuid.empty()) return Outcome::Fail(400, Error("Invalid UUID"));
  Credentials stored;
  stored.ApiKey = std::string(uuid);
  Status loaded = storage::Get(ctx.store(), stored.IndexKey(), stored);
  // Any load failure, whether an absent credential or a store error, answers 400.
  if (!loaded.ok()) return Outcome::Fail(400, Error("Invalid credential"));
  // Another account's credential is refused with 403 before anything is deleted.
  if (stored.AccountId != ctx.AccountId()) return Outcome::Fail(403, Error("Access denied"));
  // The ownership check read happens outside this transaction; only the delete and its audit event
  // run inside it.
  Status removed = ctx.store().RunInTransaction([&](storage::Transaction& tx) {
    Status deleted = tx.Delete(*stored.IndexKey());
    if (!deleted.ok()) return deleted;
    return RecordAudit(tx, ctx, "credential_revoke", stored.ApiKey);
  });
  if (!removed.ok()) return Outcome::Fail(400, removed.error());
  // Only after the commit succeeds is the service's credentials object, when there is one, told to
  // forget the key.
  if (ctx.service().credentials != nullptr) ctx.service().credentials->Forget(uuid);
  return RespondJsonOne(w, stored.WithoutSecret());
}

}  // namespace quelto::server

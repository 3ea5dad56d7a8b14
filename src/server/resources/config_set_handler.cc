/*
 * Handles reading and deleting one config set and changing its lock state. Each handler looks up
 * the record under the key built from account and name, and treats a record whose stored account
 * id or name differs as absent. Reads go through the service's kept answers when there are any.
 * The delete and the state change run in a store change and record their history inside it.
 */
#include "model/json_text.h"
#include "server/host/request_log.h"
#include "server/resources/change_history.h"
#include "server/resources/config_set_answers.h"
#include "server/resources/config_set_handlers.h"
#include "server/resources/config_set_owner.h"

namespace quelto::server {

namespace {

Error NoName() { return Error("No name provided"); }

// The "state" of a state-change body; other members are ignored.
Result<std::string> DecodeStateChange(std::string_view body) {
  Result<nlohmann::json> parsed = json::ParseDocument(body);
  if (!parsed.ok()) return parsed.error();
  // An empty or null body yields an empty state, which Post then refuses as neither writable nor
  // locked.
  if (parsed->is_null()) return std::string();
  if (!parsed->is_object()) {
    return Error("json: cannot unmarshal " + std::string(parsed->type_name()) +
                 " into a state change");
  }
  const nlohmann::json* state = json::FindMember(*parsed, "state");
  if (state == nullptr || state->is_null()) return std::string();
  // A state of any other JSON type fails with a type error naming the member.
  if (!state->is_string()) return json::TypeError(*state, "state", "string");
  return state->get<std::string>();
}

}  // namespace

Outcome ConfigSetHandler::Get(AppContext& ctx, Response& w, const Request& r) {
  std::string name(r.Var("name"));
  if (name.empty()) return Outcome::Fail(400, NoName());
  StoredConfigMap stored(ctx.service().secrets, ctx.AccountId(), name);
  // Sealed values stay sealed until the kept answers have none for them.
  ConfigSetAnswers* answers = ctx.service().answers;
  // With kept answers the values are read sealed, so a hit never has to open them.
  stored.open_values = answers == nullptr;
  Status read = storage::Get(ctx.store(), stored.IndexKey(), stored);
  if (!ReadFilled(read)) {
    if (read.error().Is(ErrorCode::kNoSuchEntity)) return Outcome::Fail(404, NotFound());
    return Outcome::Fail(500, read.error());
  }
  // Another account's record under the same key answers 404, as if it were absent.
  if (!OwnedBy(stored, ctx.AccountId(), name)) return Outcome::Fail(404, NotFound());
  // Without kept answers, or with no sealed values, the record is answered directly.
  if (answers == nullptr || !stored.sealed_values) return RespondJsonOne(w, stored);
  if (std::optional<std::string> kept = answers->Find(stored.map, *stored.sealed_values)) {
    w.body() = std::move(*kept);
    return {};
  }
  Status opened = stored.OpenSealedValues();
  if (!opened.ok()) return Outcome::Fail(500, opened.error());
  std::string answer = stored.ToJson();
  // Keep gets a copy, because the text is then moved into the response.
  answers->Keep(stored.map, *stored.sealed_values, answer);
  w.body() = std::move(answer);
  return {};
}

Outcome ConfigSetHandler::Delete(AppContext& ctx, Response& w, const Request& r) {
  std::string name(r.Var("name"));
  if (name.empty()) return Outcome::Fail(400, NoName());
  const std::string& account = ctx.AccountId();
  const storage::SecretBox* box = ctx.service().secrets;
  StoredConfigMap bare(box, account, name);
  // An absent index key leaves a default key for RunChange.
  const storage::Key key = bare.IndexKey().value_or(storage::Key{});
  Status removed = ctx.store().RunChange(key, [&](storage::Transaction& tx) {
    StoredConfigMap stored(box);
    Status read = storage::Get(tx, bare.IndexKey(), stored);
    if (!ReadFilled(read)) {
      // A missing set is no error; the delete answers as if it had removed the set.
      return read.error().Is(ErrorCode::kNoSuchEntity) ? Status() : read;
    }
    // Another account's record under the same key stays where it is.
    if (!OwnedBy(stored, account, name)) return Status();
    Status deleted = tx.Delete(*bare.IndexKey());
    if (!deleted.ok()) return deleted;
    // The removed record's hash is passed as the hash before, and hash_after comes out empty for a
    // delete.
    return RecordConfigSetChange(tx, ctx, "delete", stored.map.hash, stored);
  });
  // Any failure inside the change, including a store error, answers 400.
  if (!removed.ok()) return Outcome::Fail(400, removed.error());
  // Answers with the record built from the caller's account and name, not with the removed record.
  return RespondJsonOne(w, bare);
}

Outcome ConfigSetLockingHandler::Post(AppContext& ctx, Response& w, const Request& r) {
  Result<std::string> state = DecodeStateChange(ctx.RequestBody);
  if (!state.ok()) {
    ctx.log().Info(state.error().message());
    return Outcome::Fail(400, state.error());
  }
  // Checked before the name, so a bad body fails even on a request that has no name.
  if (*state != kStateWritable && *state != kStateLocked) {
    return Outcome::Fail(400, Error("State must be either writable or locked"));
  }
  std::string name(r.Var("name"));
  if (name.empty()) return Outcome::Fail(400, NoName());
  const std::string& account = ctx.AccountId();
  const storage::SecretBox* box = ctx.service().secrets;
  StoredConfigMap written(box);
  const storage::Key key = StoredConfigMap(box, account, name).IndexKey().value_or(storage::Key{});
  Status committed = ctx.store().RunChange(key, [&](storage::Transaction& tx) {
    // Rebuilt inside the callback so that each run starts from a clean record; the record left
    // after the commit is the one answered with.
    written = StoredConfigMap(box, account, name);
    Status read = storage::Get(tx, written.IndexKey(), written);
    if (!ReadFilled(read)) {
      // A missing set becomes NotFound, whose kNoSuchEntity code turns into 404 below.
      return read.error().Is(ErrorCode::kNoSuchEntity) ? Status(NotFound()) : read;
    }
    if (!OwnedBy(written, account, name)) return Status(NotFound());
    // Only the state is changed before the record is written back.
    written.map.state = *state;
    Status put = storage::Put(tx, written);
    if (!put.ok()) return put;
    // The current hash is passed as the hash before, since a lock or unlock does not touch the
    // values.
    return RecordConfigSetChange(tx, ctx, *state == kStateLocked ? "lock" : "unlock",
                                 written.map.hash, written);
  });
  if (!committed.ok()) {
    int status = committed.error().Is(ErrorCode::kNoSuchEntity) ? 404 : 400;
    return Outcome::Fail(status, committed.error());
  }
  return RespondJsonOne(w, written);
}

}  // namespace quelto::server

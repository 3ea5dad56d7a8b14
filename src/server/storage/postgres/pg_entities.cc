/*
 * Builds, as owned QueuedStatements for a caller to send later, the statements that lock keys,
 * write or remove entities with their index rows, and claim nonces. It also runs, through any
 * StatementRunner, the two reads that need rows at once. Index writes touch only the rows whose
 * property or value changed, and the read sends its lock and its select in one Run, so they share
 * a round trip.
 */
#include "server/storage/postgres/pg_entities.h"

#include <string>

#include "server/storage/property_codec.h"
#include "server/storage/query_sql.h"
#include "server/storage/store_errors.h"

namespace quelto::storage::postgres {

// Hex encoding keeps the separator out of both parts, so different kind and name pairs give
// different texts. The 64-bit hash of that text names a lock held until the transaction ends.
QueuedStatement LockKeyStatement(const Key& key) {
  return {
      "SELECT pg_advisory_xact_lock("
      "hashtextextended(encode($1, 'hex') || ':' || encode($2, 'hex'), 0))",
      {key.kind, key.name}};
}

// Index rows that stay as they were are left alone: the old ones that no
// longer match go, the new ones come in one statement. A replace that keeps
// every indexed value (the usual one) sends no index statement when the
// caller knows what is stored, else the two find nothing to do.
std::vector<QueuedStatement> WriteEntityStatements(const Key& key, const PropertyList& properties,
                                                   const IndexEntries* stored) {
  std::vector<QueuedStatement> steps;
  steps.push_back(
      {"INSERT INTO entity(kind, name, props) VALUES ($1, $2, $3) "
       "ON CONFLICT (kind, name) DO UPDATE SET props = excluded.props",
       {key.kind, key.name, EncodeProperties(properties)}});
  for (QueuedStatement& s : IndexStatements(key, properties, stored)) steps.push_back(std::move(s));
  return steps;
}

std::vector<QueuedStatement> IndexStatements(const Key& key, const PropertyList& properties,
                                             const IndexEntries* stored) {
  std::vector<QueuedStatement> steps;
  if (stored != nullptr && SameIndexEntries(*stored, properties)) return steps;
  QueuedStatement stale{"DELETE FROM entity_index WHERE kind = $1 AND name = $2",
                        {key.kind, key.name}};
  QueuedStatement fresh{"INSERT INTO entity_index(kind, property, value, name) VALUES ",
                        {key.kind, key.name}};
  std::string kept;
  for (const Property& p : properties) {
    if (!IsQueryable(p)) continue;
    // Placeholders continue from $3 in pairs, with the same numbers in both statements because
    // their params grow together. Properties a=1 and b=2 give "DELETE ... AND NOT ((property = $3
    // AND value = $4) OR (property = $5 AND value = $6))" and "VALUES ($1, $3, $4, $2), ($1, $5,
    // $6, $2)".
    const std::string name = "$" + std::to_string(stale.params.size() + 1);
    const std::string value = "$" + std::to_string(stale.params.size() + 2);
    kept += (kept.empty() ? "" : " OR ") + ("(property = " + name + " AND value = " + value + ")");
    fresh.sql += (fresh.params.size() > 2 ? ", ($1, " : "($1, ") + name + ", " + value + ", $2)";
    stale.params.push_back(p.name);
    stale.params.push_back(p.value);
    fresh.params.push_back(p.name);
    fresh.params.push_back(p.value);
  }
  // With no queryable property the delete keeps nothing, so it removes all the key's index rows,
  // and no insert follows.
  if (!kept.empty()) stale.sql += " AND NOT (" + kept + ")";
  steps.push_back(std::move(stale));
  if (fresh.params.size() > 2) {
    // Rows that collide under a unique constraint with rows already stored, such as those the
    // delete kept, are skipped instead of failing the insert.
    fresh.sql += " ON CONFLICT DO NOTHING";
    steps.push_back(std::move(fresh));
  }
  return steps;
}

std::vector<QueuedStatement> RemoveEntityStatements(const Key& key) {
  return {{"DELETE FROM entity WHERE kind = $1 AND name = $2", {key.kind, key.name}},
          {"DELETE FROM entity_index WHERE kind = $1 AND name = $2", {key.kind, key.name}}};
}

std::vector<QueuedStatement> ClaimNonceStatements(std::string_view nonce, std::int64_t now_unix,
                                                  std::int64_t expires_unix, bool sweep) {
  std::string now = SortableTime(now_unix);
  std::vector<QueuedStatement> steps;
  if (sweep) steps.push_back({"DELETE FROM request_nonce WHERE expires <= $1", {now}});
  // On a clash the record is overwritten only when its expiry is at or before now ($3). Otherwise
  // the WHERE leaves it in place and RETURNING gives no row, which is how a live claim shows.
  steps.push_back(
      {"INSERT INTO request_nonce(nonce, expires) VALUES ($1, $2) "
       "ON CONFLICT (nonce) DO UPDATE SET expires = excluded.expires "
       "WHERE request_nonce.expires <= $3 RETURNING 1",
       {std::string(nonce), SortableTime(expires_unix), now}});
  return steps;
}

Result<PropertyList> ReadEntity(StatementRunner& runner, const Key& key, bool lock) {
  if (!IsCompleteKey(key)) return NoSuchEntityError();
  // lock_step is a named local because steps holds only views of its text and params.
  QueuedStatement lock_step = LockKeyStatement(key);
  std::vector<Statement> steps;
  if (lock) steps.push_back(lock_step.View());
  steps.push_back({"SELECT props FROM entity WHERE kind = $1 AND name = $2", {key.kind, key.name}});
  Result<std::vector<Rows>> done = runner.Run(steps);
  if (!done.ok()) return done.error();
  // The select is always last, whether or not the lock went before it.
  const Rows& rows = done->back();
  if (rows.size() == 0) return NoSuchEntityError();
  return DecodeProperties(rows.Value(0, 0));
}

Result<std::size_t> CountEntities(StatementRunner& runner, std::string_view kind,
                                  const std::vector<Filter>& filters) {
  std::vector<std::string_view> params{kind};
  for (const Filter& f : filters) {
    params.push_back(f.property);
    params.push_back(f.value);
  }
  std::string sql =
      "SELECT count(*) FROM (" + EqualityQuerySql(filters.size(), "$") + ") AS matches";
  Result<Rows> rows = RunOne(runner, sql, params);
  if (!rows.ok()) return rows.error();
  std::string_view bytes = rows->size() == 1 ? rows->Value(0, 0) : std::string_view();
  // count(*) comes back as an 8-byte binary integer, most significant byte first; bytes 00 00 00
  // 00 00 00 01 02 give 258.
  if (bytes.size() != 8) return StoreError("unexpected count result");
  std::uint64_t count = 0;
  for (char b : bytes) count = count << 8 | static_cast<unsigned char>(b);
  return static_cast<std::size_t>(count);
}

}  // namespace quelto::storage::postgres

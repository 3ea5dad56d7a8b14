/*
 * Walks all config sets and then all versions in batches, sealing plain values under each record's
 * own account id and name. Set key names are listed outside any transaction, then each batch is
 * re-read and rewritten inside one transaction. Versions are scanned outside a transaction and
 * then replaced conditionally. Counts go into the tally. The first failure stops the walk and
 * returns its error, and batches committed before it stay sealed.
 */
#include "server/resources/value_sealing.h"

#include "server/resources/sealed_values.h"
#include "server/resources/stored_config_map.h"

namespace quelto::server {

namespace {

// Matches on both name and type. A "KeyValues" of another type is not found, so that set is passed
// over without being added to skipped.
storage::Property* Find(storage::PropertyList& properties, std::string_view name,
                        storage::Property::Type type) {
  for (storage::Property& p : properties) {
    if (p.name == name && p.type == type) return &p;
  }
  return nullptr;
}

Status SealConfigSets(storage::EntityStore& store, const storage::SecretBox& box,
                      std::size_t batch, SealingTally& tally) {
  using Type = storage::Property::Type;
  std::string after;
  for (;;) {
    // after is the last key name of the previous batch and starts empty, so each listing continues
    // past the last one.
    auto names = store.ListKeyNames(kConfigMapKind, after, batch);
    if (!names.ok()) return names.error();
    if (names->empty()) return {};
    after = names->back();
    std::size_t sealed = 0;
    std::vector<std::string> skipped;
    // sealed and skipped are reset at the top, so the counts reflect only the run that commits.
    Status done = store.RunInTransaction([&](storage::Transaction& tx) -> Status {
      sealed = 0;
      skipped.clear();
      for (const std::string& name : *names) {
        storage::Key key{std::string(kConfigMapKind), name};
        Result<storage::PropertyList> properties = tx.Get(key);
        if (!properties.ok()) {
          if (properties.error().Is(ErrorCode::kNoSuchEntity)) continue;  // deleted meanwhile
          return properties.error();
        }
        storage::Property* values = Find(*properties, "KeyValues", Type::kBytes);
        // Values that are missing or already sealed are left untouched, so a second run writes
        // nothing.
        if (values == nullptr || ValuesAreSealed(values->value)) continue;
        const storage::Property* account = Find(*properties, "AccountId", Type::kText);
        const storage::Property* set_name = Find(*properties, "Name", Type::kText);
        // With no account id or name there is nothing to bind the values to.
        if (account == nullptr || set_name == nullptr) {
          skipped.push_back(name);
          continue;
        }
        Result<std::string> text = SealPlainValues(values->value, account->value, set_name->value, box);
        if (!text.ok()) return text.error();
        values->value = std::move(*text);
        // The whole property list is put back, with only KeyValues changed.
        Status put = tx.Put(key, *properties);
        if (!put.ok()) return put;
        ++sealed;
      }
      return {};
    });
    if (!done.ok()) return done;
    tally.config_sets += sealed;
    tally.skipped.insert(tally.skipped.end(), skipped.begin(), skipped.end());
    // A short batch means the listing is exhausted. For example, batch 100 over 250 sets reads
    // 100, 100 and 50, then stops without making an empty listing.
    if (names->size() < batch) return {};
  }
}

Status SealVersions(storage::EntityStore& store, const storage::SecretBox& box, std::size_t batch,
                    SealingTally& tally) {
  storage::VersionCursor after;
  for (;;) {
    auto versions = store.ScanVersions(after, static_cast<std::int64_t>(batch));
    if (!versions.ok()) return versions.error();
    if (versions->empty()) return {};
    const storage::VersionRecord& last = versions->back();
    // The cursor is the last version's (account, name, number), so the next scan resumes after it.
    after = {last.account, last.name, last.number};
    std::vector<storage::VersionRecord> unsealed;
    for (const storage::VersionRecord& v : *versions) {
      // Only unsealed versions are copied, so a batch that is entirely sealed opens no
      // transaction.
      if (!ValuesAreSealed(v.record)) unsealed.push_back(v);
    }
    std::size_t sealed = 0;
    if (!unsealed.empty()) {
      Status done = store.RunInTransaction([&](storage::Transaction& tx) -> Status {
        sealed = 0;
        for (const storage::VersionRecord& v : unsealed) {
          storage::VersionRecord replacement = v;
          Result<std::string> text = SealPlainValues(v.record, v.account, v.name, box);
          if (!text.ok()) return text.error();
          replacement.record = std::move(*text);
          // The record read is passed as the expected value; false means it changed since the
          // scan, so it is neither counted nor touched.
          Result<bool> replaced = tx.ReplaceVersionRecord(replacement, v.record);
          if (!replaced.ok()) return replaced.error();
          if (*replaced) ++sealed;
        }
        return {};
      });
      if (!done.ok()) return done;
    }
    tally.versions += sealed;
    if (versions->size() < batch) return {};
  }
}

}  // namespace

Result<SealingTally> SealUnsealedValues(storage::EntityStore& store, const storage::SecretBox& box,
                                        std::size_t batch) {
  // Each listing asks for at least one record.
  if (batch == 0) batch = 1;
  SealingTally tally;
  // Sets go first; if they fail, versions are not attempted.
  Status sets = SealConfigSets(store, box, batch, tally);
  if (!sets.ok()) return sets.error();
  Status versions = SealVersions(store, box, batch, tally);
  if (!versions.ok()) return versions.error();
  return tally;
}

}  // namespace quelto::server

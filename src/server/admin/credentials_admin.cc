/*
 * Carries out the credentials commands against the store. issue and list check the account id, and
 * every action checks the name. Only issue opens the secret box, which it needs to seal the new
 * credential before it is stored. issue and revoke write their change and an audit event in one
 * transaction, so neither lands without the other. issue prints the issued credential as JSON,
 * while list and revoke print records without their secret.
 */
#include "server/admin/credentials_admin.h"

#include "server/admin/store_access.h"
#include "model/rfc3339.h"
#include "server/auth/credentials.h"

namespace quelto::server {

namespace {

// The admin's own changes go into the account's audit trail like any other.
storage::AuditEvent AdminEvent(const std::string& account, const std::string& action,
                               const std::string& api_key) {
  storage::AuditEvent event;
  event.account = account;
  event.time = NowUtc().unix_seconds;
  event.actor = "quelto-server admin";
  event.action = action;
  event.target = api_key;
  return event;
}

int Fail(std::ostream& err, const std::string& message) {
  err << "quelto-server: " << message << "\n";
  return 1;
}

}  // namespace

int RunCredentialsCommand(const CredentialsCommand& command, std::ostream& out, std::ostream& err) {
  using Action = CredentialsCommand::Action;
  if (command.action != Action::kRevoke && !IsValidAccountId(command.account)) {
    return Fail(err, "invalid account id \"" + command.account +
                         "\": use 1 to 128 characters of ASCII letters, digits, _ - . and @");
  }
  if (Status fits = CheckCredentialName(command.name); !fits.ok()) {
    return Fail(err, "--name: " + fits.error().message());
  }
  // The box is opened before the store, so a bad or missing key file fails before any store is
  // opened.
  std::optional<storage::SecretBox> box;
  if (command.action == Action::kIssue) {
    auto opened = OpenSecretBox(command.store);
    if (!opened.ok()) return Fail(err, opened.error().message());
    box.emplace(std::move(*opened));
  }
  auto store = OpenStore(command.store, 1);
  if (!store.ok()) return Fail(err, store.error().message());

  switch (command.action) {
    case Action::kIssue: {
      auto issued = GenerateCredentials(command.account, command.name);
      if (!issued.ok()) return Fail(err, issued.error().message());
      auto sealed = SealCredentials(*issued, *box);
      if (!sealed.ok()) return Fail(err, sealed.error().message());
      Status put = (*store)->RunInTransaction([&](storage::Transaction& tx) {
        Status written = storage::Put(tx, *sealed);
        if (!written.ok()) return written;
        return tx.AddAudit(AdminEvent(sealed->AccountId, "credential_issue", sealed->ApiKey));
      });
      if (!put.ok()) return Fail(err, put.error().message());
      // The unsealed credential is printed here. list and revoke print only WithoutSecret copies,
      // so this is the one output that includes the secret.
      out << issued->ToJson() << "\n";
      return 0;
    }
    case Action::kList: {
      std::vector<Credentials> found;
      Status queried =
          storage::Query(**store, kCredentialKind, {{"AccountId", command.account}}, found);
      // A kFieldMismatch error is not treated as failure; the output is whatever `found` holds,
      // possibly "[]".
      if (!queried.ok() && !queried.error().Is(ErrorCode::kFieldMismatch)) {
        return Fail(err, queried.error().message());
      }
      std::string text = "[";
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (i > 0) text += ',';
        text += found[i].WithoutSecret().ToJson();
      }
      out << text << "]\n";
      return 0;
    }
    case Action::kRevoke: {
      Credentials stored;
      stored.ApiKey = command.api_key;
      Status loaded = storage::Get(**store, stored.IndexKey(), stored);
      if (!loaded.ok()) {
        // An empty API key is reported as not found, whatever error the lookup gave.
        if (loaded.error().Is(ErrorCode::kNoSuchEntity) || command.api_key.empty()) {
          return Fail(err, "Invalid credential: no API key \"" + command.api_key + "\"");
        }
        return Fail(err, loaded.error().message());
      }
      Status removed = (*store)->RunInTransaction([&](storage::Transaction& tx) {
        Status deleted = tx.Delete(*stored.IndexKey());
        if (!deleted.ok()) return deleted;
        // AccountId comes from the loaded record, so the revoke event goes into the owning
        // account's trail.
        return tx.AddAudit(AdminEvent(stored.AccountId, "credential_revoke", stored.ApiKey));
      });
      if (!removed.ok()) return Fail(err, removed.error().message());
      out << stored.WithoutSecret().ToJson() << "\n";
      return 0;
    }
  }
  // Reached only when `action` holds a value outside the three enumerators.
  return 1;
}

}  // namespace quelto::server

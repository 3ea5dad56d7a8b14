/*
 * Streams an account's audit events to `out`, one JSON line each. It checks the account id, opens
 * the store, then reads pages of up to 1000 events, starting each new page before the last event's
 * id. Reading stops at a short page or after kMaxPages pages.
 */
#include "server/admin/audit_admin.h"

#include "server/admin/store_access.h"
#include "server/auth/credentials.h"
#include "server/resources/change_history.h"

namespace quelto::server {

namespace {

// Pages of events read at most; far beyond what any retention keeps.
constexpr int kMaxPages = 100000;

}  // namespace

int RunAuditCommand(const AuditCommand& command, std::ostream& out, std::ostream& err) {
  if (!IsValidAccountId(command.account)) {
    err << "quelto-server: invalid account id \"" << command.account
        << "\": use 1 to 128 characters of ASCII letters, digits, _ - . and @\n";
    return 1;
  }
  auto store = OpenStore(command.store, 1);
  if (!store.ok()) {
    err << "quelto-server: " << store.error().message() << "\n";
    return 1;
  }
  storage::Page page;
  page.limit = 1000;
  for (int i = 0; i < kMaxPages; ++i) {
    auto events = (*store)->ListAudit(command.account, command.since, page);
    if (!events.ok()) {
      err << "quelto-server: " << events.error().message() << "\n";
      return 1;
    }
    for (const storage::AuditEvent& e : *events) out << AuditJson(e) << "\n";
    // A short page ends the loop, an empty one included, so back() on the next line is only
    // reached on a full, non-empty page.
    if (static_cast<std::int64_t>(events->size()) < page.limit) break;
    page.before = events->back().id;
  }
  out.flush();
  return out ? 0 : 1;
}

}  // namespace quelto::server

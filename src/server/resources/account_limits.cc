#include "server/resources/account_limits.h"

namespace quelto::server {

Status CheckAccountLimit(storage::Transaction& tx, std::string_view kind, std::string_view what,
                         const std::string& account, std::size_t limit) {
  // Nothing is stored under the turn key; reading it is what orders creators.
  storage::Key turn{"turn:" + std::string(kind), account};
  Result<storage::PropertyList> taken = tx.Get(turn);
  if (!taken.ok() && !taken.error().Is(ErrorCode::kNoSuchEntity)) return taken.error();
  Result<std::size_t> held = tx.Count(kind, {{"AccountId", account}});
  if (!held.ok()) return held.error();
  if (*held < limit) return {};
  return Error("Too many " + std::string(what) + ": an account holds at most " +
               std::to_string(limit));
}

}  // namespace quelto::server

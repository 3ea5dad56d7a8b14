// The conditions `import` may put on the set it writes: --if-hash (replace
// only while the stored set has that hash) and --create-only (only when no
// set of that name exists). They keep two people from overwriting each
// other's edits.
#pragma once

#include <string>
#include <string_view>

#include "cli/app.h"
#include "cli/service_call.h"
#include "model/config_map.h"
#include "model/result.h"

namespace quelto::cli {

struct ImportCondition {
  std::string if_hash;  // 64 lower-case hex digits, or empty
  bool create_only = false;
};

// The command's --if-hash and --create-only. Both at once, or a hash that
// is not 64 hex digits (upper case is taken as lower case), is a usage
// error.
Result<ImportCondition> ImportConditionOf(const Context& c);

// Posts `body` as a create or replace of `name` under `condition` and
// decodes the reply into `out`, as doRequest does. A refused condition
// fails with a sentence that says which one, e.g.
// `Not imported: config set "web" already exists`; nothing was changed.
Status SendImport(const ServiceTarget& target, const ImportCondition& condition,
                  std::string_view name, std::string_view body, ConfigMap& out);

}  // namespace quelto::cli

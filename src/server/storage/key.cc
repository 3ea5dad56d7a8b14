/*
 * Formats a key as a slash, the kind, a comma and the JSON-quoted name.
 */
#include "server/storage/entity_store.h"

#include "model/json_text.h"

namespace quelto::storage {

std::string Key::ToString() const { return "/" + kind + "," + json::Quote(name); }

}  // namespace quelto::storage

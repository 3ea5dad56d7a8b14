#include "server/admin/seal_values_admin.h"

#include "model/json_text.h"
#include "server/admin/store_access.h"
#include "server/auth/credentials.h"
#include "server/resources/value_sealing.h"

namespace quelto::server {

int RunSealValuesCommand(const SealValuesCommand& command, std::ostream& out, std::ostream& err) {
  auto box = OpenSecretBox(command.store);
  if (!box.ok()) {
    err << "quelto-server: " << box.error().message() << "\n";
    return 1;
  }
  auto store = OpenStore(command.store, 1);
  if (!store.ok()) {
    err << "quelto-server: " << store.error().message() << "\n";
    return 1;
  }
  auto tally = SealUnsealedValues(**store, *box);
  if (!tally.ok()) {
    err << "quelto-server: " << tally.error().message() << "\n";
    return 1;
  }
  // API secrets of the older unbound form are sealed to their row as well.
  auto credentials = ResealCredentials(**store, *box, &tally->skipped);
  if (!credentials.ok()) {
    err << "quelto-server: " << credentials.error().message() << "\n";
    return 1;
  }
  // The values are sealed either way; older clear copies in the SQLite log
  // go at a later checkpoint when a reader holds it now.
  Status released = (*store)->ReleaseOverwrittenCopies();
  if (!released.ok()) err << "quelto-server: note: " << released.error().message() << "\n";
  json::Writer writer;
  writer.BeginObject()
      .Key("config_sets")
      .Int(static_cast<std::int64_t>(tally->config_sets))
      .Key("versions")
      .Int(static_cast<std::int64_t>(tally->versions))
      .Key("credentials")
      .Int(static_cast<std::int64_t>(*credentials))
      .Key("skipped")
      .BeginArray();
  for (const std::string& key : tally->skipped) writer.String(key);
  writer.EndArray().EndObject();
  out << writer.Take() << "\n";
  out.flush();
  return out ? 0 : 1;
}

}  // namespace quelto::server

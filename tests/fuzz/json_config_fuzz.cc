// The JSON reader and config-set decoding on any bytes: never a crash; a
// decoded config set written as JSON decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "model/config_map.h"
#include "model/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelto;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)json::ParseFirstValue(bytes);
  Result<nlohmann::json> document = json::ParseDocument(bytes);
  for (bool first_value_only : {false, true}) {
    ConfigMap decoded;
    if (!DecodeConfigMap(bytes, decoded, first_value_only).ok()) continue;
    ConfigMap again;
    const std::string written = decoded.ToJson();
    fuzz::Check(DecodeConfigMap(written, again).ok(), "own JSON not decoded: " + written);
    fuzz::Check(again.account_id == decoded.account_id && again.name == decoded.name &&
                    again.key_values == decoded.key_values && again.state == decoded.state &&
                    again.hash == decoded.hash,
                "own JSON decoded different: " + written);
  }
  if (document.ok()) {
    // What the reader accepted, nlohmann writes and the reader reads alike.
    const std::string dumped = document->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Result<nlohmann::json> again = json::ParseDocument(dumped);
    fuzz::Check(again.ok(), "dump not read back: " + dumped);
  }
  return 0;
}

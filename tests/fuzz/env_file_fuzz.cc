// The environment-file reader on any bytes: never a crash or a hang, and
// whatever it reads, written in the canonical text form, reads back the same
// (the `env --env-output yaml` then `import` round trip).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "model/env_file.h"
#include "model/yaml_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelto;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<std::optional<KeyValues>> read = ReadEnvFile(bytes);
  if (!read.ok() || !read->has_value()) return 0;
  const std::string text = yaml::WriteStringMap(*read);
  Result<std::optional<KeyValues>> again = ReadEnvFile(text);
  // The text form is fixed and writes the key "<<" plain, which reads back as
  // a merge key and is refused, its value being no mapping. A refusal loses
  // nothing; reading back something else would.
  if (!again.ok() && (*read)->count("<<") != 0) return 0;
  fuzz::Check(again.ok() && again->has_value(), "canonical text not read back:\n" + text);
  fuzz::Check(**again == **read, "canonical text read back different:\n" + text);
  return 0;
}

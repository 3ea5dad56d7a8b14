// The credentials-file decoder on any bytes: never a crash; profiles it
// decodes, encoded in the canonical form, decode to the same profiles.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/profiles.h"
#include "fuzz_check.h"

namespace {

bool SameProfiles(const quelto::cli::Profiles& a, const quelto::cli::Profiles& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].profile != b[i].profile || a[i].credentials.api_key != b[i].credentials.api_key ||
        a[i].credentials.secret != b[i].credentials.secret) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelto;
  using namespace quelto::cli;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<std::optional<Profiles>> decoded = DecodeCredentialProfiles(bytes);
  if (!decoded.ok() || !decoded->has_value()) return 0;
  Result<std::string> encoded = EncodeCredentialProfiles(**decoded);
  fuzz::Check(encoded.ok(), "decoded profiles not encoded");
  Result<std::optional<Profiles>> again = DecodeCredentialProfiles(*encoded);
  fuzz::Check(again.ok() && again->has_value(), "own text not decoded:\n" + *encoded);
  fuzz::Check(SameProfiles(**again, **decoded), "own text decoded different:\n" + *encoded);
  return 0;
}

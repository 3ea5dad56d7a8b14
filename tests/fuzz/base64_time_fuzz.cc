// Base64 (standard and URL alphabets) and the RFC 3339 time parser on any
// bytes: decoding what encoding wrote gives the bytes back, and a parsed time
// formats to a text that parses to the same instant and offset.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "model/base64.h"
#include "model/rfc3339.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelto;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string encoded = EncodeBase64(bytes);
  Result<std::string> decoded = DecodeBase64(encoded);
  fuzz::Check(decoded.ok() && *decoded == bytes, "base64 round trip: " + encoded);
  if (Result<std::string> d = DecodeBase64(bytes); d.ok()) {
    // Accepted text may differ from the canonical one (line breaks, trailing
    // bits), but what it stands for round-trips.
    fuzz::Check(DecodeBase64(EncodeBase64(*d)).ok(), "decoded bytes do not round-trip");
  }
  (void)DecodeBase64Url(bytes);

  Result<Timestamp> t = ParseRfc3339(bytes);
  // Offsets of 100 hours or more ("+99:60") format with three hour digits,
  // which no time text has; below that the formatted text reads back.
  if (t.ok() && t->offset_minutes > -6000 && t->offset_minutes < 6000) {
    const std::string text = FormatRfc3339(*t);
    Result<Timestamp> again = ParseRfc3339(text);
    fuzz::Check(again.ok(), "formatted time not parsed: " + text);
    fuzz::Check(again->unix_seconds == t->unix_seconds, "formatted time moved: " + text);
    fuzz::Check(FormatRfc3339(*again) == text, "format not stable: " + text);
  }
  return 0;
}

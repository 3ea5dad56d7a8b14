/*
 * Decodes bytes to code points. Each byte that does not start a valid sequence becomes one U+FFFD,
 * and decoding resumes at the very next byte, so any input decodes.
 */
#include "model/json_text.h"
#include "model/yaml_unicode_internal.h"

namespace quelto::yaml {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the sequence at `pos`; returns its length, or 0 when it is not valid.
std::size_t DecodeOne(std::string_view s, std::size_t pos, char32_t* cp) {
  const std::size_t len = json::Utf8SequenceLength(s, pos);
  if (len == 0) return 0;
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // The mask keeps the lead byte's payload bits. For example, C3 A9 gives (0x03 << 6) | 0x29 =
  // 0xE9.
  char32_t value = static_cast<unsigned char>(s[pos]) & kLeadMask[len];
  for (std::size_t k = 1; k < len; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  }
  *cp = value;
  return len;
}

}  // namespace

std::u32string DecodeUtf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = DecodeOne(bytes, pos, &cp);
    out.push_back(len == 0 ? kReplacement : cp);
    pos += len == 0 ? 1 : len;
  }
  return out;
}

}  // namespace quelto::yaml

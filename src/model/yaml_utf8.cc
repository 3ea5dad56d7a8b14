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
  char32_t value = static_cast<unsigned char>(s[pos]) & kLeadMask[len];
  for (std::size_t k = 1; k < len; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  }
  *cp = value;
  return len;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = json::Utf8SequenceLength(bytes, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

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

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quelto::yaml

#include "model/base64.h"

#include <array>
#include <cstdint>

namespace quelto {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

using DecodeMap = std::array<std::uint8_t, 256>;

constexpr DecodeMap MakeDecodeMap(std::string_view alphabet) {
  DecodeMap map{};
  for (auto& v : map) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return map;
}

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kUrlDecode = MakeDecodeMap(kUrlAlphabet);

Error CorruptInput(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes one quantum of up to four symbols starting at `si`. Error offsets
// are shown to users and must stay exactly as they have always been: a
// cut-short quantum is reported at its start (line breaks skipped inside it
// are not counted back), a missing second "=" at the end of the input, and
// anything after the padding at its first byte.
struct QuantumDecoder {
  std::string_view src;
  const DecodeMap& map;
  bool padded;

  // On success appends the bytes to `out` and advances `si`.
  Status Next(std::size_t& si, std::string& out) const {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return Status::Ok();
        if (j == 1 || padded) return CorruptInput(si - j);
        dlen = j;
        break;
      }
      const char in = src[si];
      ++si;
      const std::uint8_t v = map[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (IsLineBreak(in)) {
        --j;
        continue;
      }
      if (!padded || in != '=') return CorruptInput(si - 1);
      // Padding: the quantum ends here.
      if (j == 0 || j == 1) return CorruptInput(si - 1);
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return CorruptInput(src.size());
        if (src[si] != '=') return CorruptInput(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return CorruptInput(si);  // trailing garbage
      dlen = j;
      break;
    }
    const std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                              std::uint32_t{dbuf[2]} << 6 | std::uint32_t{dbuf[3]};
    const char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8),
                           static_cast<char>(val)};
    out.append(bytes, static_cast<std::size_t>(dlen - 1));
    return Status::Ok();
  }
};

Result<std::string> Decode(std::string_view text, const DecodeMap& map, bool padded) {
  QuantumDecoder decoder{text, map, padded};
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  // Whole quanta of four symbols decode alike either way; the quantum
  // decoder takes over at the first padding, line break or stray byte.
  auto symbol = [&](std::size_t k) { return map[static_cast<unsigned char>(text[k])]; };
  for (; si + 4 <= text.size(); si += 4) {
    const std::uint8_t a = symbol(si), b = symbol(si + 1), c = symbol(si + 2), d = symbol(si + 3);
    if ((a | b | c | d) > 63) break;  // a symbol's value is below 64; kInvalid is not
    const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 |
                            std::uint32_t{c} << 6 | std::uint32_t{d};
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
  }
  while (si < text.size()) {
    Status s = decoder.Next(si, out);
    if (!s.ok()) return s.error();
  }
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return std::uint32_t{static_cast<unsigned char>(bytes[k])}; };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kStdAlphabet[v >> 18 & 0x3f]);
    out.push_back(kStdAlphabet[v >> 12 & 0x3f]);
    out.push_back(kStdAlphabet[v >> 6 & 0x3f]);
    out.push_back(kStdAlphabet[v & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out.push_back(kStdAlphabet[v >> 18 & 0x3f]);
    out.push_back(kStdAlphabet[v >> 12 & 0x3f]);
    out.push_back(rest == 2 ? kStdAlphabet[v >> 6 & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) { return Decode(text, kStdDecode, true); }

Result<std::string> DecodeBase64Url(std::string_view text) {
  // Token segments come both with and without padding.
  std::size_t end = text.size();
  for (int k = 0; k < 2 && end > 0 && text[end - 1] == '='; ++k) --end;
  return Decode(text.substr(0, end), kUrlDecode, false);
}

}  // namespace quelto

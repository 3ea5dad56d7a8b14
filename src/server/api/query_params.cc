/*
 * Pulls a named parameter out of a request target's query, decoding keys and values as form text,
 * and reads a bounded whole number from such a parameter.
 */
#include "server/api/query_params.h"

#include "server/api/clean_path.h"

namespace quelto::server {

namespace {

// A "%" without two hex digits after it is kept as it is: "%4" stays "%4", while "%41" gives "A".
std::string Decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> QueryParam(std::string_view target, std::string_view name) {
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t equals = pair.find('=');
    // Keys are compared after decoding, so "a%62=1" matches the name "ab". A pair without "="
    // gives an empty value, and empty pairs such as those from "&&" never match a non-empty name.
    if (Decode(pair.substr(0, equals)) != name) continue;
    return equals == std::string_view::npos ? std::string() : Decode(pair.substr(equals + 1));
  }
  return std::nullopt;
}

Result<std::optional<std::int64_t>> QueryNumber(std::string_view target, std::string_view name,
                                                std::int64_t min, std::int64_t max) {
  std::optional<std::string> text = QueryParam(target, name);
  if (!text) return std::optional<std::int64_t>();
  Error invalid("Invalid " + std::string(name));
  // At most 18 digits keep value * 10 + 9 within int64. No sign is read, so a negative value never
  // parses, whatever min is.
  if (text->empty() || text->size() > 18) return invalid;
  std::int64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return invalid;
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) return invalid;
  return std::optional<std::int64_t>(value);
}

}  // namespace quelto::server

// Texts that YAML 1.1 readers in common use take as something other than a
// string when written plain. The canonical form quotes only what the YAML
// 1.1 type library resolves; the Go yaml.v2 family (kubectl, Helm) and PyYAML
// each resolve more, and a manifest fed to them must read back unchanged.
// Quoting more than needed is harmless, so the checks below err that way
// (number ranges are ignored, for instance).
#include <string>
#include <string_view>

#include "model/yaml_scalar_internal.h"
#include "model/yaml_text.h"

namespace quelto::yaml {
namespace {

template <typename Pred>
bool AllOf(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

std::string_view WithoutSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// Go's integer syntax with base prefixes: [-+]?(0[xX]hex+|0[bB][01]+|
// 0[oO][0-7]+|0[0-7]*|[1-9][0-9]*). yaml.v2 tries it after removing "_".
bool IsGoInteger(std::string_view s) {
  s = WithoutSign(s);
  if (s.empty() || !IsDigit(s[0])) return false;
  if (s[0] != '0') return AllOf(s, IsDigit);
  if (s.size() >= 3) {
    const std::string_view digits = s.substr(2);
    switch (s[1]) {
      case 'x':
      case 'X':
        return AllOf(digits, IsHex);
      case 'b':
      case 'B':
        return AllOf(digits, [](char c) { return c == '0' || c == '1'; });
      case 'o':
      case 'O':
        return AllOf(digits, [](char c) { return c >= '0' && c <= '7'; });
      default:
        break;
    }
  }
  return AllOf(s.substr(1), [](char c) { return c >= '0' && c <= '7'; });
}

// yaml.v2's float pattern, applied after removing "_":
// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsGoYamlFloat(std::string_view s) {
  s = WithoutSign(s);
  std::size_t pos = 0;
  const auto digits = [&] {
    const std::size_t start = pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    return pos > start;
  };
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      digits();
    }
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) ++pos;
    if (!digits()) return false;
  }
  return pos == s.size();
}

// PyYAML's [-+]?0b[0-1_]+ and [-+]?0x[0-9a-fA-F_]+, which also match when
// only underscores follow the prefix.
bool IsPyYamlPrefixedInteger(std::string_view s) {
  s = WithoutSign(s);
  if (s.size() < 3 || s[0] != '0') return false;
  const std::string_view rest = s.substr(2);
  if (s[1] == 'b') return AllOf(rest, [](char c) { return c == '0' || c == '1' || c == '_'; });
  if (s[1] == 'x') return AllOf(rest, [](char c) { return IsHex(c) || c == '_'; });
  return false;
}

// Four digits and "-": both PyYAML's timestamp pattern and yaml.v2's
// timestamp forms start so, and nothing else needs to.
bool StartsLikeADate(std::string_view s) {
  return s.size() >= 5 && AllOf(s.substr(0, 4), IsDigit) && s[4] == '-';
}

}  // namespace

bool ReadsAsTextEverywhere(std::string_view text) {
  if (PlainReading(text) != PlainKind::kText || IsSexagesimal(text)) return false;
  // The merge key of both families, and PyYAML's "value" key.
  if (text == "<<" || text == "=") return false;
  if (StartsLikeADate(text)) return false;
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '_') plain.push_back(c);
  }
  return !(IsGoInteger(plain) || IsGoYamlFloat(plain) || IsPyYamlPrefixedInteger(text));
}

}  // namespace quelto::yaml

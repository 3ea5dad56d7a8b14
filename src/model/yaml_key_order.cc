// Key order: letters by code point after everything else, runs of digits by
// their value, so PORT_2 comes before PORT_10.
#include <cstdint>
#include <string_view>

#include "model/yaml_key_order_internal.h"
#include "model/yaml_text.h"
#include "model/yaml_unicode_internal.h"

namespace quelto::yaml {

bool CodePointKeyLess(const std::u32string& a, const std::u32string& b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    const bool a_letter = IsLetter(a[i]);
    const bool b_letter = IsLetter(b[i]);
    if (a_letter && b_letter) return a[i] < b[i];
    if (a_letter || b_letter) return b_letter;
    // Digit runs compare by value; the arithmetic wraps in 64 bits on purpose,
    // as every writer of this form must agree on the result for huge runs.
    std::uint64_t a_value = 0;
    std::uint64_t b_value = 0;
    std::size_t a_end = i;
    std::size_t b_end = i;
    for (; a_end < a.size() && IsDecimalDigit(a[a_end]); ++a_end) {
      a_value = a_value * 10 + (static_cast<std::uint64_t>(a[a_end]) - 48);
    }
    for (; b_end < b.size() && IsDecimalDigit(b[b_end]); ++b_end) {
      b_value = b_value * 10 + (static_cast<std::uint64_t>(b[b_end]) - 48);
    }
    if (a_value != b_value) {
      return static_cast<std::int64_t>(a_value) < static_cast<std::int64_t>(b_value);
    }
    if (a_end != b_end) return a_end < b_end;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

bool KeyLess(std::string_view a, std::string_view b) {
  return CodePointKeyLess(DecodeUtf8(a), DecodeUtf8(b));
}

namespace {

void MergeSort(std::vector<std::size_t>& order, std::vector<std::size_t>& scratch, std::size_t lo,
               std::size_t hi, const std::vector<std::u32string>& keys) {
  if (hi - lo < 2) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  MergeSort(order, scratch, lo, mid, keys);
  MergeSort(order, scratch, mid, hi, keys);
  std::size_t left = lo;
  std::size_t right = mid;
  std::size_t out = lo;
  while (left < mid && right < hi) {
    // Take from the right only when it strictly comes first: keeps equal keys
    // in their given order.
    if (CodePointKeyLess(keys[order[right]], keys[order[left]])) {
      scratch[out++] = order[right++];
    } else {
      scratch[out++] = order[left++];
    }
  }
  while (left < mid) scratch[out++] = order[left++];
  while (right < hi) scratch[out++] = order[right++];
  for (std::size_t k = lo; k < hi; ++k) order[k] = scratch[k];
}

}  // namespace

std::vector<std::size_t> KeyOrder(const std::vector<std::string>& keys) {
  std::vector<std::u32string> decoded;
  decoded.reserve(keys.size());
  for (const std::string& key : keys) decoded.push_back(DecodeUtf8(key));
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<std::size_t> scratch(keys.size());
  MergeSort(order, scratch, 0, order.size(), decoded);
  return order;
}

std::vector<std::string> KeysInWritingOrder(const std::map<std::string, std::string>& map) {
  // Given in the map's order, as the writer gives them.
  std::vector<std::string> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::vector<std::string> ordered;
  ordered.reserve(keys.size());
  for (std::size_t index : KeyOrder(keys)) ordered.push_back(keys[index]);
  return ordered;
}

}  // namespace quelto::yaml

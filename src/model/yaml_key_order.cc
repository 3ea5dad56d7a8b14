// Key order: letters by code point after everything else, runs of digits by
// their value, so PORT_2 comes before PORT_10.
#include <bit>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "model/yaml_key_order_internal.h"
#include "model/yaml_text.h"
#include "model/yaml_unicode_internal.h"

namespace quelto::yaml {
namespace {

// The comparison from the first position `i` where the keys differ. `A` and
// `B` are code units that are whole code points: bytes of ASCII keys, or
// decoded code points, so ASCII keys never need decoding.
template <typename A, typename B>
bool LessFrom(const A* a, std::size_t a_size, const B* b, std::size_t b_size, std::size_t i) {
  const std::size_t common = a_size < b_size ? a_size : b_size;
  for (; i < common; ++i) {
    const char32_t ca = a[i];
    const char32_t cb = b[i];
    if (ca == cb) continue;
    const bool a_letter = IsLetter(ca);
    const bool b_letter = IsLetter(cb);
    if (a_letter && b_letter) return ca < cb;
    if (a_letter || b_letter) return b_letter;
    // Digit runs compare by value; the arithmetic wraps in 64 bits on purpose,
    // as every writer of this form must agree on the result for huge runs.
    std::uint64_t a_value = 0;
    std::uint64_t b_value = 0;
    std::size_t a_end = i;
    std::size_t b_end = i;
    for (; a_end < a_size && IsDecimalDigit(a[a_end]); ++a_end) {
      a_value = a_value * 10 + (static_cast<std::uint64_t>(a[a_end]) - 48);
    }
    for (; b_end < b_size && IsDecimalDigit(b[b_end]); ++b_end) {
      b_value = b_value * 10 + (static_cast<std::uint64_t>(b[b_end]) - 48);
    }
    if (a_value != b_value) {
      return static_cast<std::int64_t>(a_value) < static_cast<std::int64_t>(b_value);
    }
    if (a_end != b_end) return a_end < b_end;
    return ca < cb;
  }
  return a_size < b_size;
}

// The first position where two byte strings differ, or the shorter length;
// eight bytes at a time, as keys often share a long prefix.
std::size_t CommonPrefix(const unsigned char* a, const unsigned char* b, std::size_t n) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// A key as the sort sees it: ASCII keys as their bytes, the others as their
// code points, both copied side by side into one arena so that comparisons
// do not chase the caller's scattered strings.
struct SortKey {
  const void* data;
  std::size_t size;  // in code units; the top bit marks code points
  std::size_t index;

  static constexpr std::size_t kWide = ~(~std::size_t{0} >> 1);
  bool wide() const { return (size & kWide) != 0; }
  std::size_t length() const { return size & ~kWide; }
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(data); }
  const char32_t* code_points() const { return static_cast<const char32_t*>(data); }
};

bool SortKeyLess(const SortKey& a, const SortKey& b) {
  const std::size_t a_size = a.length();
  const std::size_t b_size = b.length();
  if (!a.wide() && !b.wide()) {
    const std::size_t common = a_size < b_size ? a_size : b_size;
    return LessFrom(a.bytes(), a_size, b.bytes(), b_size,
                    CommonPrefix(a.bytes(), b.bytes(), common));
  }
  if (!a.wide()) return LessFrom(a.bytes(), a_size, b.code_points(), b_size, 0);
  if (!b.wide()) return LessFrom(a.code_points(), a_size, b.bytes(), b_size, 0);
  return LessFrom(a.code_points(), a_size, b.code_points(), b_size, 0);
}

// Sorts from[lo, hi) into to[lo, hi), where both hold the same keys on
// entry; `from` is left as scratch. The halves are sorted into `from` and
// merged into `to`, so no pass copies back.
void MergeSort(SortKey* from, SortKey* to, std::size_t lo, std::size_t hi) {
  if (hi - lo < 2) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  MergeSort(to, from, lo, mid);
  MergeSort(to, from, mid, hi);
  std::size_t left = lo;
  std::size_t right = mid;
  std::size_t out = lo;
  while (left < mid && right < hi) {
    // Take from the right only when it strictly comes first: keeps equal keys
    // in their given order.
    if (SortKeyLess(from[right], from[left])) {
      to[out++] = from[right++];
    } else {
      to[out++] = from[left++];
    }
  }
  while (left < mid) to[out++] = from[left++];
  while (right < hi) to[out++] = from[right++];
}

}  // namespace

bool CodePointKeyLess(const std::u32string& a, const std::u32string& b) {
  return LessFrom(a.data(), a.size(), b.data(), b.size(), 0);
}

bool KeyLess(std::string_view a, std::string_view b) {
  const auto* a_bytes = reinterpret_cast<const unsigned char*>(a.data());
  const auto* b_bytes = reinterpret_cast<const unsigned char*>(b.data());
  if (IsAscii(a) && IsAscii(b)) return LessFrom(a_bytes, a.size(), b_bytes, b.size(), 0);
  return CodePointKeyLess(DecodeUtf8(a), DecodeUtf8(b));
}

std::vector<std::size_t> KeyOrder(const std::vector<std::string_view>& keys) {
  // The arena, in char32_t units so that code points stay aligned; each key
  // starts on a unit boundary.
  std::vector<bool> ascii(keys.size());
  std::size_t units = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Keys come from all over memory; ask for a few ahead.
    if (i + 8 < keys.size()) __builtin_prefetch(keys[i + 8].data());
    ascii[i] = IsAscii(keys[i]);
    units += ascii[i] ? (keys[i].size() + 3) / 4 : keys[i].size();
  }
  std::u32string arena(units, U'\0');
  std::vector<SortKey> sort_keys(keys.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    char32_t* place = arena.data() + at;
    if (ascii[i]) {
      std::memcpy(place, keys[i].data(), keys[i].size());
      sort_keys[i] = {place, keys[i].size(), i};
      at += (keys[i].size() + 3) / 4;
    } else {
      const std::u32string wide = DecodeUtf8(keys[i]);
      std::copy(wide.begin(), wide.end(), place);
      sort_keys[i] = {place, wide.size() | SortKey::kWide, i};
      at += wide.size();
    }
  }
  std::vector<SortKey> scratch = sort_keys;
  MergeSort(scratch.data(), sort_keys.data(), 0, sort_keys.size());
  std::vector<std::size_t> order;
  order.reserve(sort_keys.size());
  for (const SortKey& k : sort_keys) order.push_back(k.index);
  return order;
}

std::vector<std::size_t> KeyOrder(const std::vector<std::string>& keys) {
  return KeyOrder(std::vector<std::string_view>(keys.begin(), keys.end()));
}

std::vector<std::string> KeysInWritingOrder(const std::map<std::string, std::string>& map) {
  // Given in the map's order, as the writer gives them.
  std::vector<std::string_view> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::vector<std::string> ordered;
  ordered.reserve(keys.size());
  for (std::size_t index : KeyOrder(keys)) ordered.emplace_back(keys[index]);
  return ordered;
}

}  // namespace quelto::yaml

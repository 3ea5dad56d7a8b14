// Key order: letters by code point after everything else, runs of digits by
// their value, so PORT_2 comes before PORT_10.
#include <bit>
#include <cstdint>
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

// A key as the sort sees it: ASCII keys as their bytes, the others decoded
// once into `wide`.
struct SortKey {
  const unsigned char* bytes;
  const char32_t* wide;  // null for ASCII keys
  std::size_t size;      // in code units of whichever is set
  std::size_t index;
};

bool SortKeyLess(const SortKey& a, const SortKey& b) {
  if (a.wide == nullptr && b.wide == nullptr) {
    const std::size_t common = a.size < b.size ? a.size : b.size;
    return LessFrom(a.bytes, a.size, b.bytes, b.size, CommonPrefix(a.bytes, b.bytes, common));
  }
  if (a.wide == nullptr) return LessFrom(a.bytes, a.size, b.wide, b.size, 0);
  if (b.wide == nullptr) return LessFrom(a.wide, a.size, b.bytes, b.size, 0);
  return LessFrom(a.wide, a.size, b.wide, b.size, 0);
}

void MergeSort(std::vector<SortKey>& keys, std::vector<SortKey>& scratch, std::size_t lo,
               std::size_t hi) {
  if (hi - lo < 2) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  MergeSort(keys, scratch, lo, mid);
  MergeSort(keys, scratch, mid, hi);
  std::size_t left = lo;
  std::size_t right = mid;
  std::size_t out = lo;
  while (left < mid && right < hi) {
    // Take from the right only when it strictly comes first: keeps equal keys
    // in their given order.
    if (SortKeyLess(keys[right], keys[left])) {
      scratch[out++] = keys[right++];
    } else {
      scratch[out++] = keys[left++];
    }
  }
  while (left < mid) scratch[out++] = keys[left++];
  while (right < hi) scratch[out++] = keys[right++];
  std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(lo),
            scratch.begin() + static_cast<std::ptrdiff_t>(hi),
            keys.begin() + static_cast<std::ptrdiff_t>(lo));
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
  std::vector<std::u32string> decoded;
  std::vector<SortKey> sort_keys;
  sort_keys.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i];
    sort_keys.push_back({reinterpret_cast<const unsigned char*>(key.data()), nullptr, key.size(), i});
    if (!IsAscii(key)) decoded.push_back(DecodeUtf8(key));
  }
  // Pointers into `decoded` only once it has stopped growing.
  std::size_t next = 0;
  for (SortKey& k : sort_keys) {
    if (!IsAscii({reinterpret_cast<const char*>(k.bytes), k.size})) {
      k.wide = decoded[next].data();
      k.size = decoded[next].size();
      ++next;
    }
  }
  std::vector<SortKey> scratch(sort_keys.size());
  MergeSort(sort_keys, scratch, 0, sort_keys.size());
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

/*
 * Turns a property list into its stored bytes and back, and derives the set of index rows a write
 * must keep. Encoding writes a version byte and then each property in list order; decoding walks
 * the same layout with a bounds-checked Reader and rejects anything else. Query matching and
 * index-row comparison both go through IsQueryable, so only indexed text properties ever count.
 */
#include "server/storage/property_codec.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "server/storage/store_errors.h"

namespace quelto::storage {
namespace {

// Layout: version byte, then per property: flags byte, name length, name,
// value length, value. Lengths are LEB128 varints.
constexpr unsigned char kVersion1 = 1;
constexpr unsigned char kFlagBytes = 0x01;
constexpr unsigned char kFlagIndexed = 0x02;

// Writes seven bits per byte, low bits first, with the high bit set on every byte but the last.
// For example, 300 becomes 0xAC 0x02, and any value under 128 takes one byte.
void AppendVarint(std::string& out, std::uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool done() const { return pos_ == in_.size(); }

  bool Byte(unsigned char& out) {
    if (pos_ >= in_.size()) return false;
    out = static_cast<unsigned char>(in_[pos_++]);
    return true;
  }

  // Reads at most ten bytes. It fails if the input ends mid-number or if the tenth byte still has
  // its high bit set.
  bool Varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      unsigned char b;
      if (!Byte(b)) return false;
      out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  bool Text(std::string& out) {
    std::uint64_t size;
    // Comparing the length with the bytes left, rather than adding it to pos_, keeps a huge
    // declared length from wrapping around.
    if (!Varint(size) || size > in_.size() - pos_) return false;
    out.assign(in_.substr(pos_, size));
    pos_ += size;
    return true;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string EncodeProperties(const PropertyList& properties) {
  std::string out;
  out.push_back(static_cast<char>(kVersion1));
  for (const Property& p : properties) {
    unsigned char flags = 0;
    if (p.type == Property::Type::kBytes) flags |= kFlagBytes;
    if (p.indexed) flags |= kFlagIndexed;
    out.push_back(static_cast<char>(flags));
    AppendVarint(out, p.name.size());
    out.append(p.name);
    AppendVarint(out, p.value.size());
    out.append(p.value);
  }
  return out;
}

Result<PropertyList> DecodeProperties(std::string_view stored) {
  Error corrupt = StoreError("stored entity is corrupt");
  Reader reader(stored);
  unsigned char version;
  // Empty input fails here, while a lone version byte decodes to an empty list.
  if (!reader.Byte(version) || version != kVersion1) return corrupt;
  PropertyList properties;
  while (!reader.done()) {
    unsigned char flags;
    Property p;
    // Any flag bit other than bytes and indexed marks data this version never writes.
    if (!reader.Byte(flags) || (flags & ~(kFlagBytes | kFlagIndexed)) != 0) return corrupt;
    if (!reader.Text(p.name) || !reader.Text(p.value)) return corrupt;
    p.type = (flags & kFlagBytes) ? Property::Type::kBytes : Property::Type::kText;
    p.indexed = (flags & kFlagIndexed) != 0;
    properties.push_back(std::move(p));
  }
  return properties;
}

bool IsQueryable(const Property& property) {
  return property.indexed && property.type == Property::Type::kText;
}

bool MatchesFilters(const PropertyList& properties, const std::vector<Filter>& filters) {
  return std::all_of(filters.begin(), filters.end(), [&](const Filter& f) {
    return std::any_of(properties.begin(), properties.end(), [&](const Property& p) {
      return IsQueryable(p) && p.name == f.property && p.value == f.value;
    });
  });
}

namespace {

std::vector<std::pair<std::string_view, std::string_view>> SortedEntries(
    const PropertyList& properties) {
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  for (const Property& p : properties) {
    if (IsQueryable(p)) entries.emplace_back(p.name, p.value);
  }
  // Sorting and then dropping adjacent duplicates gives each name and value pair once, in a fixed
  // order, so two lists with the same queryable pairs in any order compare equal. The views point
  // into properties, which must outlive the result.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

}  // namespace

IndexEntries IndexEntriesOf(const PropertyList& properties) {
  IndexEntries owned;
  // Copies the views into owned strings so the entries outlive the list they came from.
  for (const auto& [name, value] : SortedEntries(properties)) owned.emplace_back(name, value);
  return owned;
}

bool SameIndexEntries(const IndexEntries& stored, const PropertyList& properties) {
  auto entries = SortedEntries(properties);
  // The two-range form of std::equal also returns false when the counts differ.
  return std::equal(stored.begin(), stored.end(), entries.begin(), entries.end(),
                    [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; });
}

}  // namespace quelto::storage

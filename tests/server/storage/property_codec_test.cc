#include "server/storage/property_codec.h"

#include <gtest/gtest.h>

namespace quelto::storage {
namespace {

// `big` over 127 bytes takes a length of more than one byte.
PropertyList Sample(std::size_t big = 70000) {
  return {
      {"AccountId", Property::Type::kText, "acct", true},
      {"KeyValues", Property::Type::kBytes, std::string("{\"A\":\"\0\"}", 9), false},
      {"", Property::Type::kText, "", false},
      {"Big", Property::Type::kBytes, std::string(big, '\xfe'), true},
  };
}

TEST(StoragePropertyCodecTest, RoundTripsTypesFlagsAndOrder) {
  for (const PropertyList& list : {PropertyList{}, Sample()}) {
    Result<PropertyList> decoded = DecodeProperties(EncodeProperties(list));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, list);
  }
}

// Every cut of a valid encoding either decodes to a prefix of the list or
// fails cleanly; none reads past the end (the sanitizers watch).
TEST(StoragePropertyCodecTest, TruncatedInputFailsWithoutOverreading) {
  std::string encoded = EncodeProperties(Sample(300));
  for (std::size_t size = 0; size < encoded.size(); ++size) {
    std::string cut = encoded.substr(0, size);
    Result<PropertyList> decoded = DecodeProperties(cut);
    if (decoded.ok()) {
      ASSERT_LT(decoded->size(), 4u);
    } else {
      EXPECT_EQ(decoded.error().message(), "datastore: stored entity is corrupt");
    }
  }
  std::string huge_length = std::string("\x01\x00", 2) + std::string(9, '\xff') + "\x01";
  EXPECT_FALSE(DecodeProperties(huge_length).ok());
}

TEST(StoragePropertyCodecTest, FiltersMatchOnlyIndexedTextProperties) {
  PropertyList list = Sample();
  EXPECT_TRUE(MatchesFilters(list, {}));
  EXPECT_TRUE(MatchesFilters(list, {{"AccountId", "acct"}}));
  EXPECT_FALSE(MatchesFilters(list, {{"AccountId", "Acct"}}));
  EXPECT_FALSE(MatchesFilters(list, {{"", ""}}));                // not indexed
  EXPECT_FALSE(MatchesFilters(list, {{"Big", list[3].value}}));  // bytes
  EXPECT_FALSE(MatchesFilters(list, {{"AccountId", "acct"}, {"Other", "x"}}));
}

}  // namespace
}  // namespace quelto::storage

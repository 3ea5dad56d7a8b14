#include "model/base64.h"

#include <gtest/gtest.h>

namespace quelto {
namespace {

TEST(Base64Test, EncodesWithPadding) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("h"), "aA==");
  EXPECT_EQ(EncodeBase64("hi"), "aGk=");
  EXPECT_EQ(EncodeBase64("hello"), "aGVsbG8=");
  EXPECT_EQ(EncodeBase64(std::string("\xfb\xff\x00", 3)), "+/8A");
}

TEST(Base64Test, DecodesValidText) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"aA==", "h"},
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8=", "hello"},  // line breaks anywhere are skipped
      {"aG\nk=", "hi"},
      {"aG=\n=", "h"},
      {"aGk=\r\n", "hi"},
      {"aGl=", "hi"},  // stray low bits are not checked
  };
  for (const Case& c : cases) {
    Result<std::string> r = DecodeBase64(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.bytes) << c.text;
  }
}

TEST(Base64Test, ReportsTheOffsetOfTheFirstBadByte) {
  struct Case {
    std::string_view text;
    int offset;
  };
  // Cut-short input is reported where its last quantum starts; a missing
  // second "=" at the end of the input.
  const Case cases[] = {
      {"a", 0},
      {"aGk", 0},
      {"aGVsbG8", 4},
      {"aGk\n", 1},  // the skipped line break is not counted back
      {"aG=", 3},
      {"aG=x", 2},
      {"a===", 1},
      {"=aGk", 0},
      {"aG!k", 2},
      {"aGk=aGk=", 4},
      {"aGk=\r\nx", 6},
      {"aGk-", 3},  // URL alphabet is not standard
      {"aGk_", 3},
      {"aGk= ", 4},
      {"skRkN3R488qZgMdS4EmVC9hURCWjxTS4zCGyDvQzNVlPyOkY1ewEYmzzE3x+/Rd6QnddqpIQOUV13UJfl9n0/w",
       84},
  };
  for (const Case& c : cases) {
    Result<std::string> r = DecodeBase64(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.text;
  }
}

TEST(Base64Test, UrlAlphabetWithOptionalPadding) {
  EXPECT_EQ(*DecodeBase64Url("aGk"), "hi");
  EXPECT_EQ(*DecodeBase64Url("aGk="), "hi");
  EXPECT_EQ(*DecodeBase64Url("-_8"), "\xfb\xff");
  EXPECT_FALSE(DecodeBase64Url("+/8").ok());
  EXPECT_FALSE(DecodeBase64Url("a").ok());
}

}  // namespace
}  // namespace quelto

// What diff reports between two states of a set, and that a value reaches
// the text only when asked for, and then safe for a terminal.
#include "cli/version_diff.h"

#include <gtest/gtest.h>

namespace quelto::cli {
namespace {

struct DiffCase {
  const char* label;
  KeyValues from;
  KeyValues to;
  std::string hidden;  // DiffText without values
  std::string shown;   // DiffText with values
};

class VersionDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(VersionDiff, ListsEachKeyOnceInKeyOrder) {
  const DiffCase& c = GetParam();
  const std::vector<KeyChange> changes = DiffKeyValues(c.from, c.to);
  EXPECT_EQ(DiffText(changes, false), c.hidden);
  EXPECT_EQ(DiffText(changes, true), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionDiff,
    ::testing::Values(
        DiffCase{"same", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}, "", ""},
        DiffCase{"both_empty", {}, {}, "", ""},
        DiffCase{"from_nothing",
                 {},
                 {{"B", "2"}, {"A", "1"}},
                 "added    A\nadded    B\n",
                 "added    A = \"1\"\nadded    B = \"2\"\n"},
        DiffCase{"to_nothing", {{"A", "1"}}, {}, "removed  A\n", "removed  A (was \"1\")\n"},
        DiffCase{"mixed_and_interleaved",
                 {{"A", "1"}, {"C", "old"}, {"E", "5"}, {"G", "7"}},
                 {{"B", "2"}, {"C", "new"}, {"E", "5"}, {"F", "6"}},
                 "removed  A\nadded    B\nchanged  C\nadded    F\nremoved  G\n",
                 "removed  A (was \"1\")\nadded    B = \"2\"\nchanged  C: \"old\" -> \"new\"\n"
                 "added    F = \"6\"\nremoved  G (was \"7\")\n"},
        // An emptied value is a change, not a removal.
        DiffCase{"emptied",
                 {{"TOKEN", "s3cret"}},
                 {{"TOKEN", ""}},
                 "changed  TOKEN\n",
                 "changed  TOKEN: \"s3cret\" -> \"\"\n"},
        DiffCase{"plain_key_characters",
                 {},
                 {{"app.db-url_2", "x"}},
                 "added    app.db-url_2\n",
                 "added    app.db-url_2 = \"x\"\n"},
        // Keys and values from the service cannot steer the terminal or pass
        // for something else on the line.
        DiffCase{"escapes",
                 {{"K", "a\x1b[2Jb"}},
                 {{"K", "line\nfake"},
                  {"with space", "v"},
                  {"\xc2\x9b"
                   "31m",
                   "\t"}},
                 "changed  K\nadded    \"with space\"\nadded    \"\\xc2\\x9b31m\"\n",
                 "changed  K: \"a\\x1b[2Jb\" -> \"line\\nfake\"\nadded    \"with space\" = \"v\"\n"
                 "added    \"\\xc2\\x9b31m\" = \"\\t\"\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(KeyChanges, CarryBothValuesOfAChange) {
  std::vector<KeyChange> changes = DiffKeyValues({{"K", "old"}}, {{"K", "new"}});
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, KeyChange::Kind::kChanged);
  EXPECT_EQ(changes[0].before, "old");
  EXPECT_EQ(changes[0].after, "new");
}

}  // namespace
}  // namespace quelto::cli

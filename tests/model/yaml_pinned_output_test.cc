// The text form is what config set hashes are computed over, so its bytes may
// never change: the writer's output on a fixed stream of awkward inputs must
// keep the digests recorded from the writer that first produced them, and the
// hash, which is taken as the text is written, must be that of the text.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "model/config_map.h"
#include "model/digest.h"
#include "model/yaml_text.h"
#include "support/yaml_samples.h"

namespace quelto::yaml {
namespace {

// One line per sample: the first 16 hex digits of the SHA-256 of its three
// texts (flat map, tree, tree in the portable form) joined by NUL.
constexpr std::string_view kPinned[] = {
#include "yaml_pinned_output.inc"
};

struct Texts {
  std::string flat, tree, portable;
  Result<std::string> flat_hash = std::string();  // hashed as it is written, in pieces
  std::string Digest() const {
    return Sha256Hex(flat + '\0' + tree + '\0' + portable).substr(0, 16);
  }
};

// Sample `seed` of the stream; the last three are large maps where the sort
// does most of the work: the benchmark's keys, keys whose order has cycles,
// and a mix of both with long values.
Texts Sample(std::uint64_t seed, std::size_t small_count) {
  testing::YamlSamples samples(seed);
  Texts t;
  if (seed < small_count) {
    const std::map<std::string, std::string> flat = samples.FlatMap();
    t.flat = WriteStringMap(flat);
    t.flat_hash = HashKeyValues(flat);
    const Node tree = samples.Tree();
    t.tree = *Write(tree);  // three levels at most: never refused
    t.portable = *Write(tree, Quoting::kPortable);
    return t;
  }
  std::map<std::string, std::string> map;
  const std::size_t large = seed - small_count;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    if (large == 0) map.emplace("SERVICE_" + n + "_URL", "https://host-" + n + ".example.test:8443/p");
    if (large >= 1) map.emplace(samples.Key(), large == 1 ? "v" + n : samples.Text());
  }
  t.flat = WriteStringMap(map);
  t.flat_hash = HashKeyValues(map);
  return t;
}

TEST(YamlPinnedOutputTest, KeepsTheRecordedBytes) {
  constexpr std::size_t kLarge = 3;
  const std::size_t small_count = std::size(kPinned) - kLarge;
  int failures = 0;
  for (std::size_t seed = 0; seed < std::size(kPinned) && failures < 5; ++seed) {
    const Texts t = Sample(seed, small_count);
    ASSERT_TRUE(t.flat_hash.ok()) << t.flat_hash.error().message();
    EXPECT_EQ(*t.flat_hash, Sha256Hex(t.flat)) << "sample " << seed;
    if (t.Digest() == kPinned[seed]) continue;
    ++failures;
    ADD_FAILURE() << "sample " << seed << " changed; its texts now:\n"
                  << t.flat << "---\n" << t.tree << "---\n" << t.portable;
  }
}

}  // namespace
}  // namespace quelto::yaml

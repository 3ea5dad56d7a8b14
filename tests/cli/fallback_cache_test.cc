// The sealed offline copies: they open only for the secret and binding that
// wrote them, any changed byte is caught, and the files are the user's alone.
#include "cli/fallback_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "client_credentials.h"
#include "support/temp_dir.h"
#include "tricky_values.h"

namespace quelto::cli {
namespace {

using quelto::testing::TempDir;
using testing::kSecret;

// A fixed fetch time in seconds, used to check that the stored time comes back unchanged.
constexpr std::int64_t kFetchedAt = 1'765'000'000;

// The binding the copy is sealed to: endpoint, API key and set name.
const CacheBinding kWeb{"https://quelto.example.com", "KEY-1", "web"};

ConfigMap TrickySet() {
  ConfigMap set;
  set.name = "web";
  set.key_values = testing::TrickyValues();
  return set;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and rewrites the file, to plant changed, cut or moved bytes.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// lstat reports a link's own mode and not its target's. The mask keeps the permission, set-id and
// sticky bits (07777).
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FallbackCache : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary home; neither .quelto nor the cache directory exists until a
  // test or StoreCachedSet makes it.
  std::string dir() const { return home_.Join(".quelto/cache"); }
  TempDir home_;
};

TEST_F(FallbackCache, RoundTripKeepsEveryByteAndTheFetchTime) {
  // A missing copy loads as ok with an empty optional, not as an error.
  EXPECT_FALSE(LoadCachedSet(dir(), kWeb, kSecret).value().has_value());  // nothing yet
  ASSERT_TRUE(StoreCachedSet(dir(), kWeb, kSecret, TrickySet(), kFetchedAt).ok());
  Result<std::optional<CachedSet>> loaded = LoadCachedSet(dir(), kWeb, kSecret);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->fetched_at, kFetchedAt);
  EXPECT_EQ((*loaded)->set.name, "web");
  EXPECT_EQ((*loaded)->set.key_values, testing::TrickyValues());

  // No value stands in the file in the clear.
  const std::string file = ReadBytes(CacheFilePath(dir(), kWeb));
  // Values of three bytes or fewer are skipped, since such short strings could turn up in the
  // sealed bytes by chance.
  for (const auto& [key, value] : testing::TrickyValues()) {
    if (value.size() > 3) {
      EXPECT_EQ(file.find(value), std::string::npos) << key;
    }
  }

  // A newer fetch replaces the copy.
  ConfigMap newer;
  newer.name = "web";
  newer.key_values = KeyValues{{"A", "2"}};
  ASSERT_TRUE(StoreCachedSet(dir(), kWeb, kSecret, newer, kFetchedAt + 60).ok());
  loaded = LoadCachedSet(dir(), kWeb, kSecret);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->fetched_at, kFetchedAt + 60);
  EXPECT_EQ((*loaded)->set.key_values, (KeyValues{{"A", "2"}}));

  ASSERT_TRUE(DropCachedSet(dir(), kWeb).ok());
  // After the drop, Load again reports no copy rather than an error.
  EXPECT_FALSE(LoadCachedSet(dir(), kWeb, kSecret).value().has_value());
  EXPECT_TRUE(DropCachedSet(dir(), kWeb).ok());  // nothing left to drop
}

TEST_F(FallbackCache, OpensOnlyForTheSecretAndBindingThatWroteIt) {
  ASSERT_TRUE(StoreCachedSet(dir(), kWeb, kSecret, TrickySet(), kFetchedAt).ok());
  const std::string sealed = ReadBytes(CacheFilePath(dir(), kWeb));
  // Another secret, and an empty one, make Load fail; it does not report that there is no copy.
  EXPECT_FALSE(LoadCachedSet(dir(), kWeb, "b3RoZXItc2VjcmV0").ok());
  EXPECT_FALSE(LoadCachedSet(dir(), kWeb, "").ok());

  // The same bytes moved to the file of another binding do not open there.
  struct Moved {
    const char* what;
    CacheBinding binding;
  };
  // For each binding, the sealed bytes are copied to that binding's file and must fail to open
  // there, with the same message.
  for (const Moved& moved : {
           Moved{"other name", {kWeb.endpoint, kWeb.api_key, "api"}},
           Moved{"other endpoint", {"https://evil.example.com", kWeb.api_key, "web"}},
           Moved{"other key", {kWeb.endpoint, "KEY-2", "web"}},
           // Parts are bound by length: shifting a byte between them is
           // another binding.
           Moved{"shifted part", {kWeb.endpoint, "KEY-1w", "eb"}},
       }) {
    SCOPED_TRACE(moved.what);
    // Each binding gets its own path, so the planted copy never overwrites the original.
    EXPECT_NE(CacheFilePath(dir(), moved.binding), CacheFilePath(dir(), kWeb));
    WriteBytes(CacheFilePath(dir(), moved.binding), sealed);
    Result<std::optional<CachedSet>> loaded = LoadCachedSet(dir(), moved.binding, kSecret);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "it does not open (another secret, or changed)");
  }
}

TEST_F(FallbackCache, AnyChangedOrMissingByteIsCaught) {
  ASSERT_TRUE(StoreCachedSet(dir(), kWeb, kSecret, TrickySet(), kFetchedAt).ok());
  const std::string path = CacheFilePath(dir(), kWeb);
  const std::string sealed = ReadBytes(path);
  // Magic, nonce, fetch time, body, tag.
  for (size_t at :
       {size_t{0}, size_t{5}, size_t{16}, size_t{20}, sealed.size() / 2, sealed.size() - 1}) {
    SCOPED_TRACE(at);
    std::string changed = sealed;
    // Flips the lowest bit of one byte at a time, each part of the layout in turn; every flip must
    // make Load fail.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    WriteBytes(path, changed);
    EXPECT_FALSE(LoadCachedSet(dir(), kWeb, kSecret).ok());
  }
  // Copies cut to 0, 4 or 31 bytes or one short of full also fail, as does one extra byte
  // appended.
  for (size_t size : {size_t{0}, size_t{4}, size_t{31}, sealed.size() - 1}) {
    SCOPED_TRACE(size);
    WriteBytes(path, sealed.substr(0, size));
    EXPECT_FALSE(LoadCachedSet(dir(), kWeb, kSecret).ok());
  }
  WriteBytes(path, sealed + "x");
  EXPECT_FALSE(LoadCachedSet(dir(), kWeb, kSecret).ok());
  // Restoring the original bytes opens again, which shows the failures came from the changes
  // alone.
  WriteBytes(path, sealed);
  EXPECT_TRUE(LoadCachedSet(dir(), kWeb, kSecret).ok());
}

TEST_F(FallbackCache, FilesAreTheUsersAloneAndNamedByAHash) {
  // A zero umask keeps the process mask from narrowing mkdir's modes, so the cache directory
  // really starts out 0777 before the store.
  const mode_t old_umask = ::umask(0);
  ASSERT_EQ(::mkdir(home_.Join(".quelto").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir().c_str(), 0777), 0);  // made wide by someone: narrowed
  // Every part of this binding carries path steps such as "..". The copy must still land as one
  // hashed name inside the cache directory.
  const CacheBinding odd{"https://h.example/../../x", "KEY/..", "../../etc/passwd"};
  Status stored = StoreCachedSet(dir(), odd, kSecret, TrickySet(), kFetchedAt);
  ::umask(old_umask);
  ASSERT_TRUE(stored.ok()) << stored.message();
  // Store narrows the existing wide directory to 0700.
  EXPECT_EQ(ModeOf(dir()), 0700u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    names.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u);  // no temporary file left behind
  // The name is 64 lower-case hex digits (256 bits), so nothing from the binding appears in it.
  EXPECT_EQ(names[0].size(), 64u);
  EXPECT_EQ(names[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(dir() + "/" + names[0], CacheFilePath(dir(), odd));
  EXPECT_EQ(ModeOf(CacheFilePath(dir(), odd)), 0600u);
}

// Store creates .quelto and cache with mode 0700 when they are absent. It fails without creating
// anything when the home itself is missing.
TEST_F(FallbackCache, MakesAMissingParentPrivateButNotAMissingHome) {
  ASSERT_TRUE(StoreCachedSet(dir(), kWeb, kSecret, TrickySet(), kFetchedAt).ok());
  EXPECT_EQ(ModeOf(home_.Join(".quelto")), 0700u);
  EXPECT_EQ(ModeOf(dir()), 0700u);
  const std::string nowhere = home_.Join("missing-home/.quelto/cache");
  EXPECT_FALSE(StoreCachedSet(nowhere, kWeb, kSecret, TrickySet(), kFetchedAt).ok());
  EXPECT_FALSE(std::filesystem::exists(home_.Join("missing-home")));
}

TEST_F(FallbackCache, RefusesLinksPipesAndAnEmptySecret) {
  // A cache directory that is a link elsewhere is not written through.
  const std::string elsewhere = home_.Join("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(home_.Join(".quelto").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), dir().c_str()), 0);
  EXPECT_FALSE(StoreCachedSet(dir(), kWeb, kSecret, TrickySet(), kFetchedAt).ok());
  // The directory the link points to stays empty after the refused store.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  ASSERT_EQ(::unlink(dir().c_str()), 0);

  // An empty secret is refused when storing, as well as when loading above.
  EXPECT_FALSE(StoreCachedSet(dir(), kWeb, "", TrickySet(), kFetchedAt).ok());

  // A link in the copy's place is neither read nor written through.
  ASSERT_TRUE(StoreCachedSet(dir(), kWeb, kSecret, TrickySet(), kFetchedAt).ok());
  const std::string path = CacheFilePath(dir(), kWeb);
  const std::string target = home_.WriteFile("target", "keep me");
  // The real copy is moved aside and a link to it is put in its place. Loading through the link
  // fails even though the bytes behind it would open.
  ASSERT_EQ(::rename(path.c_str(), home_.Join("copy").c_str()), 0);
  ASSERT_EQ(::symlink(home_.Join("copy").c_str(), path.c_str()), 0);
  EXPECT_FALSE(LoadCachedSet(dir(), kWeb, kSecret).ok());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A store with a link to an unrelated file in place succeeds, that file keeps its text, and the
  // copy then loads, so the link was replaced rather than written through.
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_TRUE(StoreCachedSet(dir(), kWeb, kSecret, TrickySet(), kFetchedAt).ok());
  EXPECT_EQ(ReadBytes(target), "keep me");
  EXPECT_TRUE(LoadCachedSet(dir(), kWeb, kSecret).ok());

  // A pipe in its place fails at once instead of waiting for a writer.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The pipe is made with mode 0600, so its permissions alone cannot be why Load fails.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(LoadCachedSet(dir(), kWeb, kSecret).ok());
}

}  // namespace
}  // namespace quelto::cli

/*
 * Tests SecretBox, which seals a secret into a "v2:" text tied to a SealBinding (a kind and a list
 * of parts) and opens it only under the same key and binding. Older "v1:" texts still open under
 * any binding and report NeedsReseal. Keys are 32 raw bytes, given directly to FromKey or read by
 * FromKeyFile from a one-line standard base64 file. With its second argument true, FromKeyFile
 * creates that file when it is missing, and concurrent callers must all end up sharing one key.
 */
#include "server/storage/secret_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace quelto::storage {
namespace {

const std::string kKeyText = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // "0123...cdef" x2

// Reads in binary so the key file's trailing line feed is compared byte for byte.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Dereferences without checking, so every key passed here must be exactly 32 bytes; a different
// 32-byte key is how the tests produce foreign seals.
SecretBox Box(const std::string& key = "0123456789abcdef0123456789abcdef") {
  return *SecretBox::FromKey(key);
}

// Shared by most tests so that each Seal and Open pair uses the same binding.
const SealBinding kRow("credential", {"0f8fad5b-d9cb-469f-a165-70867728950e", "acct"});

TEST(StorageSecretBoxTest, SealsAndOpensAnySecret) {
  SecretBox box = Box();
  // Covers the empty secret, embedded NUL and 0xff bytes, and a 5000-byte secret.
  for (const std::string& secret :
       {std::string(), std::string("c2VjcmV0IHNlY3JldCBzZWNyZXQgc2VjcmV0IQ=="),
        std::string("a\0b\xff", 4), std::string(5000, 'x')}) {
    Result<std::string> sealed = box.Seal(secret, kRow);
    ASSERT_TRUE(sealed.ok());
    EXPECT_TRUE(sealed->starts_with("v2:")) << *sealed;
    // Skipped for the empty secret, since find("") returns 0 on any text.
    if (!secret.empty()) {
      EXPECT_EQ(sealed->find(secret), std::string::npos);
    }
    Result<std::string> opened = box.Open(*sealed, kRow);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, secret);
  }
  // A fresh nonce each time.
  EXPECT_NE(*box.Seal("same", kRow), *box.Seal("same", kRow));
}

TEST(StorageSecretBoxTest, RefusesAlteredForeignAndMalformedTexts) {
  SecretBox box = Box();
  std::string sealed = *box.Seal("the secret", kRow);
  // Wrong or missing version prefixes, a v2 body relabelled as v1 or v3, a truncated or extended
  // body, and a seal made under another key.
  std::vector<std::string> refused = {
      "",
      "the secret",
      "v1:",
      "v1:AAAA",
      "v2:",
      "v1:" + sealed.substr(3),
      "v3:" + sealed.substr(3),
      sealed.substr(0, sealed.size() - 4),
      sealed + "AAAA",
      sealed.substr(3),
      *Box("fedcba9876543210fedcba9876543210").Seal("the secret", kRow),
  };
  // Every single changed character of the base64 body.
  for (std::size_t i = 3; i < sealed.size(); ++i) {
    // Index 3 starts just past "v2:". Writing 'A', or 'B' when the character is already 'A',
    // guarantees every altered text differs from the sealed one.
    std::string altered = sealed;
    altered[i] = altered[i] == 'A' ? 'B' : 'A';
    refused.push_back(altered);
  }
  // Every refusal, whatever its cause, carries the "secret box: " prefix.
  for (const std::string& text : refused) {
    Result<std::string> opened = box.Open(text, kRow);
    EXPECT_FALSE(opened.ok()) << text;
    if (!opened.ok()) {
      EXPECT_TRUE(opened.error().message().starts_with("secret box: "));
    }
  }
}

// A sealed text opens only in the row it was sealed for.
TEST(StorageSecretBoxTest, OpensOnlyUnderItsOwnBinding) {
  SecretBox box = Box();
  const SealBinding row("configset", {"acct", "web"});
  std::string sealed = *box.Seal("value", row);
  EXPECT_EQ(*box.Open(sealed, SealBinding("configset", {"acct", "web"})), "value");
  // "acctw","eb" joins to the same bytes as "acct","web", so the binding must keep part
  // boundaries. An extra empty part, no parts, or another kind must also fail.
  const SealBinding others[] = {
      SealBinding("configset", {"acct", "web2"}),    SealBinding("configset", {"other", "web"}),
      SealBinding("configset", {"acctw", "eb"}),  // the same bytes split elsewhere
      SealBinding("configset", {"acct", "web", ""}), SealBinding("configset", {}),
      SealBinding("credential", {"acct", "web"}),
  };
  for (const SealBinding& other : others) {
    Result<std::string> opened = box.Open(sealed, other);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().message().find("belongs to another record"), std::string::npos);
  }
  EXPECT_FALSE(SecretBox::NeedsReseal(sealed));
}

// Texts sealed by the first release (no version byte, no binding) still
// open, under any binding, and ask to be sealed anew.
TEST(StorageSecretBoxTest, OpensTextsOfTheFirstReleaseAndAsksToResealThem) {
  // Carries no binding, so it opens under kRow and under an unrelated binding alike. It is still
  // authenticated: an altered character or another key is refused.
  const std::string legacy = "v1:AAECAwQFBgcICQoLQYDcHbph8t/NvwPbBaP87Hhik0jP+ol1MunzRhk=";
  SecretBox box = Box();
  EXPECT_EQ(*box.Open(legacy, kRow), "legacy secret");
  EXPECT_EQ(*box.Open(legacy, SealBinding("configset", {"a", "b"})), "legacy secret");
  EXPECT_TRUE(SecretBox::NeedsReseal(legacy));
  std::string altered = legacy;
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box.Open(altered, kRow).ok());
  EXPECT_FALSE(Box("fedcba9876543210fedcba9876543210").Open(legacy, kRow).ok());
}

TEST(StorageSecretBoxTest, KeyMustBe32Bytes) {
  EXPECT_FALSE(SecretBox::FromKey(std::string(31, 'k')).ok());
  EXPECT_FALSE(SecretBox::FromKey(std::string(33, 'k')).ok());
}

TEST(StorageSecretKeyFileTest, CreatesAPrivateKeyFileOnceAndReadsItBack) {
  quelto::testing::TempDir dir;
  std::string path = dir.Join("quelto.key");
  Result<SecretBox> created = SecretBox::FromKeyFile(path, true);
  ASSERT_TRUE(created.ok()) << created.error().message();

  // Mode 0600 means only the owner may read or write the created key.
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string text = ReadFile(path);
  // 32 bytes in base64 take 4 * ceil(32 / 3) = 44 characters, padding included.
  ASSERT_EQ(text.size(), 45u) << text;  // 44 base64 characters and a line feed
  EXPECT_EQ(text.back(), '\n');
  // Nothing but the key file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A second creating call must read the existing file rather than rewrite it: its bytes stay the
  // same and the first box's seal opens in the second.
  Result<SecretBox> reread = SecretBox::FromKeyFile(path, true);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(ReadFile(path), text);
  EXPECT_EQ(*reread->Open(*created->Seal("s", kRow), kRow), "s");
}

TEST(StorageSecretKeyFileTest, ConcurrentCreatorsShareOneKey) {
  quelto::testing::TempDir dir;
  std::string path = dir.Join("quelto.key");
  // Six threads race to create the same missing file; each must succeed and hold the key the
  // others hold.
  std::vector<std::optional<SecretBox>> boxes(6);
  std::vector<std::thread> threads;
  for (auto& box : boxes) {
    threads.emplace_back([&] {
      Result<SecretBox> opened = SecretBox::FromKeyFile(path, true);
      if (opened.ok()) box = *opened;
    });
  }
  for (std::thread& t : threads) t.join();
  std::string sealed = *boxes[0]->Seal("shared", kRow);
  for (auto& box : boxes) {
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(*box->Open(sealed, kRow), "shared");
  }
}

TEST(StorageSecretKeyFileTest, ReadsKeysAsOpensslWritesThem) {
  quelto::testing::TempDir dir;
  for (const std::string& text : {kKeyText, kKeyText + "\n", kKeyText + "\r\n"}) {
    // kKeyText is the base64 of Box()'s default key, so a seal made by Box() must open. A bare
    // line, LF and CRLF endings are all accepted.
    Result<SecretBox> box = SecretBox::FromKeyFile(dir.WriteFile("k", text), false);
    ASSERT_TRUE(box.ok()) << box.error().message();
    EXPECT_EQ(*box->Open(*Box().Seal("same key", kRow), kRow), "same key");
  }
}

TEST(StorageSecretKeyFileTest, MissingUnreadableOrMalformedFilesFailNamingTheFile) {
  quelto::testing::TempDir dir;
  struct Case {
    std::string path;
    std::string text;
  };
  std::vector<Case> cases = {
      {dir.Join("absent.key"), "no such file"},
      {dir.path().string(), "cannot read it"},
  };
  for (const std::string& content : std::vector<std::string>{
           std::string(), std::string("\n"), std::string("not base64 at all!"),
           kKeyText.substr(0, 40) + "\n",                     // too short
           "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWZ4\n",  // 33 bytes
           "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZQ==\n",  // 31 bytes
           "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY\n",   // padding missing
           "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWZ=\n",  // bits under padding
           kKeyText + "\n\n", " " + kKeyText, kKeyText + "\n" + kKeyText + "\n",
           std::string(100000, 'A')}) {
    // The name embeds cases.size() so each bad file gets its own path.
    cases.push_back({dir.WriteFile("bad" + std::to_string(cases.size()) + ".key", content),
                     "does not hold a 32-byte key in standard base64"});
  }
  for (const Case& c : cases) {
    Result<SecretBox> box = SecretBox::FromKeyFile(c.path, false);
    ASSERT_FALSE(box.ok()) << c.path;
    // A find result of 0 means the message begins with the path and reason.
    EXPECT_EQ(box.error().message().find("secret key file " + c.path + ": " + c.text), 0u)
        << box.error().message();
  }
  // Creation is only for a missing file, never over a malformed one.
  Result<SecretBox> box = SecretBox::FromKeyFile(cases.back().path, true);
  EXPECT_FALSE(box.ok());
}

TEST(StorageSecretKeyFileTest, DefaultPathLiesBesideTheSqliteDatabase) {
  // The key file takes the database file's place in the same directory. Only "sqlite:" locations
  // have a default, and others give nullopt.
  EXPECT_EQ(KeyPathBesideDatabase("/var/lib/quelto/quelto.db"), "/var/lib/quelto/quelto.key");
  EXPECT_EQ(KeyPathBesideDatabase("data/store.db"), "data/quelto.key");
  EXPECT_EQ(KeyPathBesideDatabase("quelto.db"), "quelto.key");
  EXPECT_EQ(DefaultSecretKeyPath("sqlite:/srv/q.db"), "/srv/quelto.key");
  EXPECT_EQ(DefaultSecretKeyPath("sqlite:quelto.db"), "quelto.key");
  EXPECT_EQ(DefaultSecretKeyPath("postgresql://db/quelto"), std::nullopt);
}

}  // namespace
}  // namespace quelto::storage

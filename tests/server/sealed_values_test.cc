// Config values sealed at rest, through a real quelto-server on SQLite and
// on PostgreSQL: what the database file or a dump holds, sealed values
// moved between rows, and records of the previous release, which read as
// they are and get sealed on their next write or by `seal-values`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "loopback_http.h"
#include "postgres_service_fixture.h"
#include "server/storage/entity_store.h"
#include "server/storage/secret_box.h"
#include "server_process.h"

namespace quelto::server {
namespace {

using testing::Describe;
using testing::HttpAnswer;
using testing::SignedCall;

std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The property list an older release stored for a set: its values as plain
// JSON text.
storage::PropertyList PlainSet(const std::string& account, const std::string& name,
                               const std::string& values_json) {
  using storage::Property;
  return {{"AccountId", Property::Type::kText, account, true},
          {"Name", Property::Type::kText, name, true},
          {"KeyValues", Property::Type::kBytes, values_json, false},
          {"State", Property::Type::kText, "writable", true},
          {"Hash", Property::Type::kText, "h-" + name, true}};
}

storage::Property* FindValues(storage::PropertyList& properties) {
  for (storage::Property& p : properties) {
    if (p.name == "KeyValues") return &p;
  }
  return nullptr;
}

class SealedValues : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      const char* cluster = testing::SharedClusterUrl();
      if (cluster == nullptr) GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
      // A database of its own: its dump and seal-values see this test alone.
      database_ = std::make_unique<testing::ScratchDatabase>(cluster);
      ASSERT_TRUE(database_->ok()) << database_->error();
      store_ = {database_->url(), testing::WriteKeyFile(dir_, "quelto.key")};
    } else {
      store_ = {"sqlite:" + dir_.Join("quelto.db"), testing::WriteKeyFile(dir_, "quelto.key")};
    }
    auto direct = storage::OpenEntityStore(store_.url, 1);
    ASSERT_TRUE(direct.ok()) << direct.error().message();
    direct_ = std::move(*direct);
    server_ = std::make_unique<testing::ServerProcess>(store_);
    ASSERT_TRUE(server_->started());
    alice_ = testing::IssueWithAdmin(store_, "alice");
  }

  HttpAnswer As(const Credentials& who, const std::string& method, const std::string& target,
                const std::string& body = "") {
    return SignedCall(server_->port(), who, method, target, body);
  }
  HttpAnswer Alice(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    return As(alice_, method, target, body);
  }
  // The "key_values" of an answer, as JSON text.
  std::string ValuesOf(const HttpAnswer& answer) {
    auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
    if (!parsed.is_object()) return "no JSON object: " + Describe(answer);
    return parsed["key_values"].dump();
  }

  // What an operator's copy of the database holds: the SQLite file and its
  // write-ahead log, or the text pg_dump writes.
  std::string DatabaseCopy() {
    if (GetParam() == "sqlite") {
      return ReadFileBytes(dir_.Join("quelto.db")) + ReadFileBytes(dir_.Join("quelto.db-wal"));
    }
    const char* bindir = std::getenv("QUELTO_TEST_POSTGRES_BIN");
    std::string pg_dump = bindir != nullptr ? std::string(bindir) + "/pg_dump" : "pg_dump";
    quelto::testing::SubprocessOptions options;
    options.args = {"--no-owner", "--dbname", store_.url};
    options.env = {{"PATH", "/usr/bin:/bin"}};
    options.time_limit = std::chrono::seconds(60);
    auto dumped = quelto::testing::RunSubprocess(pg_dump, options);
    EXPECT_EQ(dumped.exit_status, 0) << dumped.Describe();
    return dumped.out;
  }
  // pg_dump writes bytea as hex, SQLite keeps the bytes: look for both.
  static bool Holds(const std::string& copy, const std::string& text) {
    return copy.find(text) != std::string::npos || copy.find(Hex(text)) != std::string::npos;
  }

  // Every stored values text of the account's sets and versions, raw.
  std::vector<std::string> StoredTexts(const std::string& account) {
    std::vector<std::string> texts;
    auto names = direct_->ListKeyNames("configmap", "", 1000);
    EXPECT_TRUE(names.ok());
    for (const std::string& name : *names) {
      if (!name.starts_with(account + "-")) continue;
      auto properties = direct_->Get({"configmap", name});
      EXPECT_TRUE(properties.ok());
      if (storage::Property* values = FindValues(*properties)) texts.push_back(values->value);
    }
    auto versions = direct_->ScanVersions({account, "", 0}, 1000);
    EXPECT_TRUE(versions.ok());
    for (const storage::VersionRecord& v : *versions) {
      if (v.account == account) texts.push_back(v.record);
    }
    return texts;
  }
  std::size_t CountSealed(const std::vector<std::string>& texts) {
    std::size_t sealed = 0;
    for (const std::string& t : texts) sealed += storage::SecretBox::LooksSealed(t) ? 1 : 0;
    return sealed;
  }

  void AppendPlainVersion(const std::string& account, const std::string& name,
                          const std::string& values_json) {
    storage::VersionRecord v;
    v.account = account;
    v.name = name;
    v.time = 1765000000;
    v.action = "create";
    v.actor = "older release";
    v.state = "writable";
    v.hash = "h-" + name;
    v.key_count = 1;
    v.record = values_json;
    Status done = direct_->RunInTransaction([&](storage::Transaction& tx) -> Status {
      auto n = tx.AppendVersion(v, 50);
      return n.ok() ? Status() : Status(n.error());
    });
    ASSERT_TRUE(done.ok()) << done.message();
  }

  quelto::testing::SubprocessResult SealValuesCommand() {
    return testing::RunServerCommand(store_, {"seal-values"});
  }

  quelto::testing::TempDir dir_;
  std::unique_ptr<testing::ScratchDatabase> database_;
  testing::StoreUnderTest store_;
  std::unique_ptr<storage::EntityStore> direct_;
  std::unique_ptr<testing::ServerProcess> server_;
  Credentials alice_;
};

TEST_P(SealedValues, NoValueReachesTheDatabaseInTheClear) {
  const std::string name = "payments-" + testing::RandomHex(6);
  const std::string first = "canary-first-" + testing::RandomHex(8);
  const std::string second = "canary-second-" + testing::RandomHex(8);
  const std::string target = "/configsets/" + name;
  auto set = [&](const std::string& values) {
    return R"({"name":")" + name + R"(","key_values":)" + values + "}";
  };
  ASSERT_EQ(Alice("POST", "/configsets", set(R"({"TOKEN":")" + first + R"("})")).status, 200u);
  ASSERT_EQ(Alice("POST", "/configsets", set(R"({"TOKEN":")" + second + R"("})")).status, 200u);
  ASSERT_EQ(Alice("POST", target + "/locking", R"({"state":"locked"})").status, 200u);
  ASSERT_EQ(Alice("POST", target + "/locking", R"({"state":"writable"})").status, 200u);
  ASSERT_EQ(Alice("DELETE", target).status, 200u);
  HttpAnswer restored = Alice("POST", target + "/versions/1/restore");
  ASSERT_EQ(restored.status, 200u) << Describe(restored);

  // Everything reads back through the service.
  EXPECT_EQ(ValuesOf(Alice("GET", target)), R"({"TOKEN":")" + first + R"("})");
  EXPECT_EQ(ValuesOf(Alice("GET", target + "/versions/2")), R"({"TOKEN":")" + second + R"("})");

  std::string copy = DatabaseCopy();
  ASSERT_TRUE(Holds(copy, name)) << "the copy holds the set's name, so it is a real copy";
  EXPECT_FALSE(Holds(copy, first));
  EXPECT_FALSE(Holds(copy, second));
}

TEST_P(SealedValues, AValueMovedToAnotherRowDoesNotOpen) {
  const std::string canary = "canary-" + testing::RandomHex(8);
  Credentials bob = testing::IssueWithAdmin(store_, "bob");
  ASSERT_EQ(Alice("POST", "/configsets", R"({"name":"web","key_values":{"K":")" + canary + R"("}})")
                .status,
            200u);
  ASSERT_EQ(Alice("POST", "/configsets", R"({"name":"api","key_values":{"K":"api"}})").status,
            200u);
  ASSERT_EQ(As(bob, "POST", "/configsets", R"({"name":"web","key_values":{"K":"bob"}})").status,
            200u);

  // The sealed values of alice's web, copied over alice's api and bob's web.
  auto source = direct_->Get({"configmap", "alice-web"});
  ASSERT_TRUE(source.ok());
  const std::string blob = FindValues(*source)->value;
  for (const char* row : {"alice-api", "bob-web"}) {
    auto properties = direct_->Get({"configmap", row});
    ASSERT_TRUE(properties.ok()) << row;
    FindValues(*properties)->value = blob;
    ASSERT_TRUE(direct_->Put({"configmap", row}, *properties).ok());
  }
  // A version's sealed values, copied over another set's version.
  auto from = direct_->GetVersion("alice", "web", 1);
  auto onto = direct_->GetVersion("alice", "api", 1);
  ASSERT_TRUE(from.ok() && onto.ok());
  storage::VersionRecord moved = *onto;
  moved.record = from->record;
  Status replaced = direct_->RunInTransaction([&](storage::Transaction& tx) -> Status {
    auto done = tx.ReplaceVersionRecord(moved, onto->record);
    if (!done.ok()) return done.error();
    return *done ? Status() : Status(Error("not replaced"));
  });
  ASSERT_TRUE(replaced.ok()) << replaced.message();

  struct Case {
    const Credentials* who;
    std::string method;
    std::string target;
  };
  const std::vector<Case> refused = {
      {&alice_, "GET", "/configsets/api"},
      {&alice_, "GET", "/configsets"},
      {&bob, "GET", "/configsets/web"},
      {&bob, "GET", "/configsets"},
      {&alice_, "GET", "/configsets/api/versions/1"},
      {&alice_, "POST", "/configsets/api/versions/1/restore"},
  };
  for (const Case& c : refused) {
    HttpAnswer answer = As(*c.who, c.method, c.target);
    EXPECT_EQ(answer.status, 500u) << c.method << " " << c.target << ": " << Describe(answer);
    EXPECT_EQ(answer.body.find(canary), std::string::npos);
  }
  // The set it came from still opens where it belongs.
  EXPECT_EQ(ValuesOf(Alice("GET", "/configsets/web")), R"({"K":")" + canary + R"("})");
}

TEST_P(SealedValues, RecordsOfTheOlderReleaseReadAndGetSealed) {
  // As an older release left them: two sets and three versions in the clear.
  const std::string canary = "canary-" + testing::RandomHex(8);
  const std::string plain_web = R"({"K":")" + canary + R"("})";
  ASSERT_TRUE(direct_->Put({"configmap", "alice-web"}, PlainSet("alice", "web", plain_web)).ok());
  ASSERT_TRUE(
      direct_->Put({"configmap", "alice-db"}, PlainSet("alice", "db", R"({"PW":"x"})")).ok());
  AppendPlainVersion("alice", "web", plain_web);
  AppendPlainVersion("alice", "db", R"({"PW":"x"})");
  AppendPlainVersion("alice", "gone", R"({"OLD":"y"})");
  ASSERT_EQ(CountSealed(StoredTexts("alice")), 0u);

  // They read as they are; reading writes nothing.
  EXPECT_EQ(ValuesOf(Alice("GET", "/configsets/web")), plain_web);
  EXPECT_EQ(ValuesOf(Alice("GET", "/configsets/web/versions/1")), plain_web);
  EXPECT_EQ(ValuesOf(Alice("GET", "/configsets/gone/versions/1")), R"({"OLD":"y"})");
  EXPECT_EQ(CountSealed(StoredTexts("alice")), 0u);

  // A write seals its set and records a sealed version.
  ASSERT_EQ(Alice("POST", "/configsets/db/locking", R"({"state":"locked"})").status, 200u);
  auto db = direct_->Get({"configmap", "alice-db"});
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(storage::SecretBox::LooksSealed(FindValues(*db)->value));
  EXPECT_EQ(ValuesOf(Alice("GET", "/configsets/db")), R"({"PW":"x"})");
  // Sets web and db, versions web/1, db/1, db/2 (the lock), gone/1.
  EXPECT_EQ(StoredTexts("alice").size(), 6u);
  EXPECT_EQ(CountSealed(StoredTexts("alice")), 2u);

  // seal-values seals the rest while the server runs; a second run has
  // nothing left to do.
  auto sealed = SealValuesCommand();
  ASSERT_EQ(sealed.exit_status, 0) << sealed.Describe();
  EXPECT_EQ(sealed.out, "{\"config_sets\":1,\"versions\":3,\"credentials\":0,\"skipped\":[]}\n");
  EXPECT_EQ(CountSealed(StoredTexts("alice")), 6u);
  auto again = SealValuesCommand();
  ASSERT_EQ(again.exit_status, 0) << again.Describe();
  EXPECT_EQ(again.out, "{\"config_sets\":0,\"versions\":0,\"credentials\":0,\"skipped\":[]}\n");

  EXPECT_EQ(ValuesOf(Alice("GET", "/configsets/web")), plain_web);
  EXPECT_EQ(ValuesOf(Alice("GET", "/configsets/web/versions/1")), plain_web);
  EXPECT_EQ(ValuesOf(Alice("GET", "/configsets/gone/versions/1")), R"({"OLD":"y"})");
  HttpAnswer restored = Alice("POST", "/configsets/gone/versions/1/restore");
  EXPECT_EQ(ValuesOf(restored), R"({"OLD":"y"})") << Describe(restored);
  // Once sealed, the older clear copies are gone from the copy too.
  EXPECT_FALSE(Holds(DatabaseCopy(), canary));
}

INSTANTIATE_TEST_SUITE_P(Stores, SealedValues, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quelto::server

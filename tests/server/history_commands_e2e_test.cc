// The client's history, diff, rollback and audit commands and import's
// conditions against the real service, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "server_process.h"

namespace quelto::server {
namespace {

using quelto::testing::TempDir;
using testing::RunClient;
using testing::ServerProcess;

class HistoryCommands : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto store = testing::MakeStore(GetParam(), dir_);
    // When MakeStore gives back no store for this parameter, GTEST_SKIP in SetUp skips the test
    // body, so a run without a PostgreSQL address reports the "postgres" instance as skipped
    // rather than failed.
    if (!store) GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
    store_ = *store;
  }

  TempDir dir_;
  testing::StoreUnderTest store_;
};

// Splits on '\n' and drops the empty piece after a final newline: "a\nb\n" gives {"a", "b"}
// because start jumps past the end, "a\n\nb" gives {"a", "", "b"}, and "" gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The words of a table row.
std::vector<std::string> Words(const std::string& line) {
  // Splitting on any run of whitespace removes the padding between table columns, so cells compare
  // word by word; a blank line gives an empty vector.
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// One set, "web", goes through every step in turn, and each step relies on the versions the
// earlier ones left: create is 1, replace 2, restore 3, lock 4, then delete and a second restore.
TEST_P(HistoryCommands, HistoryDiffRollbackAuditAndConditionalImports) {
  ServerProcess server(store_);
  ASSERT_TRUE(server.started());
  Credentials credential = testing::IssueWithAdmin(store_, testing::UniqueAccount("hist"));
  const std::string home = dir_.path().string();
  // Each call runs the client against this server as the issued credential, with the temporary
  // directory as its home.
  auto client = [&](std::vector<std::string> args) {
    return RunClient(server.url(), credential, home, std::move(args));
  };
  // Expects the client's standard output to be a JSON object with a "hash" member, which holds the
  // set's hash after the write.
  auto hash_of = [](const quelto::testing::SubprocessResult& run) {
    return nlohmann::json::parse(run.out)["hash"].get<std::string>();
  };
  dir_.WriteFile("one.env", "A: one\nB: two\nTOKEN: s3cret-1\n");
  dir_.WriteFile("two.env", "A: one\nB: three\nC: new\n");

  // --create-only writes only when "web" does not exist yet; the hash it prints becomes the
  // precondition of the next import.
  auto created = client({"import", "web", "one.env", "--create-only"});
  ASSERT_EQ(created.exit_status, 0) << created.Describe();
  const std::string first_hash = hash_of(created);
  // --if-hash replaces the set only while its current hash equals first_hash, which holds here
  // because nothing wrote in between.
  auto replaced = client({"import", "web", "two.env", "--if-hash", first_hash});
  ASSERT_EQ(replaced.exit_status, 0) << replaced.Describe();
  const std::string second_hash = hash_of(replaced);

  // The losing side of a race: its hash is no longer the set's.
  auto stale = client({"import", "web", "one.env", "--if-hash", first_hash});
  EXPECT_EQ(stale.exit_status, 1);
  EXPECT_EQ(stale.err, "Not imported: config set \"web\" changed since " + first_hash +
                           " (or does not exist)\n");
  auto exists = client({"import", "web", "one.env", "--create-only"});
  EXPECT_EQ(exists.exit_status, 1);
  EXPECT_EQ(exists.err, "Not imported: config set \"web\" already exists\n");
  // A set that does not exist fails --if-hash with the same "changed since" message, as the "(or
  // does not exist)" wording covers both cases.
  auto missing = client({"import", "nosuch", "one.env", "--if-hash", first_hash});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.err.find("changed since"), std::string::npos) << missing.Describe();
  // All three refused imports must leave the content of the replace, B = "three", in place.
  auto still = client({"env", "web", "--env-output", "json"});
  EXPECT_EQ(nlohmann::json::parse(still.out)["B"], "three") << "a refused import changed the set";

  auto history = client({"history", "web"});
  ASSERT_EQ(history.exit_status, 0) << history.Describe();
  std::vector<std::string> rows = Lines(history.out);
  // One header row and one row for each of the two versions, newest first.
  ASSERT_EQ(rows.size(), 3u) << history.out;
  EXPECT_EQ(Words(rows[0]), (std::vector<std::string>{"VERSION", "TIME", "ACTION", "ACTOR", "STATE",
                                                      "KEYS", "HASH"}));
  // TIME is copied from the row itself because the clock decides it; KEYS is 3 for A, B and C;
  // HASH shows only the first 12 characters.
  EXPECT_EQ(Words(rows[1]),
            (std::vector<std::string>{"2", Words(rows[1])[1], "replace", credential.ApiKey,
                                      "writable", "3", second_hash.substr(0, 12)}));
  EXPECT_EQ(Words(rows[2])[0], "1");
  EXPECT_EQ(Words(rows[2])[2], "create");
  auto as_json = client({"history", "web", "--limit", "1", "--output", "json"});
  ASSERT_EQ(as_json.exit_status, 0) << as_json.Describe();
  EXPECT_EQ(nlohmann::json::parse(as_json.out).size(), 1u);

  // With no versions named, diff compares the two newest; without --show-values it names the
  // changed keys only, so TOKEN's value stays hidden.
  auto diff = client({"diff", "web"});
  ASSERT_EQ(diff.exit_status, 0) << diff.Describe();
  EXPECT_EQ(diff.out,
            "version 1 (create) -> version 2 (replace)\n"
            "changed  B\n"
            "added    C\n"
            "removed  TOKEN\n");
  auto shown = client({"diff", "web", "1", "2", "--show-values"});
  ASSERT_EQ(shown.exit_status, 0) << shown.Describe();
  EXPECT_EQ(shown.out,
            "version 1 (create) -> version 2 (replace)\n"
            "changed  B: \"two\" -> \"three\"\n"
            "added    C = \"new\"\n"
            "removed  TOKEN (was \"s3cret-1\")\n");

  // Rolling back to version 1 writes a new version with version 1's content, so the hash printed
  // is first_hash again.
  auto rolled = client({"rollback", "web", "1"});
  ASSERT_EQ(rolled.exit_status, 0) << rolled.Describe();
  EXPECT_EQ(hash_of(rolled), first_hash);
  auto back = client({"env", "web", "--env-output", "json"});
  EXPECT_EQ(nlohmann::json::parse(back.out),
            nlohmann::json::parse(R"({"A":"one","B":"two","TOKEN":"s3cret-1"})"));
  // With one version named, diff compares it with the newest, here the restore that became version
  // 3.
  EXPECT_EQ(client({"diff", "web", "1"}).out,
            "version 1 (create) -> version 3 (restore)\nno differences\n");

  // Locked sets refuse a rollback; deleted ones take it.
  ASSERT_EQ(client({"lock", "web"}).exit_status, 0);
  // The lock was version 4; a rollback of the locked set exits 1 and leaves no version behind.
  auto refused = client({"rollback", "web", "2"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("Configuration is locked"), std::string::npos) << refused.Describe();
  // A lock changes the state only, so this diff shows the state line and no keys.
  EXPECT_EQ(client({"diff", "web"}).out,
            "version 3 (restore) -> version 4 (lock)\nstate    writable -> locked\n");
  ASSERT_EQ(client({"delete", "web"}).exit_status, 0);
  // After the delete, rollback to version 2 brings the set back with version 2's content and hash.
  auto revived = client({"rollback", "web", "2"});
  ASSERT_EQ(revived.exit_status, 0) << revived.Describe();
  EXPECT_EQ(hash_of(revived), second_hash);
  auto not_kept = client({"diff", "web", "99", "2"});
  EXPECT_EQ(not_kept.exit_status, 1);
  // A version that was never recorded is reported as "not kept", with exit status 1.
  EXPECT_EQ(not_kept.err, "Version 99 of config set \"web\" is not kept\n");

  auto audit = client({"audit"});
  ASSERT_EQ(audit.exit_status, 0) << audit.Describe();
  std::vector<std::string> actions;
  // Second word of each row; the header row gives "ACTION", which is why the expected list starts
  // with it.
  for (const std::string& line : Lines(audit.out)) actions.push_back(Words(line)[1]);
  // Newest first, back to the credential's issue; the refused imports and
  // rollback left no trace.
  EXPECT_EQ(actions, (std::vector<std::string>{"ACTION", "restore", "delete", "lock", "restore",
                                               "replace", "create", "credential_issue"}))
      << audit.out;
  // The audit shows actions and hashes, never values, so the secret from one.env must not appear.
  EXPECT_EQ(audit.out.find("s3cret"), std::string::npos);
  // The JSON audit is newest first too, so the first of two events is the second restore.
  auto two = client({"audit", "--limit", "2", "--output", "json"});
  ASSERT_EQ(two.exit_status, 0) << two.Describe();
  auto events = nlohmann::json::parse(two.out);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["action"], "restore");
  EXPECT_EQ(events[0]["target"], "web");
  EXPECT_EQ(events[0]["actor"], credential.ApiKey);
}

// Names each instance after its store, for example
// "Stores/HistoryCommands.HistoryDiffRollbackAuditAndConditionalImports/sqlite".
INSTANTIATE_TEST_SUITE_P(Stores, HistoryCommands, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quelto::server

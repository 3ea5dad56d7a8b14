// Versions, restore, audit trail and write preconditions through the
// pipeline on a SQLite store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error_body.h"
#include "in_process_service.h"
#include "server/resources/stored_config_map.h"

namespace quelto::server {
namespace {

using testing::ErrorBody;
using testing::InProcessService;

// The answer without its "time" members, which the clock decides.
nlohmann::json Timeless(const std::string& body) {
  // Every object must carry "time", checked with EXPECT so that a missing member is reported;
  // arrays are stripped element by element, single objects directly.
  nlohmann::json parsed = nlohmann::json::parse(body);
  auto strip = [](nlohmann::json& j) {
    EXPECT_TRUE(j.contains("time")) << j.dump();
    j.erase("time");
  };
  if (parsed.is_array()) {
    for (auto& item : parsed) strip(item);
  } else {
    strip(parsed);
  }
  return parsed;
}

// Runs the whole request pipeline in process on one store; alice_ is issued in the constructor, so
// every test starts with that credential.
class HistoryTest : public ::testing::Test {
 protected:
  HistoryTest() : alice_(service_.Issue("alice")) {}

  // Builds, signs and sends one request as `who`; the fixed remote address is what the audit
  // events later report (see the "remote_address" check).
  Response As(const Credentials& who, std::string method, std::string target,
              std::string body = "", std::map<std::string, std::string> headers = {}) {
    Request request = testing::MakeRequest(std::move(method), std::move(target), std::move(body),
                                           std::move(headers));
    request.remote_address = "127.0.0.1";
    testing::SignAs(request, who);
    return service_.Send(std::move(request));
  }
  Response Alice(std::string method, std::string target, std::string body = "",
                 std::map<std::string, std::string> headers = {}) {
    return As(alice_, std::move(method), std::move(target), std::move(body), std::move(headers));
  }
  // Reads the set straight from the store, without going through HTTP, as its JSON or as "absent"
  // when the read fills nothing; tests compare this before and after a refused request to show
  // that storage did not change.
  std::string Stored(const std::string& account, const std::string& name) {
    StoredConfigMap stored(&service_.box(), account, name);
    Status read = storage::Get(service_.store(), stored.IndexKey(), stored);
    return ReadFilled(read) ? stored.ToJson() : "absent";
  }
  std::string HashOf(const std::string& name) {
    // Reads the set's current hash from an ordinary GET made as alice.
    return nlohmann::json::parse(Alice("GET", "/configsets/" + name).body())["hash"];
  }

  InProcessService service_;
  Credentials alice_;
};

// Builds versions 1 to 5 in order (create, replace, lock, unlock, delete); the restore later
// becomes version 6.
TEST_F(HistoryTest, EveryChangeIsAVersionAndADeletedSetComesBack) {
  ASSERT_EQ(Alice("POST", "/configsets", R"({"name":"web","key_values":{"A":"1","B":"2"}})")
                .result_int(),
            200u);
  // This replace names its own hash "h2" in the body, and the versions and audit record "h2" for
  // it from here on.
  ASSERT_EQ(Alice("POST", "/configsets", R"({"name":"web","key_values":{"A":"3"},"hash":"h2"})")
                .result_int(),
            200u);
  ASSERT_EQ(Alice("POST", "/configsets/web/locking", R"({"state":"locked"})").result_int(), 200u);
  ASSERT_EQ(Alice("POST", "/configsets/web/locking", R"({"state":"writable"})").result_int(),
            200u);
  ASSERT_EQ(Alice("DELETE", "/configsets/web").result_int(), 200u);
  // Nothing to delete: no version.
  ASSERT_EQ(Alice("DELETE", "/configsets/web").result_int(), 200u);
  // The create's hash is computed with the same function the service uses, so h1 can be compared
  // exactly.
  std::string h1 = *HashKeyValues(KeyValues{{"A", "1"}, {"B", "2"}});
  const std::string& key = alice_.ApiKey;

  Response listed = Alice("GET", "/configsets/web/versions");
  ASSERT_EQ(listed.result_int(), 200u) << listed.body();
  // The expected form of one list entry once Timeless has removed "time"; "actor" is the API key,
  // not the account name.
  auto version = [&](int n, const char* action, const char* state, const std::string& hash,
                     int keys) {
    return nlohmann::json{{"version", n}, {"action", action}, {"actor", key},   {"state", state},
                          {"hash", hash}, {"key_count", keys}};
  };
  // Newest first; the delete keeps the last state and hash ("writable", "h2", one key), so it
  // records what was deleted.
  EXPECT_EQ(Timeless(listed.body()),
            nlohmann::json::array({version(5, "delete", "writable", "h2", 1),
                                   version(4, "unlock", "writable", "h2", 1),
                                   version(3, "lock", "locked", "h2", 1),
                                   version(2, "replace", "writable", "h2", 1),
                                   version(1, "create", "writable", h1, 2)}));
  // A single version answers the list entry plus its key_values.
  nlohmann::json first = version(1, "create", "writable", h1, 2);
  first["key_values"] = {{"A", "1"}, {"B", "2"}};
  EXPECT_EQ(Timeless(Alice("GET", "/configsets/web/versions/1").body()), first);

  // Restoring version 1 answers the set as it is now stored, with version 1's keys and hash h1,
  // and records version 6.
  Response restored = Alice("POST", "/configsets/web/versions/1/restore");
  ASSERT_EQ(restored.result_int(), 200u) << restored.body();
  std::string expected = R"({"account_id":"alice","name":"web","key_values":{"A":"1","B":"2"},)"
                         R"("state":"writable","hash":")" + h1 + "\"}";
  EXPECT_EQ(restored.body(), expected);
  EXPECT_EQ(Stored("alice", "web"), expected);
  EXPECT_EQ(Timeless(Alice("GET", "/configsets/web/versions?limit=1").body()),
            nlohmann::json::array({version(6, "restore", "writable", h1, 2)}));
  // before=5 lists only versions below 5, and limit=2 keeps the two newest of those: 4 and 3.
  EXPECT_EQ(Timeless(Alice("GET", "/configsets/web/versions?limit=2&before=5").body()),
            nlohmann::json::array({version(4, "unlock", "writable", "h2", 1),
                                   version(3, "lock", "locked", "h2", 1)}));

  // The audit trail tells the same story, newest first, with hashes.
  Response audit = Alice("GET", "/audit?limit=7");
  ASSERT_EQ(audit.result_int(), 200u) << audit.body();
  nlohmann::json events = Timeless(audit.body());
  std::vector<std::string> summary;
  for (auto& e : events) {
    EXPECT_EQ(e["actor"], key);
    EXPECT_EQ(e["remote_address"], "127.0.0.1");
    EXPECT_EQ(e["count"], 1);
    EXPECT_GT(e["id"].get<std::int64_t>(), 0);
    // Each event is summarised as "action target before>after"; an empty side means no hash, as
    // for a create's before and a delete's after.
    summary.push_back(e["action"].get<std::string>() + " " + e["target"].get<std::string>() +
                      " " + e["hash_before"].get<std::string>() + ">" +
                      e["hash_after"].get<std::string>());
  }
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "restore web >" + h1, "delete web h2>", "unlock web h2>h2",
                         "lock web h2>h2", "replace web " + h1 + ">h2", "create web >" + h1}));
  // Paging by event id: the events before the newest one (the restore) start with the delete.
  std::int64_t newest = events[0]["id"];
  EXPECT_EQ(Timeless(Alice("GET", "/audit?limit=1&before=" + std::to_string(newest)).body())[0]
                ["action"],
            "delete");
}

// The set is created and then locked, so it has exactly two versions when the failures below
// start.
TEST_F(HistoryTest, RestoreAndVersionFailures) {
  ASSERT_EQ(Alice("POST", "/configsets", R"({"name":"web","key_values":{"A":"1"}})").result_int(),
            200u);
  ASSERT_EQ(Alice("POST", "/configsets/web/locking", R"({"state":"locked"})").result_int(), 200u);
  std::string locked = Stored("alice", "web");
  struct Case {
    const char* method;
    const char* target;
    std::string answer;
  };
  // A locked set refuses a restore; versions 9 and 0 do not exist; an unknown set answers 404 for
  // a single version or a restore but an empty list for its versions; limits of 0 and 1001 and a
  // non-numeric "before" are rejected.
  const Case cases[] = {
      {"POST", "/configsets/web/versions/1/restore", ErrorBody("Configuration is locked", 400)},
      {"GET", "/configsets/web/versions/9", ErrorBody("Not Found", 404)},
      {"GET", "/configsets/web/versions/0", ErrorBody("Not Found", 404)},
      {"GET", "/configsets/other/versions/1", ErrorBody("Not Found", 404)},
      {"POST", "/configsets/other/versions/1/restore", ErrorBody("Not Found", 404)},
      {"GET", "/configsets/other/versions", "[]"},
      {"GET", "/configsets/web/versions?limit=0", ErrorBody("Invalid limit", 400)},
      {"GET", "/configsets/web/versions?limit=1001", ErrorBody("Invalid limit", 400)},
      {"GET", "/configsets/web/versions?before=x", ErrorBody("Invalid before", 400)},
      {"GET", "/audit?limit=-1", ErrorBody("Invalid limit", 400)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Alice(c.method, c.target).body(), c.answer) << c.method << " " << c.target;
  }
  // None of the failures changed the stored set or added a version: the list still holds create
  // and lock.
  EXPECT_EQ(Stored("alice", "web"), locked);
  EXPECT_EQ(nlohmann::json::parse(Alice("GET", "/configsets/web/versions").body()).size(), 2u);
}

// "a-b"/"c" and "a"/"b-c" share one stored key; neither account sees or
// restores the other's history, and a restore never takes the other's key.
TEST_F(HistoryTest, HistoriesOfAccountsWhoseKeysCollideStayApart) {
  // Account "a" creates and deletes "b-c" (two versions); "a-b" then takes the shared stored key
  // with "c" (one version).
  Credentials ab = service_.Issue("a-b");
  Credentials a = service_.Issue("a");
  ASSERT_EQ(As(a, "POST", "/configsets", R"({"name":"b-c","key_values":{"MINE":"a"}})")
                .result_int(),
            200u);
  ASSERT_EQ(As(a, "DELETE", "/configsets/b-c").result_int(), 200u);
  ASSERT_EQ(As(ab, "POST", "/configsets", R"({"name":"c","key_values":{"MINE":"ab"}})")
                .result_int(),
            200u);
  std::string owned = Stored("a-b", "c");

  EXPECT_EQ(nlohmann::json::parse(As(ab, "GET", "/configsets/c/versions").body()).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(As(a, "GET", "/configsets/b-c/versions").body()).size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(As(ab, "GET", "/configsets/c/versions/1").body())["key_values"],
            (nlohmann::json{{"MINE", "ab"}}));
  EXPECT_EQ(nlohmann::json::parse(As(a, "GET", "/configsets/b-c/versions/1").body())["key_values"],
            (nlohmann::json{{"MINE", "a"}}));
  // a-b's history has only its own create, so a version 2 written by the other account stays out
  // of reach.
  EXPECT_EQ(As(ab, "GET", "/configsets/c/versions/2").body(), ErrorBody("Not Found", 404));
  // The restore would take the key that a-b's live set now holds, so it is refused and a-b's set
  // stays as it was.
  EXPECT_EQ(As(a, "POST", "/configsets/b-c/versions/1/restore").body(),
            ErrorBody("Name not available", 400));
  EXPECT_EQ(Stored("a-b", "c"), owned);
  EXPECT_EQ(nlohmann::json::parse(As(a, "GET", "/configsets/b-c/versions").body()).size(), 2u);
  // Each audit trail holds its own account's events only.
  EXPECT_EQ(nlohmann::json::parse(As(ab, "GET", "/audit").body()).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(As(a, "GET", "/audit").body()).size(), 2u);
}

TEST_F(HistoryTest, RetentionKeepsTheNewestAndZeroRecordsNone) {
  // With keep_versions at 2, four writes leave only the two newest versions, 4 and 3; version 2
  // answers Not Found.
  service_.service().keep_versions = 2;
  for (const char* value : {"1", "2", "3", "4"}) {
    std::string body = std::string(R"({"name":"web","key_values":{"A":")") + value + "\"}}";
    ASSERT_EQ(Alice("POST", "/configsets", body).result_int(), 200u);
  }
  nlohmann::json kept = Timeless(Alice("GET", "/configsets/web/versions").body());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["version"], 4);
  EXPECT_EQ(kept[1]["version"], 3);
  EXPECT_EQ(Alice("GET", "/configsets/web/versions/2").body(), ErrorBody("Not Found", 404));

  // With both limits at 0, the api write records no version and web's list comes back empty too,
  // so neither a read nor a restore of version 4 finds anything.
  service_.service().keep_versions = 0;
  service_.service().keep_audit_days = 0;
  ASSERT_EQ(Alice("POST", "/configsets", R"({"name":"api","key_values":{"A":"1"}})").result_int(),
            200u);
  EXPECT_EQ(Alice("GET", "/configsets/web/versions").body(), "[]");
  EXPECT_EQ(Alice("GET", "/configsets/api/versions").body(), "[]");
  EXPECT_EQ(Alice("GET", "/configsets/web/versions/4").body(), ErrorBody("Not Found", 404));
  EXPECT_EQ(Alice("POST", "/configsets/web/versions/4/restore").body(),
            ErrorBody("Not Found", 404));
  // Four events are listed, although five writes were made in this test.
  EXPECT_EQ(nlohmann::json::parse(Alice("GET", "/audit").body()).size(), 4u);
  // Raising the limit again brings back nothing: the api write made while it was 0 left no
  // version.
  service_.service().keep_versions = 50;
  EXPECT_EQ(nlohmann::json::parse(Alice("GET", "/configsets/api/versions").body()), 
            nlohmann::json::array());
}

// Each case sends one conditional header with a write; refused cases must answer 412 and leave
// storage unchanged, and accepted ones 200.
TEST_F(HistoryTest, PreconditionsGuardCreateAndReplace) {
  const std::string body = R"({"name":"web","key_values":{"A":"new"}})";
  ASSERT_EQ(Alice("POST", "/configsets", R"({"name":"web","key_values":{"A":"old"}})")
                .result_int(),
            200u);
  const std::string hash = HashOf("web");
  const std::string failed = ErrorBody("Precondition Failed", 412);
  struct Case {
    std::map<std::string, std::string> headers;
    const char* name;  // the set written
    bool applies;
  };
  // An unquoted value and a weak tag (W/) do not match the hash; "*" matches any existing set; a
  // list matches when one of its tags matches; If-None-Match refuses when the set exists and its
  // tag is "*" or the current hash.
  const Case cases[] = {
      {{{"If-Match", "\"nothash\""}}, "web", false},
      {{{"If-Match", hash}}, "web", false},  // unquoted: no entity tag
      {{{"If-Match", "W/\"" + hash + "\""}}, "web", false},
      {{{"If-None-Match", "*"}}, "web", false},
      {{{"If-None-Match", "\"" + hash + "\""}}, "web", false},
      {{{"If-Match", "*"}}, "absent", false},
      {{{"If-Match", "\"" + hash + "\""}}, "absent", false},
      {{{"If-None-Match", "*"}}, "fresh", true},
      {{{"If-None-Match", "\"other\""}}, "web", true},
      {{{"If-Match", "\"x\", \"" + hash + "\""}}, "web", true},
  };
  for (const Case& c : cases) {
    // "absent" for the names that do not exist, so a refused create can be shown to have written
    // nothing.
    std::string stored_before = Stored("alice", c.name);
    std::string written = std::string(R"({"name":")") + c.name + R"(","key_values":{"A":"new"}})";
    Response answer = Alice("POST", "/configsets", written, c.headers);
    // Each case has exactly one header; its text labels any failure message.
    std::string header = c.headers.begin()->first + ": " + c.headers.begin()->second;
    if (c.applies) {
      EXPECT_EQ(answer.result_int(), 200u) << header << answer.body();
      // Put the set back as it was for the next case.
      if (std::string(c.name) == "web") {
        ASSERT_EQ(Alice("POST", "/configsets", R"({"name":"web","key_values":{"A":"old"}})")
                      .result_int(),
                  200u);
      }
    } else {
      EXPECT_EQ(answer.result_int(), 412u) << header;
      EXPECT_EQ(answer.reason(), "Precondition Failed") << header;
      EXPECT_EQ(answer.body(), failed) << header;
      EXPECT_EQ(Stored("alice", c.name), stored_before) << header;
    }
  }
  // A locked set refuses even a matching replace with the usual answer.
  ASSERT_EQ(Alice("POST", "/configsets/web/locking", R"({"state":"locked"})").result_int(), 200u);
  // Even with a matching If-Match, the locked set gives its usual locked error, not 412 and not
  // success.
  EXPECT_EQ(Alice("POST", "/configsets", body, {{"If-Match", "\"" + hash + "\""}}).body(),
            ErrorBody("Configuration is locked", 400));
}

// Failed checks of a known key are counted on one event per key and minute;
// unknown keys leave nothing. Credentials issued and revoked are recorded.
TEST_F(HistoryTest, AuditRecordsFailedSignaturesAndCredentials) {
  // The known API key with a wrong secret fails the signature check five times.
  Credentials wrong = alice_;
  wrong.Secret = "bm50GTNmCSBgFIFsNNX=";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(As(wrong, "GET", "/configsets").result_int(), 401u);
  }
  Credentials unknown = alice_;
  // An API key that no credential has; its failure must leave no audit event.
  unknown.ApiKey = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(As(unknown, "GET", "/configsets").result_int(), 401u);

  // Issuing and then revoking a credential makes the two newest events, revoke first.
  Response issued = Alice("POST", "/credentials", R"({"name":"ci"})");
  ASSERT_EQ(issued.result_int(), 200u);
  std::string issued_key = nlohmann::json::parse(issued.body())["apikey"];
  ASSERT_EQ(Alice("DELETE", "/credentials/" + issued_key).result_int(), 200u);

  nlohmann::json events = Timeless(Alice("GET", "/audit").body());
  ASSERT_GE(events.size(), 3u) << events.dump();
  EXPECT_EQ(events[0]["action"], "credential_revoke");
  EXPECT_EQ(events[0]["target"], issued_key);
  EXPECT_EQ(events[1]["action"], "credential_issue");
  EXPECT_EQ(events[1]["target"], issued_key);
  // Five on one event, or on two when the minute turned meanwhile.
  int failed = 0;
  // Every event after those two is a failed signature of alice's key, and their counts add up to
  // five.
  for (std::size_t i = 2; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["action"], "signature_failed");
    EXPECT_EQ(events[i]["target"], alice_.ApiKey);
    failed += events[i]["count"].get<int>();
  }
  // At most two failed-signature events, one for each minute, and none for the unknown key.
  EXPECT_LE(events.size(), 4u);
  EXPECT_EQ(failed, 5);
  std::string all = Alice("GET", "/audit").body();
  // Neither the real secret nor the wrong one may appear anywhere in the audit.
  for (const std::string& secret : {alice_.Secret, wrong.Secret}) {
    EXPECT_EQ(all.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace quelto::server

// Config set resources through the pipeline on a SQLite store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error_body.h"
#include "in_process_service.h"
#include "model/json_text.h"
#include "server/resources/stored_config_map.h"
#include "server/storage/store_errors.h"

namespace quelto::server {
namespace {

using testing::ErrorBody;
using testing::InProcessService;

// Returns "" when hashing fails, so a failure shows up as a mismatched expectation instead of a
// crash.
std::string Hash(const KeyValues& map) {
  auto hash = HashKeyValues(map);
  return hash.ok() ? *hash : "";
}

// Each test gets a new in-process service on a SQLite store, with one credential already issued
// for alice.
class ConfigSetTest : public ::testing::Test {
 protected:
  // alice_ is declared after service_, so service_ exists before Issue is called on it.
  ConfigSetTest() : alice_(service_.Issue("alice")) {}

  Response As(const Credentials& who, std::string method, std::string target,
              std::string body = "") {
    return service_.SendAs(who, std::move(method), std::move(target), std::move(body));
  }
  Response Alice(std::string method, std::string target, std::string body = "") {
    return As(alice_, std::move(method), std::move(target), std::move(body));
  }
  // Reads the raw record straight from the store, bypassing the handlers, so tests can check what
  // was actually written; "absent" means ReadFilled reported no record.
  std::string Stored(const std::string& account, const std::string& name) {
    StoredConfigMap stored(&service_.box(), account, name);
    Status read = storage::Get(service_.store(), stored.IndexKey(), stored);
    return ReadFilled(read) ? stored.ToJson() : "absent";
  }

  InProcessService service_;
  Credentials alice_;
};

// The caller cannot set account_id or state: the account comes from the credential and a new set
// always starts writable. The empty key is dropped and the hash is computed over the remaining
// sorted keys.
TEST_F(ConfigSetTest, CreateTakesOnlyWhatTheCallerMaySet) {
  Response created = Alice(
      "POST", "/configsets",
      R"({"account_id":"mallory","name":"web","key_values":{"":"x","B":"2","A":"<&>"},"state":"locked"})");
  ASSERT_EQ(created.result_int(), 200u) << created.body();
  std::string hash = Hash({{"A", "<&>"}, {"B", "2"}});
  std::string expected =
      R"({"account_id":"alice","name":"web","key_values":{"A":"\u003c\u0026\u003e","B":"2"},"state":"writable","hash":")" +
      hash + "\"}";
  EXPECT_EQ(created.body(), expected);
  EXPECT_EQ(Stored("alice", "web"), expected);
  EXPECT_EQ(Alice("GET", "/configsets/web").body(), expected);
  EXPECT_EQ(Alice("GET", "/configsets").body(), "[" + expected + "]");
}

// A hash sent by the client is stored as given and not recomputed; only the first create, which
// sends none, gets a computed hash.
TEST_F(ConfigSetTest, ReplaceKeepsTheSentHashAndRefusesLockedSets) {
  ASSERT_EQ(Alice("POST", "/configsets", R"({"name":"web","key_values":{"A":"1"}})").result_int(),
            200u);
  Response replaced =
      Alice("POST", "/configsets", R"({"name":"web","key_values":{"A":"2"},"hash":"sent"})");
  EXPECT_EQ(
      replaced.body(),
      R"({"account_id":"alice","name":"web","key_values":{"A":"2"},"state":"writable","hash":"sent"})");

  Response locked = Alice("POST", "/configsets/web/locking", R"({"state":"locked"})");
  EXPECT_EQ(
      locked.body(),
      R"({"account_id":"alice","name":"web","key_values":{"A":"2"},"state":"locked","hash":"sent"})");
  std::string before = Stored("alice", "web");
  // Replacing a locked set is refused with 400, and the stored record stays byte for byte the
  // same.
  Response refused = Alice("POST", "/configsets", R"({"name":"web","key_values":{"A":"3"}})");
  EXPECT_EQ(refused.body(), ErrorBody("Configuration is locked", 400));
  EXPECT_EQ(Stored("alice", "web"), before);
  // A locked set can still be fetched, listed, unlocked and deleted.
  EXPECT_EQ(Alice("GET", "/configsets/web").body(), before);
  EXPECT_EQ(Alice("GET", "/configsets").body(), "[" + before + "]");
  EXPECT_EQ(Alice("POST", "/configsets/web/locking", R"({"state":"writable"})").result_int(), 200u);
  EXPECT_EQ(Alice("POST", "/configsets/web/locking", R"({"state":"locked"})").result_int(), 200u);
  // A delete answers with an empty record: key_values is null and state and hash are empty.
  EXPECT_EQ(Alice("DELETE", "/configsets/web").body(),
            R"({"account_id":"alice","name":"web","key_values":null,"state":"","hash":""})");
  EXPECT_EQ(Stored("alice", "web"), "absent");
}

// Cases with an empty answer check only for status 400, for bodies whose exact error text is not
// pinned down here.
TEST_F(ConfigSetTest, FailureTable) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    std::string answer;
  };
  const std::string name_rule = "Name must be alphanumeric and not contain any spaces.";
  // The name rule also covers a missing name, a body that is not JSON, a dot and a non-ASCII
  // character. On locking, the state is checked before the set is looked up, so a bad state on a
  // missing set gives the state error, not 404.
  const Case cases[] = {
      {"POST", "/configsets", R"({"name":"has space","key_values":{}})", ErrorBody(name_rule, 400)},
      {"POST", "/configsets", R"({"key_values":{"A":"1"}})", ErrorBody(name_rule, 400)},
      {"POST", "/configsets", "not json", ErrorBody(name_rule, 400)},
      {"POST", "/configsets", R"({"name":"a.b"})", ErrorBody(name_rule, 400)},
      {"POST", "/configsets", "{\"name\":\"caf\xc3\xa9\"}", ErrorBody(name_rule, 400)},
      {"GET", "/configsets/missing", "", ErrorBody("Not Found", 404)},
      {"POST", "/configsets/missing/locking", R"({"state":"locked"})", ErrorBody("Not Found", 404)},
      {"POST", "/configsets/missing/locking", R"({"state":"Locked"})",
       ErrorBody("State must be either writable or locked", 400)},
      {"POST", "/configsets/missing/locking", R"({})",
       ErrorBody("State must be either writable or locked", 400)},
      {"POST", "/configsets/missing/locking", R"({"state":1})", ""},
      {"POST", "/configsets/missing/locking", "{", ""},
      {"DELETE", "/configsets/missing", "",
       R"({"account_id":"alice","name":"missing","key_values":null,"state":"","hash":""})"},
  };
  for (const Case& c : cases) {
    Response response = Alice(c.method, c.target, c.body);
    if (c.answer.empty()) {
      EXPECT_EQ(response.result_int(), 400u) << c.method << " " << c.target << " " << c.body;
    } else {
      EXPECT_EQ(response.body(), c.answer) << c.method << " " << c.target << " " << c.body;
    }
  }
  // None of the failing cases created a set.
  EXPECT_EQ(Alice("GET", "/configsets").body(), "[]");
}

// The invalid byte 0xff is stored as the replacement character U+FFFD (bytes EF BF BD), and the
// bytes around it are kept.
TEST_F(ConfigSetTest, InvalidUtf8ValuesAreStoredAsReplacementCharacters) {
  Response created = Alice("POST", "/configsets",
                           "{\"name\":\"web\",\"key_values\":{\"K\":\"a\xff"
                           "b\"}}");
  ASSERT_EQ(created.result_int(), 200u) << created.body();
  nlohmann::json stored = nlohmann::json::parse(Stored("alice", "web"));
  EXPECT_EQ(stored["key_values"]["K"],
            "a\xef\xbf\xbd"
            "b");
}

// A name or map that does not decode would wipe or blank stored values:
// such a body is refused whole. Members the service sets or recomputes keep
// the lenient reading.
TEST_F(ConfigSetTest, UndecodableNameOrMapStoresNothing) {
  ASSERT_EQ(Alice("POST", "/configsets", R"({"name":"web","key_values":{"A":"1"}})").result_int(),
            200u);
  const std::string before = Stored("alice", "web");
  struct Case {
    const char* body;
    const char* answer;
  };
  // Each message names the JSON kind that was found and the member it was found in; key_values is
  // reported even when account_id also failed.
  const Case refused[] = {
      {R"({"name":"web","key_values":"oops"})",
       R"(json: cannot unmarshal string into field \"key_values\" of type map[string]string)"},
      {R"({"name":"web","key_values":{"A":"1","B":2}})",
       R"(json: cannot unmarshal number into field \"key_values\" of type string)"},
      {R"({"name":"web","key_values":{"A":{}}})",
       R"(json: cannot unmarshal object into field \"key_values\" of type string)"},
      {R"({"name":["web"],"key_values":{"A":"2"}})",
       R"(json: cannot unmarshal array into field \"name\" of type string)"},
      // The content failure is answered even when another member failed first.
      {R"({"account_id":1,"name":"web","key_values":[]})",
       R"(json: cannot unmarshal array into field \"key_values\" of type map[string]string)"},
      {R"({"name":"web2","key_values":"oops"})",
       R"(json: cannot unmarshal string into field \"key_values\" of type map[string]string)"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(Alice("POST", "/configsets", c.body).body(), ErrorBody(c.answer, 400)) << c.body;
  }
  // Neither the existing set nor a new name was written by any refused body.
  EXPECT_EQ(Stored("alice", "web"), before);
  EXPECT_EQ(Stored("alice", "web2"), "absent");

  // The lenient members: a numeric account_id is ignored, a null value becomes "", a non-string
  // state becomes writable, and a non-string hash is replaced by a computed one.
  Response lenient =
      Alice("POST", "/configsets",
            R"({"account_id":7,"name":"web","key_values":{"A":"3","N":null},"state":[],"hash":5})");
  EXPECT_EQ(
      lenient.body(),
      R"({"account_id":"alice","name":"web","key_values":{"A":"3","N":""},"state":"writable","hash":")" +
          Hash({{"A", "3"}, {"N", ""}}) + "\"}");
}

// Account "a-b" with name "c" and account "a" with name "b-c" share a key.
TEST_F(ConfigSetTest, AnotherAccountsRecordUnderTheSameKeyCountsAsAbsent) {
  // Both names map to the index key "a-b-c"; the handlers compare the stored account, so for
  // account a the record counts as absent.
  Credentials ab = service_.Issue("a-b");
  Credentials a = service_.Issue("a");
  ASSERT_EQ(As(ab, "POST", "/configsets", R"({"name":"c","key_values":{"S":"1"}})").result_int(),
            200u);
  std::string owned = Stored("a-b", "c");

  EXPECT_EQ(As(a, "GET", "/configsets/b-c").body(), ErrorBody("Not Found", 404));
  EXPECT_EQ(As(a, "POST", "/configsets/b-c/locking", R"({"state":"locked"})").body(),
            ErrorBody("Not Found", 404));
  // Creating the set is refused as unavailable rather than overwriting the other account's record.
  EXPECT_EQ(As(a, "POST", "/configsets", R"({"name":"b-c","key_values":{"S":"2"}})").body(),
            ErrorBody("Name not available", 400));
  // The delete answers 200 but leaves a-b's record in place, as the checks below confirm.
  EXPECT_EQ(As(a, "DELETE", "/configsets/b-c").result_int(), 200u);
  EXPECT_EQ(As(a, "GET", "/configsets").body(), "[]");
  EXPECT_EQ(Stored("a-b", "c"), owned);
  EXPECT_EQ(As(ab, "GET", "/configsets/c").body(), owned);
}

// A store whose reads fail as a broken backend would.
class BrokenReads : public storage::EntityStore {
 public:
  BrokenReads(storage::EntityStore& inner, std::string broken_kind = "configmap")
      : inner_(inner), broken_kind_(std::move(broken_kind)) {}
  Result<storage::PropertyList> Get(const storage::Key& key) override {
    if (key.kind == broken_kind_) return Error(ErrorCode::kUnavailable, "store unavailable");
    return inner_.Get(key);
  }
  Status Put(const storage::Key& key, const storage::PropertyList& p) override {
    return inner_.Put(key, p);
  }
  Status Delete(const storage::Key& key) override { return inner_.Delete(key); }
  Result<std::vector<storage::Entity>> Query(std::string_view,
                                             const std::vector<storage::Filter>&) override {
    return Error(ErrorCode::kUnavailable, "store unavailable");
  }
  Status RunInTransaction(const std::function<Status(storage::Transaction&)>&) override {
    return Error(ErrorCode::kUnavailable, "store unavailable");
  }
  Result<std::vector<storage::VersionRecord>> ListVersions(std::string_view, std::string_view,
                                                           const storage::Page&) override {
    return Error(ErrorCode::kUnavailable, "store unavailable");
  }
  Result<storage::VersionRecord> GetVersion(std::string_view, std::string_view,
                                            std::int64_t) override {
    return Error(ErrorCode::kUnavailable, "store unavailable");
  }
  Status AddAudit(const storage::AuditEvent& event) override { return inner_.AddAudit(event); }
  Result<std::vector<storage::AuditEvent>> ListAudit(std::string_view, std::int64_t,
                                                     const storage::Page&) override {
    return Error(ErrorCode::kUnavailable, "store unavailable");
  }
  Status PruneAudit(std::int64_t before) override { return inner_.PruneAudit(before); }
  Status ReleaseOverwrittenCopies() override { return inner_.ReleaseOverwrittenCopies(); }
  Result<std::vector<std::string>> ListKeyNames(std::string_view, std::string_view,
                                                std::size_t) override {
    return Error(ErrorCode::kUnavailable, "store unavailable");
  }
  Result<std::vector<storage::VersionRecord>> ScanVersions(const storage::VersionCursor&,
                                                           std::int64_t) override {
    return Error(ErrorCode::kUnavailable, "store unavailable");
  }

 protected:
  // Lets subclasses reach the wrapped store and undo single overrides.
  storage::EntityStore& inner() { return inner_; }

 private:
  storage::EntityStore& inner_;
  std::string broken_kind_;
};

TEST_F(ConfigSetTest, StorageFailuresFailReadsInsteadOfAnsweringPartially) {
  // The service is repointed at the wrapper for the rest of the test, so broken must stay alive
  // while requests are sent.
  BrokenReads broken(service_.store());
  service_.service().store = &broken;
  EXPECT_EQ(Alice("GET", "/configsets/web").body(), ErrorBody("Internal Server Error", 500));
  EXPECT_EQ(Alice("GET", "/configsets").body(), ErrorBody("Internal Server Error", 500));
  // Listing credentials fails too, because every Query fails.
  EXPECT_EQ(Alice("GET", "/credentials").body(), ErrorBody("Internal Server Error", 500));
  // The store's own text names database hosts: it stays in the log.
  EXPECT_EQ(Alice("POST", "/configsets", R"({"name":"web"})").body(),
            ErrorBody("Internal Server Error", 500));
}

// Only credential reads fail here: the API key lookup cannot finish, and the answer is 500, not a
// 401.
TEST_F(ConfigSetTest, UnreachableStoreDuringKeyLookupIsNotACredentialFailure) {
  BrokenReads broken(service_.store(), "credential");
  service_.service().store = &broken;
  EXPECT_EQ(Alice("GET", "/configsets").body(), ErrorBody("Internal Server Error", 500));
}

// Names, hashes and credential labels that every store can index.
TEST_F(ConfigSetTest, LongNamesHashesAndLabelsAreRefusedBeforeTheStore) {
  // 512 bytes is the largest length accepted; 513 is refused with a 400 before any store call.
  const std::string at_limit(512, 'n');
  const std::string too_long(513, 'n');
  struct Case {
    std::string target;
    std::string body;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"/configsets", R"({"name":")" + at_limit + R"("})", ""},
      {"/configsets", R"({"name":")" + too_long + R"("})", "Name must be at most 512 bytes"},
      {"/configsets", R"({"name":"h","hash":")" + at_limit + R"("})", ""},
      {"/configsets", R"({"name":"h","hash":")" + too_long + R"("})",
       "Hash must be at most 512 bytes"},
      {"/credentials", R"({"name":")" + at_limit + R"("})", ""},
      {"/credentials", R"({"name":")" + too_long + R"("})", "Name must be at most 512 bytes"},
  };
  for (const Case& c : cases) {
    Response response = Alice("POST", c.target, c.body);
    if (c.refusal.empty()) {
      EXPECT_EQ(response.result_int(), 200u) << c.body.substr(0, 40) << response.body();
    } else {
      EXPECT_EQ(response.body(), ErrorBody(c.refusal, 400)) << c.body.substr(0, 40);
    }
  }
  // The refused name was never written.
  EXPECT_EQ(Stored("alice", too_long), "absent");
  std::vector<Credentials> labels;
  (void)storage::Query(service_.store(), "credential", {{"AccountId", "alice"}}, labels);
  EXPECT_EQ(labels.size(), 2u);
}

// With both limits at 2, the order matters: a and b fill alice's sets; c is refused; replacing a
// is allowed because it adds nothing; deleting b frees a slot for c; restoring b while a and c
// exist is refused; after c is deleted the restore succeeds. For credentials, alice's fixture
// credential plus one fills her quota, and bob counts separately.
TEST_F(ConfigSetTest, AccountsHoldAtMostTheirLimitOfSetsAndCredentials) {
  service_.service().max_sets_per_account = 2;
  service_.service().max_credentials_per_account = 2;  // alice holds one already
  Credentials bob = service_.Issue("bob");
  const std::string sets_full = ErrorBody("Too many config sets: an account holds at most 2", 400);
  const std::string credentials_full =
      ErrorBody("Too many credentials: an account holds at most 2", 400);
  struct Case {
    const Credentials* who;
    const char* method;
    const char* target;
    const char* body;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {&alice_, "POST", "/configsets", R"({"name":"a"})", ""},
      {&alice_, "POST", "/configsets", R"({"name":"b"})", ""},
      {&alice_, "POST", "/configsets", R"({"name":"c"})", sets_full},
      {&alice_, "POST", "/configsets", R"({"name":"a","key_values":{"K":"v"}})", ""},  // replace
      {&bob, "POST", "/configsets", R"({"name":"c"})", ""},
      {&alice_, "DELETE", "/configsets/b", "", ""},
      {&alice_, "POST", "/configsets", R"({"name":"c"})", ""},
      // Bringing a deleted set back counts like creating it.
      {&alice_, "POST", "/configsets/b/versions/1/restore", "", sets_full},
      {&alice_, "DELETE", "/configsets/c", "", ""},
      {&alice_, "POST", "/configsets/b/versions/1/restore", "", ""},
      {&alice_, "POST", "/credentials", "{}", ""},
      {&alice_, "POST", "/credentials", "{}", credentials_full},
      {&bob, "POST", "/credentials", "{}", ""},
  };
  for (const Case& c : cases) {
    Response response = As(*c.who, c.method, c.target, c.body);
    if (c.refusal.empty()) {
      EXPECT_EQ(response.result_int(), 200u) << c.method << " " << c.body << response.body();
    } else {
      EXPECT_EQ(response.body(), c.refusal) << c.method << " " << c.body;
    }
  }
  // Ends with alice holding a and b, and two credentials.
  EXPECT_EQ(Stored("alice", "c"), "absent");
  EXPECT_EQ(nlohmann::json::parse(Alice("GET", "/configsets").body()).size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(Alice("GET", "/credentials").body()).size(), 2u);
}

// A store that fails writes in the database's own words.
class FailingWrites : public BrokenReads {
 public:
  using BrokenReads::BrokenReads;
  // Restores pass-through reads, so requests reach the write that fails; Query and the other
  // overrides from BrokenReads still fail.
  Result<storage::PropertyList> Get(const storage::Key& key) override { return inner().Get(key); }
  Status Put(const storage::Key&, const storage::PropertyList&) override { return Failure(); }
  Status RunInTransaction(const std::function<Status(storage::Transaction&)>&) override {
    return Failure();
  }
  // The text looks like a database error, and it must never show up in a response body.
  static Error Failure() {
    return storage::StoreError("index row size 3032 exceeds btree version 4 maximum 2704");
  }
};

TEST_F(ConfigSetTest, DatabaseTextsStayOutOfAnswers) {
  FailingWrites failing(service_.store());
  service_.service().store = &failing;
  // One body serves all three targets: create, credential issue and locking each answer only the
  // generic 500.
  for (const char* target : {"/configsets", "/credentials", "/configsets/web/locking"}) {
    Response response = Alice("POST", target, R"({"name":"web","state":"locked"})");
    EXPECT_EQ(response.body(), ErrorBody("Internal Server Error", 500)) << target;
  }
  EXPECT_EQ(Alice("DELETE", "/configsets/web").body(), ErrorBody("Internal Server Error", 500));
}

TEST(StoredConfigMap, SavesFivePropertiesWithSealedValuesAndLoadsThemBack) {
  // A fixed 32-byte test key.
  auto box = storage::SecretBox::FromKey(std::string(32, '\x2a'));
  ASSERT_TRUE(box.ok());
  StoredConfigMap record(&*box, "acct", "web");
  record.map.key_values = KeyValues{{"K", "v"}};
  record.map.state = "writable";
  record.map.hash = "h";
  // The index key joins account and name with a hyphen.
  ASSERT_EQ(record.IndexKey()->name, "acct-web");
  auto saved = record.Save();
  ASSERT_TRUE(saved.ok());
  // Properties come out in a fixed order, checked by position below; only KeyValues is sealed,
  // stored as unindexed bytes with a "v2:" prefix.
  ASSERT_EQ(saved->size(), 5u);
  const char* names[] = {"AccountId", "Name", "KeyValues", "State", "Hash"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*saved)[i].name, names[i]);
  EXPECT_TRUE((*saved)[2].value.starts_with("v2:")) << (*saved)[2].value;
  EXPECT_EQ((*saved)[2].type, storage::Property::Type::kBytes);
  EXPECT_FALSE((*saved)[2].indexed);
  EXPECT_EQ((*saved)[3].value, "writable");
  EXPECT_EQ((*saved)[4].value, "h");

  // Loading into a record built with only a box reports a field mismatch that names KeyValues, yet
  // every member comes back equal to the saved record.
  StoredConfigMap loaded(&*box);
  Status status = loaded.Load(*saved);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(ErrorCode::kFieldMismatch));
  EXPECT_NE(status.message().find("KeyValues"), std::string::npos);
  EXPECT_EQ(loaded.ToJson(), record.ToJson());

  // A record with no key_values saves and reloads as no value, not as an empty map.
  StoredConfigMap no_map(&*box, "acct", "web");
  auto null_saved = no_map.Save();
  ASSERT_TRUE(null_saved.ok());
  StoredConfigMap reloaded(&*box);
  (void)reloaded.Load(*null_saved);
  EXPECT_FALSE(reloaded.map.key_values.has_value());

  // An empty name gives no index key.
  EXPECT_FALSE(StoredConfigMap(&*box, "acct", "").IndexKey().has_value());
  // Nothing is ever written in the clear.
  EXPECT_FALSE(StoredConfigMap(nullptr, "acct", "web").Save().ok());
}

// Values written before they were sealed read as they are; sealed values
// open only where they were sealed, and a failure to open is a failure, not
// an empty set.
TEST(StoredConfigMap, LoadsPlainValuesAndRefusesSealedOnesOutOfPlace) {
  // Two boxes with different keys, so values sealed under one cannot be opened by the other.
  auto box = storage::SecretBox::FromKey(std::string(32, '\x2a'));
  auto other_key = storage::SecretBox::FromKey(std::string(32, '\x01'));
  ASSERT_TRUE(box.ok() && other_key.ok());
  StoredConfigMap record(&*box, "acct", "web");
  record.map.key_values = KeyValues{{"K", "v"}};
  auto sealed = record.Save();
  ASSERT_TRUE(sealed.ok());

  struct Case {
    std::string label;
    std::string account;
    std::string name;
    std::string values;
    const storage::SecretBox* box;
    std::string expected;  // JSON of the loaded map, or "failure"
  };
  // The sealed KeyValues value is reused in every case, with a different account, name, box or
  // content.
  const std::string blob = (*sealed)[2].value;
  // The seal is bound to both account and name, and not to their joined key: "acct-w" with "eb"
  // gives the same index key and still fails. A changed tail, a v1 value, another key or no key
  // all fail, while plain JSON loads with or without a box.
  const std::vector<Case> cases = {
      {"sealed, in place", "acct", "web", blob, &*box, R"({"K":"v"})"},
      {"sealed, moved to another name", "acct", "api", blob, &*box, "failure"},
      {"sealed, moved to another account", "acct2", "web", blob, &*box, "failure"},
      {"sealed, hyphen-joined twin", "acct-w", "eb", blob, &*box, "failure"},
      {"sealed, another key", "acct", "web", blob, &*other_key, "failure"},
      {"sealed, no key", "acct", "web", blob, nullptr, "failure"},
      {"sealed, altered", "acct", "web", blob.substr(0, blob.size() - 4) + "AAA=", &*box, "failure"},
      {"unbound older form", "acct", "web", "v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", &*box,
       "failure"},
      {"plain, with a key", "acct", "web", R"({"K":"plain"})", &*box, R"({"K":"plain"})"},
      {"plain, without a key", "acct", "web", R"({"K":"plain"})", nullptr, R"({"K":"plain"})"},
      {"plain null", "acct", "web", "null", &*box, "null"},
  };
  for (const Case& c : cases) {
    // Positions 0, 1 and 2 hold AccountId, Name and KeyValues, as the order check above showed.
    storage::PropertyList properties = *sealed;
    properties[0].value = c.account;
    properties[1].value = c.name;
    properties[2].value = c.values;
    StoredConfigMap loaded(c.box);
    Status status = loaded.Load(properties);
    if (c.expected == "failure") {
      // A failure must not leave a partial map behind: key_values stays unset.
      EXPECT_FALSE(ReadFilled(status)) << c.label;
      EXPECT_FALSE(loaded.map.key_values.has_value()) << c.label;
    } else {
      EXPECT_TRUE(ReadFilled(status)) << c.label << ": " << status.message();
      // Writes the loaded map as JSON, so a null map compares as "null".
      json::Writer writer;
      writer.StringMap(loaded.map.key_values);
      EXPECT_EQ(writer.Take(), c.expected) << c.label;
    }
  }
}

}  // namespace
}  // namespace quelto::server

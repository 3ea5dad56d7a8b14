// Random operations by several accounts whose config set keys collide
// (account "a-b" name "c" and account "a" name "b-c" share the key "a-b-c"),
// each answer checked against a plain model of what every account may see,
// on SQLite and on PostgreSQL. Seeded: a failure names its seed and step, and
// QUELTO_PROPERTY_SEED=N (and QUELTO_PROPERTY_STEPS=N) runs that sequence
// again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "in_process_service.h"
#include "model/config_map.h"
#include "postgres_service_fixture.h"

namespace quelto::server {
namespace {

using Json = nlohmann::json;
using testing::InProcessService;
using testing::JsonBody;

// Model::Joined joins account and name with a hyphen, so "a-b" as an account and "a" with a
// hyphenated name can produce the same key.
const std::vector<std::string> kAccounts = {"a", "a-b", "b"};
// With the accounts above: a/b-c and a-b/c share "a-b-c"; a/b-b-c and
// a-b/b-c share "a-b-b-c"; a/b and (nobody)/… share "a-b" with nothing, but
// a-b's keys all start with a's prefix.
const std::vector<std::string> kNames = {"c", "b-c", "b-b-c", "b", "c-c"};

// A config set as the service reports it, which RecordJson turns into the expected response body.
struct StoredSet {
  std::string account;
  std::string name;
  KeyValues values;
  std::string state;
  std::string hash;
};

// One history entry. Its values are kept so that Restore can rebuild the set from it.
struct Version {
  std::string action;
  std::string state;
  std::string hash;
  KeyValues values;
};

struct Key {
  Credentials credential;
  bool revoked = false;
};

Json RecordJson(const StoredSet& s) {
  return Json{{"account_id", s.account},
              {"name", s.name},
              {"key_values", s.values},
              {"state", s.state},
              {"hash", s.hash}};
}

// What every account may see, as the service should keep it.
struct Model {
  // Keyed like the service, so two accounts whose names collide share one slot. The second account
  // is refused rather than stored beside the first.
  std::map<std::string, StoredSet> sets;  // by the joined key
  // Keyed by the account and name pair, so histories stay separate even when joined keys collide.
  // An entry's index plus one is its version number.
  std::map<std::pair<std::string, std::string>, std::vector<Version>> versions;
  std::map<std::string, std::vector<Key>> keys;  // by account

  static std::string Joined(const std::string& account, const std::string& name) {
    return account + "-" + name;
  }
  // The caller's own set at that name; another account's record counts as absent.
  const StoredSet* Own(const std::string& account, const std::string& name) const {
    auto it = sets.find(Joined(account, name));
    // Account "a" with name "b-c" looks up "a-b-c". If that slot holds a-b's set "c", the account
    // differs and the result is null.
    if (it == sets.end() || it->second.account != account || it->second.name != name) {
      return nullptr;
    }
    return &it->second;
  }
  bool Foreign(const std::string& account, const std::string& name) const {
    // True when the joined slot exists but belongs to another account, or to another name.
    return sets.count(Joined(account, name)) != 0 && Own(account, name) == nullptr;
  }
  void Record(const StoredSet& s, std::string action) {
    versions[{s.account, s.name}].push_back({std::move(action), s.state, s.hash, s.values});
  }
};

std::uint64_t SettingOr(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  // An unset or empty variable gives the fallback. Text that does not parse as a number gives 0.
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::string ErrorText(const Response& r) {
  Json body = JsonBody(r);
  if (!body.is_object() || !body.contains("errors")) return "";
  // The "status" text of the first error, or empty when the body carries no errors object.
  return body["errors"][0].value("status", "");
}

class IsolationRun {
 public:
  // Each account starts with one live key, so Signer has a live key to pick from the first step.
  IsolationRun(InProcessService& service, std::uint64_t seed) : service_(service), random_(seed) {
    for (const std::string& account : kAccounts) {
      model_.keys[account].push_back({service_.Issue(account, "first"), false});
    }
  }

  // Runs up to `steps` random steps, stopping at the first disagreement.
  void Run(std::uint64_t steps, std::chrono::seconds time_limit) {
    auto deadline = std::chrono::steady_clock::now() + time_limit;
    for (step_ = 1; step_ <= steps; ++step_) {
      // The deadline is checked before each step, so steps_done() reports where the run stopped.
      if (std::chrono::steady_clock::now() > deadline) break;
      Step();
      if (failed_) return;
      // A full sweep after every 50 steps catches drift that the random reads missed.
      if (step_ % 50 == 0) Sweep();
      if (failed_) return;
    }
    Sweep();
  }

  std::uint64_t steps_done() const { return step_ - 1; }

 private:
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    // `from` must not be empty; the index is drawn uniformly.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }

  std::string RandomText() {
    // The pieces mix whitespace, quotes, non-ASCII text and markup characters to exercise encoding
    // and hashing.
    static const std::vector<std::string> kPieces = {"a", "1", " ", "\n", "\"", "é", ":", "#",
                                                     "-", "{}", "yes", "<&>"};
    std::string text;
    int length = std::uniform_int_distribution<int>(0, 6)(random_);
    for (int i = 0; i < length; ++i) text += Pick(kPieces);
    return text;
  }
  KeyValues RandomValues() {
    static const std::vector<std::string> kKeys = {"A", "B", "PORT", "x y", "ü", "K-1"};
    KeyValues values;
    int count = std::uniform_int_distribution<int>(0, 3)(random_);
    // A repeated key overwrites the earlier one, so a count of 3 can yield fewer keys.
    for (int i = 0; i < count; ++i) values[Pick(kKeys)] = RandomText();
    return values;
  }

  // A credential of `account` to sign with: now and then a revoked one.
  const Key& Signer(const std::string& account) {
    std::vector<Key>& keys = model_.keys[account];
    std::vector<const Key*> live, revoked;
    for (const Key& k : keys) (k.revoked ? revoked : live).push_back(&k);
    // When the account has a revoked key, there is a 5% chance of signing with it.
    if (!revoked.empty() && Chance(0.05)) return *Pick(revoked);
    return *Pick(live);
  }

  Response Send(const Key& key, const std::string& method, const std::string& target,
                const std::string& body = "") {
    Note(key.credential.AccountId + (key.revoked ? " (revoked key) " : " ") + method + " " +
         target + " " + body);
    return service_.SendAs(key.credential, method, target, body);
  }

  void Note(std::string what) {
    trace_.push_back("step " + std::to_string(step_) + ": " + std::move(what));
    // Only the latest 12 notes are kept for the failure message.
    if (trace_.size() > 12) trace_.pop_front();
  }

  void Expect(bool ok, const Response& r, const std::string& expected) {
    // Only the first disagreement is reported, and Run stops on it.
    if (ok || failed_) return;
    failed_ = true;
    std::ostringstream out;
    out << "step " << step_ << ": expected " << expected << "\n  got " << r.result_int() << " "
        << r.body() << "\n  last steps:\n";
    for (const std::string& line : trace_) out << "    " << line << "\n";
    ADD_FAILURE() << out.str();
  }
  void ExpectRecord(const Response& r, const StoredSet& s) {
    Expect(r.result_int() == 200 && JsonBody(r) == RecordJson(s), r, "200 " + RecordJson(s).dump());
  }
  void ExpectError(const Response& r, unsigned status, const std::string& text) {
    // An empty `text` checks the status alone.
    Expect(r.result_int() == status && (text.empty() || ErrorText(r) == text), r,
           std::to_string(status) + " " + text);
  }

  void Step() {
    const std::string& account = Pick(kAccounts);
    const Key& key = Signer(account);
    const std::string& name = Pick(kNames);
    // The draw 0..99 splits into 35 writes, 10 state changes, 10 deletes, 15 fetches, 8 lists, 3
    // history reads, 3 restores and 16 credential operations.
    int op = std::uniform_int_distribution<int>(0, 99)(random_);
    if (key.revoked) {
      // Any request with a revoked key is refused and changes nothing.
      Response r = Send(key, op < 50 ? "GET" : "POST", op < 50 ? "/configsets" : "/credentials",
                        op < 50 ? "" : "{}");
      // Any error text is accepted, and the model is not touched.
      ExpectError(r, 401, "");
      return;
    }
    if (op < 35) return Write(key, name);
    if (op < 45) return ChangeState(key, name);
    if (op < 55) return Delete(key, name);
    if (op < 70) return Fetch(key, name);
    if (op < 78) return List(key);
    if (op < 81) return Versions(key, name);
    if (op < 84) return Restore(key, name);
    return Credential(key, op);
  }

  void Write(const Key& key, const std::string& name) {
    const std::string& account = key.credential.AccountId;
    KeyValues values = RandomValues();
    Json body{{"name", name}, {"key_values", values}};
    // What the caller may not set: the owner and the state.
    if (Chance(0.3)) body["account_id"] = Pick(kAccounts);
    if (Chance(0.2)) body["state"] = "locked";
    Response r = Send(key, "POST", "/configsets", body.dump());
    // The order matters: a foreign slot is reported before a lock, even if that foreign set is
    // locked.
    if (model_.Foreign(account, name)) return ExpectError(r, 400, "Name not available");
    const StoredSet* own = model_.Own(account, name);
    if (own != nullptr && own->state == "locked") {
      return ExpectError(r, 400, "Configuration is locked");
    }
    auto hash = HashKeyValues(values);
    ASSERT_TRUE(hash.ok());
    // A successful write leaves the set writable, even when it replaces an existing one.
    StoredSet written{account, name, values, "writable", *hash};
    ExpectRecord(r, written);
    model_.sets[Model::Joined(account, name)] = written;
    model_.Record(written, own == nullptr ? "create" : "replace");
  }

  void ChangeState(const Key& key, const std::string& name) {
    const std::string& account = key.credential.AccountId;
    std::string state = Chance(0.5) ? "locked" : "writable";
    Response r = Send(key, "POST", "/configsets/" + name + "/locking",
                      Json{{"state", state}}.dump());
    const StoredSet* own = model_.Own(account, name);
    // A name held by another account counts as absent here, so it gives 404 rather than "Name not
    // available".
    if (own == nullptr) return ExpectError(r, 404, "Not Found");
    StoredSet& stored = model_.sets[Model::Joined(account, name)];
    stored.state = state;
    ExpectRecord(r, stored);
    // A history entry is added even when the state does not change.
    model_.Record(stored, state == "locked" ? "lock" : "unlock");
  }

  void Delete(const Key& key, const std::string& name) {
    const std::string& account = key.credential.AccountId;
    Response r = Send(key, "DELETE", "/configsets/" + name);
    // The service is expected to answer 200 with this bare record whether or not a set existed,
    // including when the slot is foreign. The model changes only for an own set.
    Json bare{{"account_id", account},
              {"name", name},
              {"key_values", nullptr},
              {"state", ""},
              {"hash", ""}};
    Expect(r.result_int() == 200 && JsonBody(r) == bare, r, "200 " + bare.dump());
    if (const StoredSet* own = model_.Own(account, name)) {
      model_.Record(*own, "delete");
      model_.sets.erase(Model::Joined(account, name));
    }
  }

  void Fetch(const Key& key, const std::string& name) {
    const std::string& account = key.credential.AccountId;
    Response r = Send(key, "GET", "/configsets/" + name);
    if (const StoredSet* own = model_.Own(account, name)) return ExpectRecord(r, *own);
    ExpectError(r, 404, "Not Found");
  }

  void List(const Key& key) {
    const std::string& account = key.credential.AccountId;
    Response r = Send(key, "GET", "/configsets");
    Json expected = Json::array();
    for (const auto& [joined, s] : model_.sets) {
      if (s.account == account) expected.push_back(RecordJson(s));
    }
    Json got = JsonBody(r);
    // Order is not compared: both sides are sorted by name first.
    auto by_name = [](const Json& x, const Json& y) { return x["name"] < y["name"]; };
    if (got.is_array()) std::sort(got.begin(), got.end(), by_name);
    std::sort(expected.begin(), expected.end(), by_name);
    Expect(r.result_int() == 200 && got == expected, r, "200 " + expected.dump());
  }

  // The caller's history of that name: its own changes only, newest first.
  void Versions(const Key& key, const std::string& name) {
    const std::string& account = key.credential.AccountId;
    Response r = Send(key, "GET", "/configsets/" + name + "/versions?limit=1000");
    Json expected = Json::array();
    auto it = model_.versions.find({account, name});
    if (it != model_.versions.end()) {
      const std::vector<Version>& all = it->second;
      // Newest first and at most 50 entries. With 53 entries, the expected versions are 53 down to
      // 4.
      for (std::size_t i = all.size(); i-- > 0 && expected.size() < 50;) {
        expected.push_back({{"version", i + 1},
                            {"action", all[i].action},
                            {"state", all[i].state},
                            {"hash", all[i].hash}});
      }
    }
    Json got = JsonBody(r);
    // Accepts either a bare array or an object that holds "versions".
    if (got.is_object() && got.contains("versions")) got = got["versions"];
    Json seen = Json::array();
    if (got.is_array()) {
      for (const Json& v : got) {
        // Only these four fields are compared. Missing fields become defaults, so they show up as
        // a mismatch.
        seen.push_back({{"version", v.value("version", 0)},
                        {"action", v.value("action", "")},
                        {"state", v.value("state", "")},
                        {"hash", v.value("hash", "")}});
      }
    }
    Expect(r.result_int() == 200 && seen == expected, r, "200 " + expected.dump());
  }

  // Restoring a version of the caller's own history; the key may meanwhile
  // hold another account's set.
  void Restore(const Key& key, const std::string& name) {
    const std::string& account = key.credential.AccountId;
    auto it = model_.versions.find({account, name});
    std::size_t count = it == model_.versions.end() ? 0 : it->second.size();
    // Now and then a number past the newest, or one pruned away.
    std::size_t number = std::uniform_int_distribution<std::size_t>(1, count + 1)(random_);
    Response r = Send(key, "POST",
                      "/configsets/" + name + "/versions/" + std::to_string(number) + "/restore");
    // A foreign slot is checked first, then a lock, and only then the version number.
    if (model_.Foreign(account, name)) return ExpectError(r, 400, "Name not available");
    const StoredSet* own = model_.Own(account, name);
    if (own != nullptr && own->state == "locked") {
      return ExpectError(r, 400, "Configuration is locked");
    }
    // With 60 versions, number 10 gives 60-10 = 50 and a 404, while number 11 is still restorable:
    // only the newest 50 can be restored.
    if (number > count || count - number >= 50) return ExpectError(r, 404, "Not Found");
    const Version& version = it->second[number - 1];
    // The restored set becomes writable with the old values and hash, and adds a "restore" entry
    // of its own.
    StoredSet restored{account, name, version.values, "writable", version.hash};
    ExpectRecord(r, restored);
    model_.sets[Model::Joined(account, name)] = restored;
    model_.Record(restored, "restore");
  }

  void Credential(const Key& key, int op) {
    // A copy, because push_back below can move the vector that `key` refers to.
    const std::string account = key.credential.AccountId;
    std::vector<Key>& keys = model_.keys[account];
    std::size_t live = 0;
    for (const Key& k : keys) live += k.revoked ? 0 : 1;
    // Issues only while fewer than 4 keys are live. Otherwise draws 84..87 fall through to the
    // listing below.
    if (op < 88 && live < 4) {
      // The body names account "a", but the new credential is expected to belong to the signer.
      Response r = Send(key, "POST", "/credentials", R"({"name":"k","account_id":"a"})");
      Json issued = JsonBody(r);
      Expect(r.result_int() == 200 && issued.value("account_id", "") == account, r,
             "200 a credential of " + account);
      if (failed_) return;
      keys.push_back({NewCredentials(account, "k", issued.value("apikey", ""),
                                     issued.value("secret", "")),
                      false});
      return;
    }
    if (op < 93) {
      Response r = Send(key, "GET", "/credentials");
      std::set<std::string> expected, got;
      for (const Key& k : keys) {
        if (!k.revoked) expected.insert(k.credential.ApiKey);
      }
      Json listed = JsonBody(r);
      bool secrets_hidden = true;
      if (listed.is_array()) {
        for (const Json& c : listed) {
          got.insert(c.value("apikey", ""));
          // A missing "secret" gives "x" and fails the check, so each entry must carry an empty
          // secret and the caller's account.
          secrets_hidden = secrets_hidden && c.value("secret", "x").empty() &&
                           c.value("account_id", "") == account;
        }
      }
      Expect(r.result_int() == 200 && got == expected && secrets_hidden, r,
             "200 the live keys of " + account);
      return;
    }
    // Revoke: another account's key (refused), a revoked one of its own
    // (unknown), or a live one of its own while another stays live.
    const std::string& other = Pick(kAccounts);
    // Any key of a random account, revoked or not, and possibly the signing key itself.
    const Key& target = Pick(model_.keys[other]);
    std::string target_key = target.credential.ApiKey;
    Response r = Send(key, "DELETE", "/credentials/" + target_key);
    // A revoked target gives 400 even when it belongs to another account, because this check comes
    // before the ownership check.
    if (target.revoked) return ExpectError(r, 400, "Invalid credential");
    if (other != account) return ExpectError(r, 403, "Forbidden");
    // Revoking the last live key is expected to succeed. Issuing a new one directly keeps Signer
    // and Sweep supplied with a live key.
    if (live < 2) {
      // Keep a live key per account: put back what the service just revoked.
      Expect(r.result_int() == 200, r, "200");
      for (Key& k : keys) {
        if (k.credential.ApiKey == target_key) k.revoked = true;
      }
      keys.push_back({service_.Issue(account, "again"), false});
      return;
    }
    Expect(r.result_int() == 200, r, "200");
    for (Key& k : keys) {
      if (k.credential.ApiKey == target_key) k.revoked = true;
    }
  }

  // Every account's view of everything: list, each name, each history.
  void Sweep() {
    Note("sweep");
    for (const std::string& account : kAccounts) {
      const Key* live = nullptr;
      for (const Key& k : model_.keys[account]) {
        // The last live key in the list is used.
        if (!k.revoked) live = &k;
      }
      List(*live);
      for (const std::string& name : kNames) {
        Fetch(*live, name);
        Versions(*live, name);
        if (failed_) return;
      }
    }
  }

  InProcessService& service_;
  std::mt19937_64 random_;
  Model model_;
  std::deque<std::string> trace_;
  std::uint64_t step_ = 0;
  bool failed_ = false;
};

enum class Store { kSqlite, kPostgres };

// Prints the store by name in gtest output instead of as raw bytes.
void PrintTo(Store store, std::ostream* os) {
  *os << (store == Store::kSqlite ? "SQLite" : "PostgreSQL");
}

class IsolationProperty : public ::testing::TestWithParam<Store> {};

TEST_P(IsolationProperty, EveryAccountSeesExactlyItsOwnSets) {
  std::unique_ptr<testing::ScratchDatabase> database;
  std::unique_ptr<InProcessService> service;
  if (GetParam() == Store::kSqlite) {
    service = std::make_unique<InProcessService>();
  } else {
    const char* cluster = testing::SharedClusterUrl();
    // The PostgreSQL instance is skipped unless a cluster URL is configured.
    if (cluster == nullptr) GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
    // A scratch database on the shared cluster, owned by this test.
    database = std::make_unique<testing::ScratchDatabase>(cluster);
    ASSERT_TRUE(database->ok()) << database->error();
    service = InProcessService::OnStore(database->url());
  }
  ASSERT_TRUE(service->ready());

  // A fixed seed by default keeps every run of the suite alike.
  std::uint64_t seed = SettingOr("QUELTO_PROPERTY_SEED", 20261215);
  std::uint64_t steps = SettingOr("QUELTO_PROPERTY_STEPS", 3000);
  // Adds the seed to every failure reported in this test, so a failing run can be repeated.
  SCOPED_TRACE("QUELTO_PROPERTY_SEED=" + std::to_string(seed));
  IsolationRun run(*service, seed);
  // Stops after 120 seconds even if steps remain. steps_done() records how far the run got.
  run.Run(steps, std::chrono::seconds(120));
  // Stored as test properties, so the report shows the seed and how many steps ran.
  RecordProperty("seed", std::to_string(seed));
  RecordProperty("steps", std::to_string(run.steps_done()));
}

INSTANTIATE_TEST_SUITE_P(Stores, IsolationProperty,
                         ::testing::Values(Store::kSqlite, Store::kPostgres),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           // Gives the instantiated tests readable names instead of indices.
                           return info.param == Store::kSqlite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
}  // namespace quelto::server

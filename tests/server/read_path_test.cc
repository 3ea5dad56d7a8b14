// The read path's shortcuts, each judged against the slow way it replaces:
// opened credentials kept for a moment, answers kept by what the store holds,
// and stored values of the service's own shape read without a JSON document.
#include <gtest/gtest.h>

#include <chrono>

#include "model/json_text.h"
#include "server/auth/credential_cache.h"
#include "server/resources/config_set_answers.h"
#include "server/resources/stored_config_map.h"

namespace quelto::server {
namespace {

using namespace std::chrono_literals;
using Clock = CredentialCache::Clock;

TEST(CredentialCache, ServesAnEntryOnlyWithinItsLifetimeFromTheRead) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    Clock::duration asked_after_read;
    bool found;
  };
  const Case cases[] = {
      {0ms, true}, {499ms, true}, {500ms, false}, {900ms, false}, {-1ms, false},
  };
  for (const Case& c : cases) {
    CredentialCache cache(500ms);
    cache.Remember("key-1", NewCredentials("acct", "ci", "key-1", "c2VjcmV0"), t0);
    std::optional<Credentials> found = cache.Find("key-1", t0 + c.asked_after_read);
    EXPECT_EQ(found.has_value(), c.found)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.asked_after_read).count();
    if (found) {
      EXPECT_EQ(found->AccountId, "acct");
      EXPECT_EQ(found->Secret, "c2VjcmV0");
    }
  }
}

TEST(CredentialCache, ForgetsRevokedKeysAndNeverStretchesALifetime) {
  const Clock::time_point t0 = Clock::now();
  CredentialCache cache(500ms);
  cache.Remember("a", NewCredentials("acct", "", "a", "QQ=="), t0);
  cache.Remember("b", NewCredentials("acct", "", "b", "Qg=="), t0);
  cache.Forget("a");
  EXPECT_FALSE(cache.Find("a", t0 + 1ms));
  EXPECT_TRUE(cache.Find("b", t0 + 1ms));
  EXPECT_FALSE(cache.Find("unknown", t0 + 1ms));

  // A slow lookup that began before the entry's own read does not renew it.
  cache.Remember("b", NewCredentials("acct", "", "b", "Qg=="), t0 - 400ms);
  EXPECT_FALSE(cache.Find("b", t0 + 500ms));
  // A newer read does.
  cache.Remember("b", NewCredentials("acct", "", "b", "Qg=="), t0 + 300ms);
  EXPECT_TRUE(cache.Find("b", t0 + 700ms));
}

TEST(CredentialCache, DropsExpiredSecretsAndStaysWithinItsCapacity) {
  const Clock::time_point t0 = Clock::now();
  CredentialCache cache(500ms, 2);
  cache.Remember("a", NewCredentials("acct", "", "a", "QQ=="), t0);
  cache.Remember("b", NewCredentials("acct", "", "b", "Qg=="), t0);
  cache.Remember("c", NewCredentials("acct", "", "c", "Qw=="), t0);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.Find("c", t0 + 1ms));
  // Once the others have expired, a lookup of any key sweeps them out.
  EXPECT_FALSE(cache.Find("unknown", t0 + 600ms));
  EXPECT_EQ(cache.size(), 0u);
  cache.Remember("c", NewCredentials("acct", "", "c", "Qw=="), t0 + 600ms);
  EXPECT_TRUE(cache.Find("c", t0 + 601ms));
}

// Every text gives the map the full JSON reader gives, whether or not it has
// the shape read without a document.
ConfigMap Stored(std::string account, std::string name, std::string state = "writable",
                 std::string hash = "h1") {
  ConfigMap m;
  m.account_id = std::move(account);
  m.name = std::move(name);
  m.state = std::move(state);
  m.hash = std::move(hash);
  return m;
}

TEST(ConfigSetAnswers, AnswerOnlyWhatWasStoredByteForByte) {
  const auto t0 = ConfigSetAnswers::Clock::now();
  ConfigSetAnswers answers;
  answers.Keep(Stored("ab", "c"), "sealed-1", "answer-1", t0);
  struct Case {
    ConfigMap stored;
    std::string values;
    bool found;
  };
  const Case cases[] = {
      {Stored("ab", "c"), "sealed-1", true},
      {Stored("ab", "c"), "sealed-2", false},
      {Stored("ab", "c"), "sealed-1 ", false},
      {Stored("ab", "c", "locked"), "sealed-1", false},
      {Stored("ab", "c", "writable", "h2"), "sealed-1", false},
      // The same letters split another way are another set.
      {Stored("a", "bc"), "sealed-1", false},
      {Stored("ab", "C"), "sealed-1", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> found = answers.Find(c.stored, c.values, t0 + 1ms);
    EXPECT_EQ(found.has_value(), c.found) << c.stored.account_id << "/" << c.stored.name << " "
                                          << c.stored.state << " " << c.stored.hash << " "
                                          << c.values;
    if (found) {
      EXPECT_EQ(*found, "answer-1");
    }
  }
  // A set's new stored form replaces its old answer.
  answers.Keep(Stored("ab", "c"), "sealed-2", "answer-2", t0);
  EXPECT_FALSE(answers.Find(Stored("ab", "c"), "sealed-1", t0));
  EXPECT_EQ(answers.Find(Stored("ab", "c"), "sealed-2", t0), "answer-2");
  EXPECT_EQ(answers.size(), 1u);
}

TEST(ConfigSetAnswers, StayWithinTheirBytesAndDropWhatNobodyReads) {
  const auto t0 = ConfigSetAnswers::Clock::now();
  const std::string answer(100, 'x');
  // An entry takes 118 bytes here (120 with a three-letter name): room for
  // a or b and 26 more, and none larger than 206.
  ConfigSetAnswers answers(3300, 30s);
  answers.Keep(Stored("acct", "a"), "1", answer, t0);
  answers.Keep(Stored("acct", "b"), "1", answer, t0 + 1ms);
  EXPECT_TRUE(answers.Find(Stored("acct", "a"), "1", t0 + 2ms));
  answers.Keep(Stored("acct", "big"), std::string(100, 'v'), answer, t0 + 3ms);
  EXPECT_EQ(answers.size(), 2u);
  for (int i = 0; i < 26; ++i) {
    answers.Keep(Stored("acct", (i < 10 ? "n0" : "n") + std::to_string(i)), "1", answer, t0 + 4ms);
  }
  EXPECT_EQ(answers.size(), 27u);
  // The one read since outlives the one kept after it.
  EXPECT_TRUE(answers.Find(Stored("acct", "a"), "1", t0 + 5ms));
  EXPECT_FALSE(answers.Find(Stored("acct", "b"), "1", t0 + 5ms));

  // Half a minute unread, an answer is gone, whoever asks.
  answers.Keep(Stored("acct", "kept"), "1", answer, t0 + 10s);
  EXPECT_TRUE(answers.Find(Stored("acct", "kept"), "1", t0 + 35s));
  EXPECT_FALSE(answers.Find(Stored("acct", "a"), "1", t0 + 36s));
  EXPECT_EQ(answers.size(), 1u);
}

TEST(StoredValues, ReadAlikeWithAndWithoutTheDocument) {
  const std::string texts[] = {
      R"({})",
      R"({"A":"1"})",
      R"({"A":"1","B":"two words","C":""})",
      R"({"":"empty name"})",
      "{\"K\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
      R"({"B":"2","A":"1"})",
      R"({"A":"1","A":"2"})",
      R"({"A":"line\nbreak","B":"\u003c\/\""})",
      R"({ "A" : "1" })",
      "{\"A\":\"bad \xC3\"}",
      "{\"A\":\"over\xC0\xAFlong\"}",
  };
  for (const std::string& text : texts) {
    Result<std::optional<KeyValues>> read = DecodeKeyValues(text);
    ASSERT_TRUE(read.ok()) << text;
    ASSERT_TRUE(read->has_value()) << text;
    Result<nlohmann::json> document = json::ParseDocument(text);
    ASSERT_TRUE(document.ok()) << text;
    KeyValues expected;
    for (const auto& [key, value] : document->items()) expected[key] = value.get<std::string>();
    EXPECT_EQ(**read, expected) << text;
  }
  struct Refused {
    std::string text;
    bool null;
  };
  const Refused others[] = {
      {"null", true},           {R"({"A":1})", false}, {R"({"A":"1")", false},
      {R"({"A":"1"}x)", false}, {R"(["A"])", false},   {R"({"A":"1",})", false},
  };
  for (const Refused& c : others) {
    Result<std::optional<KeyValues>> read = DecodeKeyValues(c.text);
    if (c.null) {
      ASSERT_TRUE(read.ok()) << c.text;
      EXPECT_FALSE(read->has_value()) << c.text;
    } else {
      EXPECT_FALSE(read.ok()) << c.text;
    }
  }
}

}  // namespace
}  // namespace quelto::server

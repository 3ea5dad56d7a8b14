// Issuing, listing and revoking API credentials, and the API-key check,
// through the pipeline on a SQLite store.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "error_body.h"
#include "in_process_service.h"
#include "model/base64.h"
#include "model/signature.h"
#include "server/api/path_pattern.h"

namespace quelto::server {
namespace {

using testing::ErrorBody;
using testing::InProcessService;
using testing::JsonBody;
using testing::MakeRequest;

// Builds Credentials from an issued JSON object, where a missing field becomes an empty string.
Credentials FromJson(const nlohmann::json& j) {
  return NewCredentials(j.value("account_id", ""), j.value("name", ""), j.value("apikey", ""),
                        j.value("secret", ""));
}

TEST(CredentialsHandler, IssuesFreshKeysAndStoresOnlyTheSealedSecret) {
  InProcessService service;
  Credentials admin = service.Issue("acct");
  // The body tries to choose the key, the secret and the account. The answer shows the caller's
  // account and fresh key and secret, so of these fields only the name is taken from the client.
  Response response = service.SendAs(
      admin, "POST", "/credentials",
      R"({"name":"laptop","apikey":"mine","secret":"c2VjcmV0","account_id":"other"})");
  ASSERT_EQ(response.result_int(), 200u) << response.body();
  nlohmann::json issued = JsonBody(response);
  // The body is already compact JSON, so re-serialising it changes nothing. Its fields start in
  // the order account_id, name, apikey.
  EXPECT_EQ(issued.dump(), nlohmann::json::parse(response.body()).dump());
  EXPECT_EQ(response.body().rfind("{\"account_id\":\"acct\",\"name\":\"laptop\",\"apikey\":\"", 0),
            0u);
  Credentials fresh = FromJson(issued);
  // Issued keys must match a version-4 UUID pattern with lower-case hex digits, where only the
  // variant digit may also be upper-case.
  auto route = PathPattern::Compile(
      "/credentials/{uuid:[a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89aAbB][a-f0-9]{3}-[a-f0-9]{12}}");
  ASSERT_TRUE(route.ok());
  EXPECT_TRUE(route->Match("/credentials/" + fresh.ApiKey, nullptr)) << fresh.ApiKey;
  // 44 base64 characters carry 32 bytes. 32 bytes make 11 groups of three, the last one padded,
  // and each group becomes 4 characters.
  ASSERT_EQ(fresh.Secret.size(), 44u);
  auto raw = DecodeBase64(fresh.Secret);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), 32u);

  // The stored row holds the secret only in sealed form: its Secret property starts with v2: and
  // nowhere contains the clear text.
  auto stored = service.store().Get({"credential", fresh.ApiKey});
  ASSERT_TRUE(stored.ok());
  for (const auto& property : *stored) {
    if (property.name == "Secret") {
      EXPECT_EQ(property.value.rfind("v2:", 0), 0u);
      EXPECT_EQ(property.value.find(fresh.Secret), std::string::npos);
    }
  }
  // The issued pair works at once.
  EXPECT_EQ(service.SendAs(fresh, "GET", "/configsets").result_int(), 200u);

  // An empty object is accepted and issues a credential with an empty name.
  Response empty_name = service.SendAs(admin, "POST", "/credentials", "{}");
  ASSERT_EQ(empty_name.result_int(), 200u);
  EXPECT_EQ(JsonBody(empty_name)["name"], "");
}

TEST(CredentialsHandler, RefusesUndecodableBodies) {
  InProcessService service;
  Credentials admin = service.Issue("acct");
  // An empty body, broken JSON, a non-object and wrongly typed fields each answer 400.
  for (const char* body : {"", "{", "[1]", R"({"name":5})", R"({"apikey":true})"}) {
    Response response = service.SendAs(admin, "POST", "/credentials", body);
    EXPECT_EQ(response.result_int(), 400u) << body;
  }
  std::vector<Credentials> all;
  (void)storage::Query(service.store(), "credential", {{"AccountId", "acct"}}, all);
  // Only the admin credential issued above remains for the account, so no refused request stored a
  // row.
  EXPECT_EQ(all.size(), 1u);
}

TEST(CredentialsHandler, ListsOnlyTheCallersCredentialsWithoutSecrets) {
  InProcessService service;
  Credentials alice = service.Issue("alice", "one");
  service.Issue("alice", "two");
  Credentials bob = service.Issue("bob");

  Response listed = service.SendAs(alice, "GET", "/credentials");
  ASSERT_EQ(listed.result_int(), 200u);
  nlohmann::json items = JsonBody(listed);
  // alice holds two credentials and bob holds one. alice's list shows her two, each with its
  // secret blanked.
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    EXPECT_EQ(item["account_id"], "alice");
    EXPECT_EQ(item["secret"], "");
  }
  Response bobs = service.SendAs(bob, "GET", "/credentials");
  ASSERT_EQ(JsonBody(bobs).size(), 1u);
  // Bob's list is exactly a JSON array around his one credential's secret-free form.
  EXPECT_EQ(bobs.body(), bob.WithoutSecret().ToJson().insert(0, "[") + "]");
}

TEST(CredentialsHandler, RevokeChecksOwnershipAndEndsTheKey) {
  InProcessService service;
  Credentials alice = service.Issue("alice");
  Credentials alice_spare = service.Issue("alice");
  Credentials bob = service.Issue("bob");

  // Revoking another account's key answers 403 and leaves that key working.
  Response foreign = service.SendAs(alice, "DELETE", "/credentials/" + bob.ApiKey);
  EXPECT_EQ(foreign.result_int(), 403u);
  EXPECT_EQ(foreign.body(), ErrorBody("Forbidden", 403));
  EXPECT_EQ(service.SendAs(bob, "GET", "/configsets").result_int(), 200u);

  Response unknown =
      service.SendAs(alice, "DELETE", "/credentials/0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(unknown.body(), ErrorBody("Invalid credential", 400));
  std::string upper_variant = alice_spare.ApiKey;
  // Index 19 is the UUID's variant digit. An 8 or 9 becomes A and any other digit becomes B, both
  // allowed by the route, so the lookup is what refuses it with 400. For example, ...-9c1e-... is
  // sent as ...-Ac1e-....
  upper_variant[19] = upper_variant[19] == '8' || upper_variant[19] == '9' ? 'A' : 'B';
  EXPECT_EQ(service.SendAs(alice, "DELETE", "/credentials/" + upper_variant).body(),
            ErrorBody("Invalid credential", 400));

  // A successful revoke answers with the revoked credential without its secret, and the key is
  // refused at once.
  Response revoked = service.SendAs(alice, "DELETE", "/credentials/" + alice_spare.ApiKey);
  ASSERT_EQ(revoked.result_int(), 200u);
  EXPECT_EQ(revoked.body(), alice_spare.WithoutSecret().ToJson());
  Response after = service.SendAs(alice_spare, "GET", "/configsets");
  EXPECT_EQ(after.body(), ErrorBody("Invalid API key or secret", 401));
}

TEST(ApiKeyAuthentication, FailuresAnswer401WithTheirText) {
  InProcessService service;
  Credentials alice = service.Issue("alice");
  Credentials stranger =
      NewCredentials("alice", "", "0f8fad5b-d9cb-469f-a165-70867728950e", alice.Secret);
  // Times are set relative to now: 60 seconds behind and 400 ahead are refused, while 200 ahead is
  // accepted.
  Timestamp now = NowUtc();
  Timestamp old = now;
  old.unix_seconds -= 60;
  Timestamp far_ahead = now;
  far_ahead.unix_seconds += 400;
  Timestamp near_ahead = now;
  near_ahead.unix_seconds += 200;

  struct Case {
    std::string what;
    std::function<void(Request&)> prepare;
    std::string text;  // empty: accepted
  };
  const Case cases[] = {
      {"no headers", [](Request&) {}, "Invalid API key or secret"},
      {"unknown key", [&](Request& r) { testing::SignAs(r, stranger); },
       "Invalid API key or secret"},
      {"signed", [&](Request& r) { testing::SignAs(r, alice); }, ""},
      {"body changed after signing",
       [&](Request& r) {
         testing::SignAs(r, alice);
         r.message.body() = "other";
       },
       "Invalid authentication"},
      {"old time", [&](Request& r) { testing::SignAs(r, alice, old); }, "Invalid time"},
      {"far ahead", [&](Request& r) { testing::SignAs(r, alice, far_ahead); }, "Invalid time"},
      {"near ahead", [&](Request& r) { testing::SignAs(r, alice, near_ahead); }, ""},
      {"offset +00:60 sent, +01:00 signed",
       [&](Request& r) {
         // The request is signed with offset +01:00 and sent with +00:60. Both mean 60 minutes,
         // and the service accepts the request, treating them as the same time.
         Timestamp in_plus_one = now;
         in_plus_one.offset_minutes = 60;
         testing::SignAs(r, alice, in_plus_one);
         std::string time(r.message[kTimeHeader]);
         // A failing ASSERT here returns only from this lambda, and the loop still sends the
         // request.
         ASSERT_TRUE(time.ends_with("+01:00")) << time;
         r.message.set(kTimeHeader, time.substr(0, time.size() - 6) + "+00:60");
       },
       ""},
      {"no signature",
       [&](Request& r) {
         testing::SignAs(r, alice);
         r.message.erase(kSignatureHeader);
       },
       "Invalid authentication"},
      {"empty Authorization uses the key",
       [&](Request& r) {
         // An empty Authorization header counts as absent, so the API-key headers decide.
         testing::SignAs(r, alice);
         r.message.set("Authorization", "");
       },
       ""},
      {"Authorization wins over the key",
       [&](Request& r) {
         // A non-empty Authorization header is checked instead of the valid key headers and fails.
         // Only the 401 status is compared, which ? marks.
         testing::SignAs(r, alice);
         r.message.set("Authorization", "Bearer: a.b.c");
       },
       "?"},
  };
  for (const Case& c : cases) {
    Request request = MakeRequest("GET", "/configsets");
    c.prepare(request);
    Response response = service.Send(std::move(request));
    // An empty text means accepted, ? means any 401, and any other text must be the exact error
    // body with 401.
    if (c.text.empty()) {
      EXPECT_EQ(response.result_int(), 200u) << c.what << ": " << response.body();
    } else if (c.text == "?") {
      EXPECT_EQ(response.result_int(), 401u) << c.what;
    } else {
      EXPECT_EQ(response.body(), ErrorBody(c.text, 401)) << c.what;
    }
  }
}

TEST(ApiKeyAuthentication, ASecretSealedUnderAnotherKeyDoesNotAuthenticate) {
  InProcessService service;
  // Clear credentials are sealed with a box from another 32-byte key and stored directly. The
  // service cannot open the secret and answers as it does for a wrong secret.
  auto clear = GenerateCredentials("alice", "");
  ASSERT_TRUE(clear.ok());
  auto other_box = storage::SecretBox::FromKey(std::string(32, '\x01'));
  ASSERT_TRUE(other_box.ok());
  auto sealed = SealCredentials(*clear, *other_box);
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(storage::Put(service.store(), *sealed).ok());
  EXPECT_EQ(service.SendAs(*clear, "GET", "/configsets").body(),
            ErrorBody("Invalid API key or secret", 401));
}

// The sealed form of the first release: "v1:" and base64 of nonce,
// ciphertext and tag, no associated data.
std::string SealAsFirstRelease(const std::string& key, const std::string& plaintext) {
  // The layout is a 12-byte random nonce, then ciphertext as long as the plaintext, then the
  // 16-byte GCM tag, so an 8-byte plaintext makes 36 bytes.
  std::string raw(12 + plaintext.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  RAND_bytes(out, 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), out);
  EVP_EncryptUpdate(ctx, out + 12, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                    static_cast<int>(plaintext.size()));
  // GCM emits no further bytes at finalisation, so the tag goes right after plaintext.size() bytes
  // of ciphertext.
  EVP_EncryptFinal_ex(ctx, out + 12 + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 12 + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return "v1:" + EncodeBase64(raw);
}

// Reads the stored, sealed form of a key's secret straight from the row, ignoring Get's status.
std::string StoredSecret(storage::EntityStore& store, const std::string& api_key) {
  Credentials stored;
  stored.ApiKey = api_key;
  (void)storage::Get(store, stored.IndexKey(), stored);
  return stored.Secret;
}

// A sealed secret is bound to its API key and account: copied into another
// row, or left in a row whose account was changed, it does not open.
TEST(ApiKeyAuthentication, ASealedSecretOpensOnlyInItsOwnRow) {
  InProcessService service;
  Credentials victim = service.Issue("victim");
  Credentials mallory = service.Issue("mallory");
  const std::string victim_sealed = StoredSecret(service.store(), victim.ApiKey);

  struct Case {
    std::string what;
    Credentials row;  // stored as is
    Credentials caller;
  };
  // Each case keeps the sealed bytes intact but breaks their binding. It puts them in the wrong
  // key's row, in the right row under another account, or under another key.
  const Case cases[] = {
      {"secret copied into another key's row",
       NewCredentials("mallory", "", mallory.ApiKey, victim_sealed),
       NewCredentials("mallory", "", mallory.ApiKey, victim.Secret)},
      {"row moved to another account", NewCredentials("mallory", "", victim.ApiKey, victim_sealed),
       victim},
      {"whole row copied under another key",
       NewCredentials("victim", "", victim.ApiKey, victim_sealed),
       NewCredentials("victim", "", "0f8fad5b-d9cb-469f-a165-70867728950e", victim.Secret)},
  };
  for (const Case& c : cases) {
    // Each row is written under the caller's API key rather than the key the row names,
    // overwriting that entry. The caller then signs with the clear secret and is refused.
    ASSERT_TRUE(service.store().Put({"credential", c.caller.ApiKey}, *c.row.Save()).ok());
    EXPECT_EQ(service.SendAs(c.caller, "GET", "/configsets").body(),
              ErrorBody("Invalid API key or secret", 401))
        << c.what;
  }
}

TEST(ApiKeyAuthentication, SecretsSealedByTheFirstReleaseWorkAndAreResealed) {
  InProcessService service;
  auto clear = GenerateCredentials("alice", "old");
  ASSERT_TRUE(clear.ok());
  Credentials legacy = *clear;
  // The clear secret is sealed in the first-release format under a fixed 32-byte key and stored as
  // is. The request below shows the service still opens it.
  legacy.Secret = SealAsFirstRelease(std::string(32, '\x2a'), clear->Secret);
  ASSERT_TRUE(storage::Put(service.store(), legacy).ok());
  Credentials current = service.Issue("bob");
  EXPECT_EQ(service.SendAs(*clear, "GET", "/configsets").result_int(), 200u);

  std::vector<std::string> skipped;
  // Exactly one row is resealed, the legacy one. bob's row, already in v2: form, is left alone,
  // and nothing is skipped.
  auto resealed = ResealCredentials(service.store(), service.box(), &skipped);
  ASSERT_TRUE(resealed.ok()) << resealed.error().message();
  EXPECT_EQ(*resealed, 1u);
  EXPECT_TRUE(skipped.empty());
  std::string now_sealed = StoredSecret(service.store(), clear->ApiKey);
  EXPECT_TRUE(now_sealed.starts_with("v2:")) << now_sealed;
  EXPECT_FALSE(storage::SecretBox::NeedsReseal(now_sealed));
  EXPECT_EQ(service.SendAs(*clear, "GET", "/configsets").result_int(), 200u);
  EXPECT_EQ(service.SendAs(current, "GET", "/configsets").result_int(), 200u);
  // A second pass finds nothing left to reseal.
  EXPECT_EQ(*ResealCredentials(service.store(), service.box()), 0u);
}

}  // namespace
}  // namespace quelto::server

// The real quelto-server signing a caller in by ID token, against
// certificates served from a loopback server, then the same account acting
// through an API credential issued under that sign-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "loopback_http.h"
#include "model/signature.h"
#include "server/web_token_fixtures.h"
#include "server_process.h"

namespace quelto::server {
namespace {

using quelto::testing::CannedAnswer;
using quelto::testing::CertificateDocumentFor;
using quelto::testing::GoodClaims;
using quelto::testing::LoopbackHttpServer;
using quelto::testing::MintToken;
using quelto::testing::SigningKey;
using quelto::testing::TempDir;
using quelto::testing::UnixNow;
using testing::HttpCall;

// The same project ID goes to the server's --project-id and into the token claims, so only tokens
// minted for it are accepted.
constexpr char kE2eProject[] = "quelto-e2e";

// Builds the exact 401 body the server is expected to return, with the verifier's text inserted
// as-is. For example, "Token is expired" gives {"errors":[{"status":"Token is
// expired","code":401}]} followed by a newline.
std::string errorBody(const std::string& text) {
  return R"({"errors":[{"status":")" + text +
         R"(","code":401}]})"
         "\n";
}

TEST(WebTokenEndToEnd, SignedInAccountActsThroughItsApiCredential) {
  const SigningKey key;
  // The document lists one key under "kid-1" with a 600 s max-age. The final request count of 1
  // depends on the server caching it.
  LoopbackHttpServer certificates([&](const std::string&) {
    CannedAnswer answer;
    answer.headers.emplace_back("Cache-Control", "public, max-age=600");
    answer.body = CertificateDocumentFor({{"kid-1", &key}});
    return answer;
  });
  TempDir dir;
  auto store = testing::MakeStore("sqlite", dir);
  ASSERT_TRUE(store.has_value());
  testing::ServerProcess server(
      *store, {"--cert-url", certificates.Url("/x509"), "--project-id", kE2eProject});
  ASSERT_TRUE(server.started());

  const std::string account = testing::UniqueAccount("web");
  const nlohmann::json header = {{"alg", "RS256"}, {"kid", "kid-1"}, {"typ", "JWT"}};
  const std::string token = MintToken(header, GoodClaims(kE2eProject, account), key);
  // The test expects this "Bearer: " form to be accepted, while the refusals below expect "Bearer
  // " with a space to be rejected.
  const std::map<std::string, std::string> signed_in = {{"Authorization", "Bearer: " + token}};

  // Signed in by token: store a config set and issue an API credential.
  auto created = HttpCall(server.port(), "POST", "/configsets",
                          R"({"name":"web","key_values":{"A":"1"}})", signed_in);
  ASSERT_EQ(created.status, 200u) << created.body;
  auto issued = HttpCall(server.port(), "POST", "/credentials", R"({"name":"laptop"})", signed_in);
  ASSERT_EQ(issued.status, 200u) << issued.body;
  auto credential = nlohmann::json::parse(issued.body, nullptr, false);
  ASSERT_TRUE(credential.is_object()) << issued.body;
  EXPECT_EQ(credential["account_id"], account);

  // Signed with the API credential: the same account's config set.
  const std::string api_key = credential["apikey"].get<std::string>();
  // The key, time and signature it produces go into the three signature headers, and no token is
  // sent with them.
  Result<SignatureHeaders> signature =
      SignRequest("GET", "", api_key, credential["secret"].get<std::string>(), NowUtc());
  ASSERT_TRUE(signature.ok()) << signature.error().message();
  auto fetched = HttpCall(server.port(), "GET", "/configsets/web", "",
                          {{std::string(kKeyHeader), signature->key},
                           {std::string(kTimeHeader), signature->time},
                           {std::string(kSignatureHeader), signature->signature}});
  ASSERT_EQ(fetched.status, 200u) << fetched.body;
  auto config_set = nlohmann::json::parse(fetched.body, nullptr, false);
  EXPECT_EQ(config_set["account_id"], account);
  EXPECT_EQ(config_set["key_values"]["A"], "1");

  // Refusals reach the caller as 401 with the verifier's text; the
  // certificates were fetched once, then kept for their max-age.
  struct Refusal {
    std::string authorization;
    std::string text;
  };
  // Each token is refused for a different reason: wrong prefix, wrong project, an "exp" 30 below
  // UnixNow(), and alg "none". The body must match errorBody of the expected text exactly.
  const Refusal refusals[] = {
      {"Bearer " + token, "tokenstring should not contain 'bearer '"},
      {MintToken(header, GoodClaims("other-project", account), key), "Authentication failed"},
      {MintToken(
           header,
           [&] {
             auto claims = GoodClaims(kE2eProject, account);
             claims["exp"] = UnixNow() - 30;
             return claims;
           }(),
           key),
       "Token is expired"},
      {MintToken({{"alg", "none"}, {"kid", "kid-1"}}, GoodClaims(kE2eProject, account), key),
       "Unexpected: none"},
  };
  for (const Refusal& r : refusals) {
    auto refused =
        HttpCall(server.port(), "GET", "/configsets/web", "", {{"Authorization", r.authorization}});
    EXPECT_EQ(refused.status, 401u) << r.text;
    EXPECT_EQ(refused.body, errorBody(r.text));
  }
  // A single fetch across every token verified in this test shows that the certificates were kept
  // instead of fetched again.
  EXPECT_EQ(certificates.requests(), 1);
}

TEST(WebTokenEndToEnd, WithoutProjectIdTokensAreRefusedWithoutFetching) {
  const SigningKey key;
  LoopbackHttpServer certificates([&](const std::string&) {
    CannedAnswer answer;
    answer.body = CertificateDocumentFor({{"kid-1", &key}});
    return answer;
  });
  TempDir dir;
  auto store = testing::MakeStore("sqlite", dir);
  ASSERT_TRUE(store.has_value());
  testing::ServerProcess server(*store, {"--cert-url", certificates.Url("/x509")});
  ASSERT_TRUE(server.started());

  const std::string token =
      MintToken({{"alg", "RS256"}, {"kid", "kid-1"}}, GoodClaims(kE2eProject, "someone"), key);
  // The token is sent with no prefix. Without a project ID it must be refused before the
  // certificate URL is ever requested, so the fetch count stays 0.
  auto refused = HttpCall(server.port(), "GET", "/configsets", "", {{"Authorization", token}});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, errorBody("Authentication failed"));
  EXPECT_EQ(certificates.requests(), 0);
}

}  // namespace
}  // namespace quelto::server

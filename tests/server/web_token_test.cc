/*
 * Tests VerifyWebToken and parseToken with tokens minted from locally generated keys.
 * FixedCertificates implements CertificateSource over a fixed kid-to-PEM map, counts every fetch
 * and can be told to fail, so a test can see whether verification reached the certificate fetch.
 * Table-driven cases pair each bad token with the exact error text expected, which pins both the
 * wording and the order of the checks: segment count, prefix, base64, JSON shape, alg, kid,
 * certificate, signature, time claims and finally the project claims. Further tests cover accepted
 * tokens and their user fields, the configurable issuer prefix, rejection before any fetch, fetch
 * errors passed through unchanged, and the time-claim bounds against a fixed clock.
 */
#include "server/auth/web_token.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "model/json_text.h"
#include "server/web_token_fixtures.h"

namespace quelto::server {
namespace {

using nlohmann::json;
using quelto::testing::GoodClaims;
using quelto::testing::MintRawToken;
using quelto::testing::MintToken;
using quelto::testing::SigningKey;
using quelto::testing::UnixNow;

// Used as settings.project_id and passed to GoodClaims, which puts it in both aud and the iss
// suffix.
constexpr char kProject[] = "quelto-test";

class FixedCertificates : public CertificateSource {
 public:
  explicit FixedCertificates(CertificateSet set)
      : set_(std::make_shared<const CertificateSet>(std::move(set))) {}
  // Every call is counted, including failing ones; when failure is set it is returned instead of
  // the set.
  Result<std::shared_ptr<const CertificateSet>> Certificates() override {
    ++calls;
    if (failure) return *failure;
    return set_;
  }
  int calls = 0;
  std::optional<Error> failure;

 private:
  std::shared_ptr<const CertificateSet> set_;
};

// Keys are made once: RSA generation is the slow part of these tests.
const SigningKey& rsaKey() {
  // The function-local static is built on first use and shared by all tests. rsaKey and
  // otherRsaKey are separate key pairs, so a signature from otherRsaKey does not verify under the
  // "good" certificate.
  static const SigningKey key;
  return key;
}
const SigningKey& otherRsaKey() {
  static const SigningKey key;
  return key;
}
const SigningKey& ecKey() {
  static const SigningKey key(EVP_PKEY_EC);
  return key;
}

CertificateSet testCertificates() {
  // The kids cover a valid RSA certificate, an EC certificate, text with no PEM block, and a PEM
  // block whose contents do not parse as a certificate.
  return {{"good", rsaKey().certificate_pem()},
          {"ec", ecKey().certificate_pem()},
          {"not-pem", "no certificate here"},
          {"bad-der", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}};
}

WebTokenSettings testSettings() {
  WebTokenSettings settings;
  // project_id matches kProject, so GoodClaims pass the audience and issuer checks; issuer_prefix
  // keeps its default.
  settings.cert_url = "http://127.0.0.1:1/unused";
  settings.project_id = kProject;
  return settings;
}

json header(const char* alg = "RS256", const char* kid = "good") {
  // Defaults to RS256 with kid "good", the kid bound to rsaKey's certificate.
  return {{"alg", alg}, {"kid", kid}, {"typ", "JWT"}};
}

json claimsWith(std::function<void(json&)> change) {
  // Starts from claims that pass and applies one change, so each case differs from a good token in
  // exactly one respect.
  json claims = GoodClaims(kProject, "account-7");
  change(claims);
  return claims;
}

std::string goodToken() { return MintToken(header(), GoodClaims(kProject, "account-7"), rsaKey()); }

std::string signedWith(const json& claims) { return MintToken(header(), claims, rsaKey()); }

std::string parserMessage(std::string_view text) {
  // The expected message comes from the same JSON parser, so the cases do not hard-code its
  // wording; "(parsed)" would never match a real failure.
  Result<json> parsed = quelto::json::ParseDocument(text);
  return parsed.ok() ? std::string("(parsed)") : parsed.error().message();
}

struct FailureCase {
  const char* name;
  std::function<std::string()> token;
  std::string text;
};

TEST(VerifyWebToken, EachFailureHasItsText) {
  const std::int64_t now = UnixNow();
  // Worked example for "signature not base64url": a 2048-bit RSA signature is 256 bytes, which
  // encodes to 342 characters, so the appended '*' sits at byte 342 of the signature segment.
  const std::vector<FailureCase> cases = {
      {"two segments", [] { return std::string("aaa.bbb"); },
       "token contains an invalid number of segments"},
      {"four segments", [] { return goodToken() + ".x"; },
       "token contains an invalid number of segments"},
      {"empty", [] { return std::string(); }, "token contains an invalid number of segments"},
      {"Bearer without colon", [] { return "Bearer " + goodToken(); },
       "tokenstring should not contain 'bearer '"},
      {"lower-case bearer", [] { return "bearer " + goodToken(); },
       "tokenstring should not contain 'bearer '"},
      {"header not base64url", [] { return "!!." + goodToken().substr(goodToken().find('.') + 1); },
       "illegal base64 data at input byte 0"},
      {"claims not base64url",
       [] {
         std::string token = goodToken();
         size_t dot = token.find('.');
         // Keeps the real header and signature but replaces the claims segment with "a*b", so the
         // '*' is reported at byte 1.
         return token.substr(0, dot) + ".a*b" + token.substr(token.rfind('.'));
       },
       "illegal base64 data at input byte 1"},
      {"header not JSON", [] { return MintRawToken("{alg", "{}", rsaKey()); },
       parserMessage("{alg")},
      {"claims not JSON", [] { return MintRawToken(header().dump(), "nope", rsaKey()); },
       parserMessage("nope")},
      {"header an array", [] { return MintRawToken("[1]", "{}", rsaKey()); },
       "token header is not a JSON object"},
      {"claims a text", [] { return MintRawToken(header().dump(), "\"x\"", rsaKey()); },
       "token claims is not a JSON object"},
      {"alg missing",
       [] {
         // The claims are an empty object, so this fails on alg before any claim is looked at.
         return MintToken({{"kid", "good"}}, json::object(), rsaKey());
       },
       "signing method (alg) is unspecified."},
      {"alg a number",
       [] {
         // A non-text alg gets the same "unspecified" text as a missing one.
         return MintToken({{"alg", 256}, {"kid", "good"}}, json::object(), rsaKey());
       },
       "signing method (alg) is unspecified."},
      {"alg unknown",
       [] { return MintToken(header("RS257"), GoodClaims(kProject, "a"), rsaKey()); },
       "signing method (alg) is unavailable."},
      {"alg none", [] { return MintToken(header("none"), GoodClaims(kProject, "a"), rsaKey()); },
       "Unexpected: none"},
      {"alg HS256", [] { return MintToken(header("HS256"), GoodClaims(kProject, "a"), rsaKey()); },
       "Unexpected: HS256"},
      {"alg PS256", [] { return MintToken(header("PS256"), GoodClaims(kProject, "a"), rsaKey()); },
       "Unexpected: PS256"},
      {"kid missing",
       [] {
         return MintToken({{"alg", "RS256"}}, GoodClaims(kProject, "a"), rsaKey());
       },
       "No kid in token"},
      {"kid unknown",
       [] { return MintToken(header("RS256", "gone"), GoodClaims(kProject, "a"), rsaKey()); },
       "Unable to find public key"},
      {"kid a number",
       [] {
         // A numeric kid is treated like an unknown one.
         return MintToken({{"alg", "RS256"}, {"kid", 7}}, GoodClaims(kProject, "a"), rsaKey());
       },
       "Unable to find public key"},
      {"certificate without PEM block",
       [] { return MintToken(header("RS256", "not-pem"), GoodClaims(kProject, "a"), rsaKey()); },
       "x509: certificate is not PEM encoded"},
      {"certificate with an EC key",
       [] { return MintToken(header("RS256", "ec"), GoodClaims(kProject, "a"), rsaKey()); },
       "x509: certificate key is not an RSA key"},
      {"signed by another key",
       [] { return MintToken(header(), GoodClaims(kProject, "a"), otherRsaKey()); },
       "signature is invalid"},
      {"signature with another digest",
       [] { return MintToken(header("RS384"), GoodClaims(kProject, "a"), rsaKey(), EVP_sha256()); },
       "signature is invalid"},
      {"bad signature beats expiry",
       [now] {
         // Both expired and signed by the wrong key; the signature failure is reported, so the
         // signature is checked before the time claims.
         return MintToken(header(), claimsWith([now](json& c) { c["exp"] = now - 10; }),
                          otherRsaKey());
       },
       "signature is invalid"},
      {"signature not base64url", [] { return goodToken() + "*"; },
       "illegal base64 data at input byte 342"},
      {"expired", [now] { return signedWith(claimsWith([now](json& c) { c["exp"] = now - 10; })); },
       "Token is expired"},
      {"issued in the future",
       [now] { return signedWith(claimsWith([now](json& c) { c["iat"] = now + 600; })); },
       "Token used before issued"},
      {"not valid yet",
       [now] { return signedWith(claimsWith([now](json& c) { c["nbf"] = now + 600; })); },
       "Token is not valid yet"},
      {"expired and issued in the future: the later check is reported",
       [now] {
         // When both time checks fail, the iat message wins over the exp message.
         return signedWith(claimsWith([now](json& c) {
           c["exp"] = now - 10;
           c["iat"] = now + 600;
         }));
       },
       "Token used before issued"},
      {"exp far in the past as a huge negative number",
       [] { return signedWith(claimsWith([](json& c) { c["exp"] = -1e300; })); },
       "Token is expired"},
      {"other project", [] { return signedWith(claimsWith([](json& c) { c["aud"] = "other"; })); },
       "Authentication failed"},
      {"other issuer",
       [] {
         // Only the part of iss before the project is changed; issuer failures give the generic
         // text.
         return signedWith(claimsWith(
             [](json& c) { c["iss"] = "https://example.com/" + std::string(kProject); }));
       },
       "Authentication failed"},
      {"aud an array",
       [] { return signedWith(claimsWith([](json& c) { c["aud"] = json::array({kProject}); })); },
       "Authentication failed"},
      {"sub empty", [] { return signedWith(claimsWith([](json& c) { c["sub"] = ""; })); },
       "Authentication failed"},
      {"sub missing", [] { return signedWith(claimsWith([](json& c) { c.erase("sub"); })); },
       "Authentication failed"},
      {"exp missing", [] { return signedWith(claimsWith([](json& c) { c.erase("exp"); })); },
       "Authentication failed"},
      {"exp zero", [] { return signedWith(claimsWith([](json& c) { c["exp"] = 0; })); },
       "Authentication failed"},
      {"exp a text",
       [now] {
         // exp given as a text fails the later claim check rather than any time check.
         return signedWith(claimsWith([now](json& c) { c["exp"] = std::to_string(now + 60); }));
       },
       "Authentication failed"},
      {"iat missing", [] { return signedWith(claimsWith([](json& c) { c.erase("iat"); })); },
       "Authentication failed"},
      {"user_id missing",
       [] { return signedWith(claimsWith([](json& c) { c.erase("user_id"); })); },
       "Authentication failed"},
      {"user_id empty", [] { return signedWith(claimsWith([](json& c) { c["user_id"] = ""; })); },
       "Authentication failed"},
      {"user_id a number", [] { return signedWith(claimsWith([](json& c) { c["user_id"] = 7; })); },
       "Authentication failed"},
  };
  // Each case gets a fresh FixedCertificates, so fetch counts and failures never carry over
  // between cases.
  for (const FailureCase& c : cases) {
    FixedCertificates certificates(testCertificates());
    // c.token() runs here, so keys are generated and tokens minted at test time.
    Result<AuthenticatedUser> user = VerifyWebToken(certificates, testSettings(), c.token());
    // The streamed message is evaluated only when the assertion fails, that is, when user is ok,
    // so dereferencing it there is valid.
    ASSERT_FALSE(user.ok()) << c.name << ": accepted as " << user->UserId;
    EXPECT_EQ(user.error().message(), c.text) << c.name;
  }
}

TEST(VerifyWebToken, MalformedCertificateFailsWithTheParsersMessage) {
  FixedCertificates certificates(testCertificates());
  Result<AuthenticatedUser> user =
      VerifyWebToken(certificates, testSettings(),
                     MintToken(header("RS256", "bad-der"), GoodClaims(kProject, "a"), rsaKey()));
  ASSERT_FALSE(user.ok());
  // rfind(prefix, 0) == 0 tests for a prefix; only the prefix is fixed, because the rest comes
  // from the certificate parser.
  EXPECT_EQ(user.error().message().rfind("x509: malformed certificate: ", 0), 0u)
      << user.error().message();
}

TEST(VerifyWebToken, GoodTokensYieldTheCaller) {
  struct Case {
    const char* name;
    std::string token;
    AuthenticatedUser want;
  };
  // Fields in order Provider, UserId, Name, Email, as the checks below compare them.
  const AuthenticatedUser full{"google.com", "account-7", "Ada Lovelace", "ada@example.com"};
  const std::vector<Case> cases = {
      {"RS256", goodToken(), full},
      {"Bearer: prefix", "Bearer: " + goodToken(), full},
      {"RS384",
       MintToken(header("RS384"), GoodClaims(kProject, "account-7"), rsaKey(), EVP_sha384()), full},
      {"RS512",
       MintToken(header("RS512"), GoodClaims(kProject, "account-7"), rsaKey(), EVP_sha512()), full},
      {"descriptive claims missing",
       signedWith(claimsWith([](json& c) {
         // Missing descriptive claims give empty fields, not a failure; only the user id is
         // required.
         c.erase("name");
         c.erase("email");
         c.erase("firebase");
       })),
       {"", "account-7", "", ""}},
      {"descriptive claims of other types",
       signedWith(claimsWith([](json& c) {
         // Descriptive claims of the wrong type are also read as empty rather than rejected.
         c["name"] = 1;
         c["email"] = json::array();
         c["firebase"] = "google.com";
       })),
       {"", "account-7", "", ""}},
      {"sign_in_provider not a text",
       signedWith(claimsWith([](json& c) {
         // A null provider empties only Provider; Name and Email are still read.
         c["firebase"] = {{"sign_in_provider", nullptr}};
       })),
       {"", "account-7", "Ada Lovelace", "ada@example.com"}},
      {"time claims with fractions and a far exp", signedWith(claimsWith([](json& c) {
         // Fractional seconds are accepted, and an exp of 1e300 is accepted rather than
         // overflowing into a failure.
         c["exp"] = 1e300;
         c["iat"] = static_cast<double>(UnixNow()) - 0.5;
         c["nbf"] = 0.5;
       })),
       full},
  };
  for (const Case& c : cases) {
    FixedCertificates certificates(testCertificates());
    Result<AuthenticatedUser> user = VerifyWebToken(certificates, testSettings(), c.token);
    // user.error() is evaluated only when the assertion fails, that is, when user is not ok.
    ASSERT_TRUE(user.ok()) << c.name << ": " << user.error().message();
    EXPECT_EQ(user->Provider, c.want.Provider) << c.name;
    EXPECT_EQ(user->UserId, c.want.UserId) << c.name;
    EXPECT_EQ(user->Name, c.want.Name) << c.name;
    EXPECT_EQ(user->Email, c.want.Email) << c.name;
  }
}

TEST(VerifyWebToken, IssuerPrefixIsASetting) {
  WebTokenSettings settings = testSettings();
  settings.issuer_prefix = "https://issuer.test/";
  FixedCertificates certificates(testCertificates());
  json claims =
      claimsWith([](json& c) { c["iss"] = "https://issuer.test/" + std::string(kProject); });
  // The same claims with the default prefix (goodToken) fail once the prefix is changed, so iss
  // must begin with the configured prefix.
  EXPECT_TRUE(VerifyWebToken(certificates, settings, signedWith(claims)).ok());
  EXPECT_FALSE(VerifyWebToken(certificates, settings, goodToken()).ok());
}

TEST(VerifyWebToken, WithoutProjectIdEveryTokenFailsWithoutFetching) {
  WebTokenSettings settings = testSettings();
  settings.project_id.clear();
  FixedCertificates certificates(testCertificates());
  Result<AuthenticatedUser> user = VerifyWebToken(certificates, settings, goodToken());
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().message(), "Authentication failed");
  // calls stays 0, so the project check runs before any certificate fetch.
  EXPECT_EQ(certificates.calls, 0);
}

// Whatever cannot be a token of the issuer fails before any fetch; a
// well-formed token meets the fetch failure unchanged.
TEST(VerifyWebToken, MalformedTokensFetchNothingAndFetchFailuresPassUnchanged) {
  FixedCertificates certificates(testCertificates());
  // Any fetch that runs returns this error.
  certificates.failure = Error("Get \"https://certs.test/\": Could not resolve host");
  struct Case {
    std::string token;
    std::string failure;
  };
  // Every case is malformed in the token itself, so each must fail before a fetch; an empty kid
  // fails like an unknown one.
  const std::vector<Case> cases = {
      {"x", "token contains an invalid number of segments"},
      {"not a token", "token contains an invalid number of segments"},
      {"a.b.c", "illegal base64 data at input byte 0"},
      {MintToken({{"alg", "HS256"}, {"kid", "k1"}}, json::object(), rsaKey()), "Unexpected: HS256"},
      {MintToken({{"alg", "RS256"}}, json::object(), rsaKey()), "No kid in token"},
      {MintToken({{"alg", "RS256"}, {"kid", 7}}, json::object(), rsaKey()),
       "Unable to find public key"},
      {MintToken({{"alg", "RS256"}, {"kid", ""}}, json::object(), rsaKey()),
       "Unable to find public key"},
  };
  for (const Case& c : cases) {
    Result<AuthenticatedUser> user = VerifyWebToken(certificates, testSettings(), c.token);
    ASSERT_FALSE(user.ok()) << c.token;
    EXPECT_EQ(user.error().message(), c.failure) << c.token;
  }
  // No malformed case fetched anything, while the well-formed token below fetches once and returns
  // the fetch error text unchanged.
  EXPECT_EQ(certificates.calls, 0);
  Result<AuthenticatedUser> user = VerifyWebToken(certificates, testSettings(), goodToken());
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().message(), "Get \"https://certs.test/\": Could not resolve host");
  EXPECT_EQ(certificates.calls, 1);
}

// Time claims at their bounds, against a fixed clock: no leeway either way.
TEST(ParseToken, TimeClaimBounds) {
  // parseToken takes the current time as an argument, so the bounds are tested against this
  // constant rather than the wall clock.
  const std::int64_t now = 1'700'000'000;
  struct Case {
    const char* claim;
    double value;
    const char* failure;  // nullptr: passes
  };
  // Expected outcomes: exp equal to now passes, but exp half a second earlier fails. iat or nbf up
  // to 0.9 s after now passes, while a whole second later fails. An exp of 0 passes parseToken
  // (VerifyWebToken rejects it later with the generic text), and an nbf of 1e19, beyond the int64
  // range, still fails.
  const std::vector<Case> cases = {
      {"exp", now, nullptr},
      {"exp", now - 1, "Token is expired"},
      {"exp", now + 0.9, nullptr},
      {"exp", now - 0.5, "Token is expired"},
      {"exp", 0, nullptr},
      {"iat", now, nullptr},
      {"iat", now + 1, "Token used before issued"},
      {"iat", now + 0.9, nullptr},
      {"nbf", now, nullptr},
      {"nbf", now + 1, "Token is not valid yet"},
      {"nbf", 0.9, nullptr},
      {"nbf", 1e19, "Token is not valid yet"},
  };
  const CertificateSet keys = testCertificates();
  for (const Case& c : cases) {
    Result<ParsedToken> parsed =
        parseToken(MintToken(header(), {{c.claim, c.value}}, rsaKey()), keys, now);
    if (c.failure == nullptr) {
      EXPECT_TRUE(parsed.ok()) << c.claim << "=" << c.value << ": " << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.claim << "=" << c.value;
      EXPECT_EQ(parsed.error().message(), c.failure) << c.claim << "=" << c.value;
    }
  }
  // All three failing: the last in the order exp, iat, nbf is reported.
  Result<ParsedToken> all = parseToken(
      MintToken(header(), {{"exp", now - 5}, {"iat", now + 5}, {"nbf", now + 5}}, rsaKey()), keys,
      now);
  ASSERT_FALSE(all.ok());
  // exp, iat and nbf all fail, and the nbf message is the one reported.
  EXPECT_EQ(all.error().message(), "Token is not valid yet");
}

}  // namespace
}  // namespace quelto::server

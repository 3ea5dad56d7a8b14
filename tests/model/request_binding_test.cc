/*
 * Checks that a request is bound to a secret. Example gives a fixed request, and
 * CanonicalRequestText joins its fields line by line under a version header, with the body
 * replaced by a 64-hex-digit line. SignBinding signs that text, and VerifyBinding must accept the
 * signature only for the same request and secret. Whatever part changed, each mismatch must report
 * the same message. NewNonce is checked for its length and for giving different texts on two
 * calls.
 */
#include "model/request_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quelto {
namespace {

const std::string kBindingSecret = "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=";
const std::string kBody = R"({"name":"web"})";

BoundRequest Example() {
  return BoundRequest{"2026-12-15T10:00:00.5Z",
                      "POST",
                      "127.0.0.1:8080",
                      "/configsets?x=1",
                      "0f8fad5b-d9cb-469f-a165-70867728950e",
                      "AAECAwQFBgcICQoLDA0ODw==",
                      kBody};
}

// The published text and signature, as Python's hmac and hashlib make them.
TEST(RequestBinding, CanonicalTextAndSignatureAreThePublishedOnes) {
  EXPECT_EQ(CanonicalRequestText(Example()),
            "QUELTO-BINDING-1\n"
            "2026-12-15T10:00:00.5Z\n"
            "POST\n"
            "127.0.0.1:8080\n"
            "/configsets?x=1\n"
            "0f8fad5b-d9cb-469f-a165-70867728950e\n"
            "AAECAwQFBgcICQoLDA0ODw==\n"
            "447f02909facb4efb07be873f56f58789cdefad3830594f957cf2731e97f8b98");
  Result<std::string> signature = SignBinding(Example(), kBindingSecret);
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ(
      *signature,
      "IS6qW+fBIHptRsSiJbMIvUhfUL/TdYx703S/oCuCw2+h+59s/GV0U+4+3pXInamvSQQcdjDqc3Du6BoBDTdJ2w==");
  EXPECT_TRUE(VerifyBinding(Example(), *signature, kBindingSecret).ok());
}

TEST(RequestBinding, AnyChangedPartFailsVerification) {
  const std::string signature = *SignBinding(Example(), kBindingSecret);
  struct Case {
    const char* what;
    std::function<void(BoundRequest&)> change;
  };
  const std::string other_body = R"({"name":"web2"})";
  // Each case changes one field of a fresh copy. The time case names the same instant with one
  // more zero, so what is bound is the text of the time, not the instant.
  const std::vector<Case> cases = {
      {"time", [](BoundRequest& r) { r.time = "2026-12-15T10:00:00.50Z"; }},
      {"method", [](BoundRequest& r) { r.method = "DELETE"; }},
      {"host", [](BoundRequest& r) { r.host = "127.0.0.1:8081"; }},
      {"path", [](BoundRequest& r) { r.target = "/credentials?x=1"; }},
      {"query", [](BoundRequest& r) { r.target = "/configsets?x=2"; }},
      {"no query", [](BoundRequest& r) { r.target = "/configsets"; }},
      {"api key", [](BoundRequest& r) { r.api_key = "1f8fad5b-d9cb-469f-a165-70867728950e"; }},
      {"nonce", [](BoundRequest& r) { r.nonce = "AQECAwQFBgcICQoLDA0ODw=="; }},
      {"body", [&](BoundRequest& r) { r.body = other_body; }},
      {"fields shifted across a line",
       [](BoundRequest& r) {
         // Moves the target into the host line behind a newline and empties the target, so the
         // fields sit across a line boundary; this must not verify.
         r.host = "127.0.0.1:8080\n/configsets?x=1";
         r.target = "";
       }},
      {"nonce of 15 bytes", [](BoundRequest& r) { r.nonce = "AAECAwQFBgcICQoLDA0O"; }},
      {"nonce not base64", [](BoundRequest& r) { r.nonce = "not a nonce at all!!!!!!"; }},
  };
  for (const Case& c : cases) {
    BoundRequest changed = Example();
    c.change(changed);
    // The message is compared, not just ok(), so every failure must use this one text.
    EXPECT_EQ(VerifyBinding(changed, signature, kBindingSecret).message(), "Invalid authentication")
        << c.what;
  }
  EXPECT_EQ(
      VerifyBinding(Example(), signature, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=").message(),
      "Invalid authentication");
  EXPECT_EQ(VerifyBinding(Example(), "", kBindingSecret).message(), "Invalid authentication");
}

TEST(RequestBinding, NoncesAreFreshSixteenByteTexts) {
  Result<std::string> a = NewNonce();
  Result<std::string> b = NewNonce();
  ASSERT_TRUE(a.ok() && b.ok());
  // 16 bytes in padded base64 need ceil(16/3) = 6 groups of 4 characters, 24 in all.
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
  BoundRequest r = Example();
  r.nonce = *a;
  // A fresh nonce must still sign and verify, unlike the 15-byte and non-base64 nonces above.
  EXPECT_TRUE(VerifyBinding(r, *SignBinding(r, kBindingSecret), kBindingSecret).ok());
}

}  // namespace
}  // namespace quelto

/*
 * Pins request signing. Sign gives a 64-byte HMAC-SHA-512 over a message built from the time's
 * text, the method and the body. SignRequest returns that as base64, with the key and time as the
 * other headers. VerifyRequest checks such headers against a base64 secret or against a MacKey
 * kept from one. The table of cases fixes the accepted time window, which time texts are signed
 * and the message each wrong input gets. The last test checks MacWithSecret, MacKey::Mac and
 * Sha256Hex against OpenSSL over many key and message sizes.
 */
#include "model/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "model/base64.h"
#include "model/digest.h"

namespace quelto {
namespace {

// Secret of the 32 bytes "0123456789abcdef0123456789abcdef"; MACs below were
// computed independently with HMAC-SHA-512 over the quoted messages.
constexpr std::string_view kSecret = "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=";
// "2018-06-12T10:20:30Z.GET."
constexpr std::string_view kGetSignature =
    "skRkN3R488qZgMdS4EmVC9hURCWjxTS4zCGyDvQzNVlPyOkY1ewEYmzzE3x+/Rd6QnddqpIQOUV13UJfl9n0/w==";
// "2018-06-12T12:20:30+02:00.POST.{\"name\":\"web\"}"
constexpr std::string_view kPostSignature =
    "eOdQDho8jTBiaFl3y49ead5oHEZmpUlajUEYKSROcPhdJ4zqTRL0vfkOF7MyJzQBLCui+I9bg8TaGXm3+qV6kQ==";

// Offsets without a range, each over the same instant 2018-06-12T10:20:30Z:
// "2018-06-12T11:20:30+01:00.GET."
constexpr std::string_view kPlusOneHourSignature =
    "74+2ib54zFaO9r6F3ujZwDExo7cUN3872Ay1sCPZncGokHpmAJRKlRLBRr6SxYFThOh5SD4f5rQmR9s+g13KhA==";
// "2018-06-12T11:20:30+00:60.GET.": not the canonical text of its time
constexpr std::string_view kSixtyMinutesSignature =
    "RCBy8At6LIKaUIlgb+zPXhjPO6Q1IWnr8VTIDsz4SGLjtuhzPTQleIYDAZWr87dRuY32s3P3tjANrnADhSgDUw==";
// "2018-06-13T10:20:30+24:00.GET."
constexpr std::string_view kPlus24Signature =
    "skFigLYt4ybtXJKGnr+Xk64OBsQnJN2nZA0OAXPw0VWN7EYkLNREHZoSmKiXLvNU8Fj9Oc9wmWUvqyHkCFD7nQ==";
// "2018-06-16T14:19:30+99:59.GET."
constexpr std::string_view kPlus9959Signature =
    "635V7M58L+VCRGuvuKGRYx5qyKA1W1xTXmpz/PAIYFPJLs4Dx6g9q4Vh5DilvYihCWb6rs8BXthFQAlUIBW1nw==";

// Parses without a check, so use it only for texts known to be valid.
Timestamp At(std::string_view text) { return *ParseRfc3339(text); }

// Adds seconds and nanoseconds with one carry, which is enough while nanos stays below 2e9.
// Example: Plus(t, -301, 999999999) lands 300 s and 1 ns before t.
Timestamp Plus(Timestamp t, std::int64_t seconds, std::int32_t nanos = 0) {
  t.unix_seconds += seconds;
  t.nanos += nanos;
  if (t.nanos >= 1'000'000'000) {
    t.nanos -= 1'000'000'000;
    ++t.unix_seconds;
  }
  return t;
}

TEST(SignatureTest, SignsTimeMethodAndBody) {
  Result<std::string> mac = Sign(At("2018-06-12T10:20:30Z"), "GET", "", kSecret);
  ASSERT_TRUE(mac.ok());
  // 64 raw bytes is the SHA-512 output size; the headers carry its base64.
  EXPECT_EQ(mac->size(), 64u);
  EXPECT_EQ(EncodeBase64(*mac), kGetSignature);

  mac = Sign(At("2018-06-12T12:20:30+02:00"), "POST", R"({"name":"web"})", kSecret);
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(EncodeBase64(*mac), kPostSignature);
}

TEST(SignatureTest, SignRequestSetsTheThreeHeaders) {
  // The .75 is dropped from the time header, so the signature equals the one over the whole-second
  // text.
  Result<SignatureHeaders> h =
      SignRequest("GET", "", "key-1", kSecret, At("2018-06-12T10:20:30.75Z"));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->key, "key-1");
  EXPECT_EQ(h->time, "2018-06-12T10:20:30Z");
  EXPECT_EQ(h->signature, kGetSignature);
  // 64 bytes make 22 base64 groups, the last holding one byte, so 88 characters ending in ==.
  EXPECT_EQ(h->signature.size(), 88u);
  EXPECT_TRUE(h->signature.ends_with("=="));
}

TEST(SignatureTest, SigningWithASecretThatIsNotBase64Fails) {
  Result<SignatureHeaders> h = SignRequest("GET", "", "k", "not base64!", NowUtc());
  ASSERT_FALSE(h.ok());
  // The decoder's message passes through unchanged; byte 3 is the blank in "not base64!".
  EXPECT_EQ(h.error().message(), "illegal base64 data at input byte 3");
}

TEST(SignatureTest, VerifiesInOrder) {
  const Timestamp signed_at = At("2018-06-12T10:20:30Z");
  const std::string_view t = "2018-06-12T10:20:30Z";
  struct Case {
    const char* what;
    std::string_view method, time, signature, body, secret;
    Timestamp now;
    std::string_view want;  // empty: verified
  };
  // Drops only the ==, so the decoder fails at 84, the start of the short last group.
  const std::string unpadded(kGetSignature.substr(0, 86));
  // Per these cases, the signed time may trail now by up to 10 s or lead it by up to 300 s, ends
  // included; one nanosecond beyond either end gives "Invalid time". Offsets that ParseRfc3339
  // rejects, such as +24:00 and minutes of 60, are accepted here, as is +99:59. The signature must
  // be over the canonical text of the instant at that offset, so +00:60 verifies only with the one
  // signed over +01:00. Example: 2018-06-16T14:19:30 less 99 h 59 min is 2018-06-12T10:20:30Z, the
  // signed_at instant.
  const Case cases[] = {
      {"match", "GET", t, kGetSignature, "", kSecret, signed_at, ""},
      {"exactly 10 s old", "GET", t, kGetSignature, "", kSecret, Plus(signed_at, 10), ""},
      {"10 s and 1 ns old", "GET", t, kGetSignature, "", kSecret, Plus(signed_at, 10, 1),
       "Invalid time"},
      {"300 s ahead", "GET", t, kGetSignature, "", kSecret, Plus(signed_at, -300), ""},
      {"300 s and 1 ns ahead", "GET", t, kGetSignature, "", kSecret,
       Plus(signed_at, -301, 999999999), "Invalid time"},
      {"one hour ahead", "GET", t, kGetSignature, "", kSecret, Plus(signed_at, -3600),
       "Invalid time"},
      {"missing time", "GET", "", kGetSignature, "", kSecret, signed_at, "Invalid time"},
      {"time not RFC 3339", "GET", "2018-06-12 10:20:30Z", kGetSignature, "", kSecret, signed_at,
       "Invalid time"},
      {"fraction is dropped from the message", "GET", "2018-06-12T10:20:30.5Z", kGetSignature, "",
       kSecret, Plus(signed_at, 1), ""},
      {"other text of the same instant", "GET", "2018-06-12T12:20:30+02:00", kGetSignature, "",
       kSecret, signed_at, "Invalid authentication"},
      {"offset that was signed", "POST", "2018-06-12T12:20:30+02:00", kPostSignature,
       R"({"name":"web"})", kSecret, signed_at, ""},
      {"offset +24:00", "GET", "2018-06-13T10:20:30+24:00", kPlus24Signature, "", kSecret,
       signed_at, ""},
      {"offset +99:59", "GET", "2018-06-16T14:19:30+99:59", kPlus9959Signature, "", kSecret,
       signed_at, ""},
      {"+00:60 signed over +01:00, its canonical text", "GET", "2018-06-12T11:20:30+00:60",
       kPlusOneHourSignature, "", kSecret, signed_at, ""},
      {"+00:60 signed over itself", "GET", "2018-06-12T11:20:30+00:60", kSixtyMinutesSignature, "",
       kSecret, signed_at, "Invalid authentication"},
      {"+00:60 too old", "GET", "2018-06-12T11:20:30+00:60", kPlusOneHourSignature, "", kSecret,
       Plus(signed_at, 11), "Invalid time"},
      {"other method", "HEAD", t, kGetSignature, "", kSecret, signed_at, "Invalid authentication"},
      {"other body", "GET", t, kGetSignature, "x", kSecret, signed_at, "Invalid authentication"},
      {"missing signature", "GET", t, "", "", kSecret, signed_at, "Invalid authentication"},
      {"signature without padding", "GET", t, unpadded, "", kSecret, signed_at,
       "illegal base64 data at input byte 84"},
      {"short signature", "GET", t, "aGk=", "", kSecret, signed_at, "Invalid authentication"},
      {"secret not base64 fails before the signature is read", "GET", t, "%%", "", "abc", signed_at,
       "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    // The message is compared, so an empty want means ok and any other want is the exact error
    // text.
    Status s = VerifyRequest(c.method, c.time, c.signature, c.body, c.secret, c.now);
    EXPECT_EQ(s.message(), c.want) << c.what;
    // A kept key judges alike (one that does not decode is never made).
    if (Result<MacKey> key = MacKey::FromSecret(c.secret); key.ok()) {
      Status kept = VerifyRequest(c.method, c.time, c.signature, c.body, *key, c.now);
      EXPECT_EQ(kept.message(), c.want) << c.what << ", with a kept key";
    }
  }
}

// Signs and verifies at the same instant, so the time window never decides the outcome.
TEST(SignatureTest, BodyCutShortNeverVerifies) {
  const Timestamp now = NowUtc();
  // 1025 bytes are cut to 1024: losing one trailing byte must change the result.
  const std::string body(1025, 'x');
  Result<SignatureHeaders> h = SignRequest("POST", body, "k", kSecret, now);
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(VerifyRequest("POST", h->time, h->signature, body, kSecret, now).ok());
  EXPECT_EQ(VerifyRequest("POST", h->time, h->signature, std::string_view(body).substr(0, 1024),
                          kSecret, now)
                .message(),
            "Invalid authentication");
}

// The MAC and the digest are computed with SHA's own functions; OpenSSL's
// HMAC and EVP digest judge them over keys on both sides of the 128-byte
// block (longer keys are hashed first) and over messages of many lengths.
TEST(SignatureTest, MacAndDigestAgreeWithOpenSslsEvpInterface) {
  for (std::size_t key_size : {0u, 1u, 32u, 127u, 128u, 129u, 200u}) {
    std::string key(key_size, '\0');
    // Bytes are i*7+3 wrapping at 256, so every key is reproducible and no two neighbouring bytes
    // are equal.
    for (std::size_t i = 0; i < key_size; ++i) key[i] = static_cast<char>(i * 7 + 3);
    // One kept key for every message: a MAC must leave the key's state alone.
    Result<MacKey> kept = MacKey::FromSecret(EncodeBase64(key));
    ASSERT_TRUE(kept.ok());
    // 111 and 112 straddle SHA-512 padding. A 128-byte block holds the data, one marker byte and a
    // 16-byte length, so 111 bytes end in one block and 112 spill into the next.
    for (std::size_t message_size : {0u, 1u, 111u, 112u, 128u, 1000u}) {
      std::string message(message_size, '\0');
      for (std::size_t i = 0; i < message_size; ++i) message[i] = static_cast<char>(i * 13 + 1);
      unsigned char expected[EVP_MAX_MD_SIZE];
      unsigned int expected_size = 0;
      // For an empty key, HMAC gets a pointer to this byte with length 0 instead of the empty
      // string's data.
      static const unsigned char kNoKey = 0;
      ASSERT_NE(
          HMAC(EVP_sha512(),
               key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data()),
               static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
               message.size(), expected, &expected_size),
          nullptr);
      Result<std::string> mac = MacWithSecret(EncodeBase64(key), message);
      ASSERT_TRUE(mac.ok());
      EXPECT_EQ(*mac, std::string(reinterpret_cast<char*>(expected), expected_size))
          << "key " << key_size << " bytes, message " << message_size << " bytes";
      // Compared against the secret-based MAC, so the kept-key path and the one-shot path must
      // agree.
      Result<std::string> again = kept->Mac(message);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *mac) << "kept key of " << key_size << " bytes";

      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digest_size = 0;
      ASSERT_EQ(
          EVP_Digest(message.data(), message.size(), digest, &digest_size, EVP_sha256(), nullptr),
          1);
      // Lower-case hex, high nibble first: the form Sha256Hex is expected to return.
      std::string hex;
      for (unsigned int i = 0; i < digest_size; ++i) {
        static const char kHex[] = "0123456789abcdef";
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
      }
      EXPECT_EQ(Sha256Hex(message), hex) << message_size << " bytes";
    }
  }
}

}  // namespace
}  // namespace quelto

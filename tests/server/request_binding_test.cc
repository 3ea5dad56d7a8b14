// The binding signature through the pipeline: verified whenever present,
// required by the setting, and each nonce accepted once, also across
// instances on one store for changes.
#include "model/request_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "error_body.h"
#include "in_process_service.h"
#include "model/signature.h"

namespace quelto::server {
namespace {

using testing::ErrorBody;
using testing::InProcessService;
using testing::MakeRequest;

// Both signatures of `credential` over the request as it stands, with
// `nonce` (a fresh one when empty).
void SignBound(Request& request, const Credentials& credential, std::string nonce = "") {
  // Makes the ordinary signature first; the binding below then reuses whatever time header that
  // signature left on the request, so both signatures describe the same moment.
  testing::SignAs(request, credential);
  if (nonce.empty()) nonce = *NewNonce();
  // The binding signs the host, so a request with none gets a fixed one here; the same value is
  // then read back, signed and sent.
  if (request.message.find(http::field::host) == request.message.end()) {
    request.message.set(http::field::host, "quelto.test:8080");
  }
  std::string time(request.Header(kTimeHeader));
  std::string host(request.message[http::field::host]);
  std::string target(request.message.target());
  // Time, method, host, full target with its query, API key, nonce and body are what the binding
  // covers; each altered case below changes one of these and so breaks the signature.
  BoundRequest bound{time,  request.method(),      host, target, credential.ApiKey,
                     nonce, request.message.body()};
  request.message.set(kNonceHeader, nonce);
  request.message.set(kBindingSignatureHeader, *SignBinding(bound, credential.Secret));
}

// Each test gets a fresh in-process service with one issued credential for alice, so counts of
// sets and credentials start from nothing.
class RequestBindingTest : public ::testing::Test {
 protected:
  RequestBindingTest() : alice_(service_.Issue("alice")) {}

  // Sends a request carrying both signatures; an empty nonce gets a fresh one, so repeated calls
  // never collide on a nonce.
  Response Bound(std::string method, std::string target, std::string body = "",
                 std::string nonce = "") {
    Request request = MakeRequest(std::move(method), std::move(target), std::move(body));
    SignBound(request, alice_, std::move(nonce));
    return service_.Send(std::move(request));
  }

  InProcessService service_;
  Credentials alice_;
};

// The setting is flipped on the live service: before it, signature-only requests pass; after it,
// they are refused for reads and writes alike, while bound requests still pass.
TEST_F(RequestBindingTest, SignatureOnlyRequestsFollowTheSetting) {
  EXPECT_EQ(service_.SendAs(alice_, "GET", "/configsets").result_int(), 200u);
  EXPECT_EQ(Bound("GET", "/configsets").result_int(), 200u);
  service_.service().require_request_binding = true;
  EXPECT_EQ(service_.SendAs(alice_, "GET", "/configsets").body(),
            ErrorBody("Invalid authentication", 401));
  EXPECT_EQ(service_.SendAs(alice_, "POST", "/configsets", R"({"name":"web"})").body(),
            ErrorBody("Invalid authentication", 401));
  EXPECT_EQ(Bound("POST", "/configsets", R"({"name":"web"})").result_int(), 200u);
  EXPECT_EQ(Bound("GET", "/configsets/web").result_int(), 200u);
}

// A captured request, altered in any part the binding names, or sent again.
TEST_F(RequestBindingTest, AlteredOrReplayedRequestsAreRefused) {
  // Both sets exist first, so an altered request redirected at prod or at /credentials would have
  // something to change if it were accepted.
  ASSERT_EQ(Bound("POST", "/configsets", R"({"name":"prod"})").result_int(), 200u);
  ASSERT_EQ(Bound("POST", "/configsets", R"({"name":"tmp"})").result_int(), 200u);
  struct Case {
    std::string what;
    std::string method, target, body;
    std::function<void(Request&)> alter;  // after signing
  };
  const std::vector<Case> cases = {
      {"delete replayed to another set", "DELETE", "/configsets/tmp", "",
       [](Request& r) { r.message.target("/configsets/prod"); }},
      {"locking body replayed to /credentials", "POST", "/configsets/tmp/locking",
       R"({"state":"locked"})", [](Request& r) { r.message.target("/credentials"); }},
      {"changed query", "GET", "/configsets/prod?a=1", "",
       [](Request& r) { r.message.target("/configsets/prod?a=2"); }},
      {"query added", "GET", "/configsets/prod", "",
       [](Request& r) { r.message.target("/configsets/prod?a=1"); }},
      {"another host", "GET", "/configsets", "",
       [](Request& r) { r.message.set(http::field::host, "elsewhere.test"); }},
      {"changed body, both signatures", "POST", "/configsets", R"({"name":"prod"})",
       [](Request& r) { r.message.body() = R"({"name":"tmp"})"; }},
      {"nonce removed", "GET", "/configsets", "",
       [](Request& r) { r.message.erase(kNonceHeader); }},
      {"binding signature removed", "GET", "/configsets", "",
       [](Request& r) { r.message.erase(kBindingSignatureHeader); }},
  };
  // Every case is signed with its own fresh nonce, so a refusal comes from the alteration and
  // never from a reused nonce.
  for (const Case& c : cases) {
    Request request = MakeRequest(c.method, c.target, c.body);
    SignBound(request, alice_);
    c.alter(request);
    EXPECT_EQ(service_.Send(std::move(request)).body(), ErrorBody("Invalid authentication", 401))
        << c.what;
  }
  // Nothing changed: both sets are there and writable, one credential.
  nlohmann::json sets = nlohmann::json::parse(Bound("GET", "/configsets").body());
  ASSERT_EQ(sets.size(), 2u);
  for (const auto& set : sets) EXPECT_EQ(set["state"], "writable");
  EXPECT_EQ(nlohmann::json::parse(Bound("GET", "/credentials").body()).size(), 1u);
}

// For each method the same signed request is copied before sending; the first copy passes and the
// identical second one is refused.
TEST_F(RequestBindingTest, ANonceIsAcceptedOnce) {
  for (const char* method : {"GET", "POST"}) {
    const std::string nonce = *NewNonce();
    const std::string body = std::string(method) == "POST" ? "{}" : "";
    Request first = MakeRequest(method, "/credentials", body);
    SignBound(first, alice_, nonce);
    Request replay = first;
    EXPECT_EQ(service_.Send(std::move(first)).result_int(), 200u) << method;
    EXPECT_EQ(service_.Send(std::move(replay)).body(), ErrorBody("Invalid authentication", 401))
        << method;
  }
  // Alice's own credential plus the one the first POST issued; the replayed POST issued none.
  EXPECT_EQ(nlohmann::json::parse(Bound("GET", "/credentials").body()).size(), 2u);
}

// A second instance on the same store has a memory of its own: only the
// store's record refuses a change's nonce there, and it is written with the
// change, never for a read.
TEST_F(RequestBindingTest, AChangesNonceIsRefusedByEveryInstanceOnTheStore) {
  // The second Service shares the first one's store but gets an empty NonceCache of its own, so
  // only the store's record can refuse a nonce it first saw on the other instance.
  Service second = service_.service();
  NonceCache second_memory;
  second.nonces = &second_memory;
  auto second_router = NewServiceRouter(second);
  ASSERT_TRUE(second_router.ok());

  Request write = MakeRequest("POST", "/configsets", R"({"name":"web"})");
  SignBound(write, alice_);
  Request replayed_write = write;
  ASSERT_EQ(service_.Send(std::move(write)).result_int(), 200u);
  EXPECT_EQ(testing::Answer(*second_router, std::move(replayed_write)).body(),
            ErrorBody("Invalid authentication", 401));

  // The same check in the other direction: the change goes through the second instance first and
  // is replayed on the first.
  Request issue = MakeRequest("POST", "/credentials", "{}");
  SignBound(issue, alice_);
  Request replayed_issue = issue;
  ASSERT_EQ(testing::Answer(*second_router, std::move(issue)).result_int(), 200u);
  EXPECT_EQ(service_.Send(std::move(replayed_issue)).body(),
            ErrorBody("Invalid authentication", 401));
  // Alice's original credential plus the one issued through the second instance; the replay added
  // nothing.
  EXPECT_EQ(nlohmann::json::parse(Bound("GET", "/credentials").body()).size(), 2u);

  // Reads are remembered per instance only.
  Request read = MakeRequest("GET", "/configsets/web");
  SignBound(read, alice_);
  Request read_again = read;
  EXPECT_EQ(service_.Send(std::move(read)).result_int(), 200u);
  EXPECT_EQ(testing::Answer(*second_router, std::move(read_again)).result_int(), 200u);
}

}  // namespace
}  // namespace quelto::server

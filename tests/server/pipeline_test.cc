// The request pipeline with a scripted resource handler: CORS, preflight,
// body limit, dispatch and the error answer.
#include <gtest/gtest.h>

#include <functional>

#include "in_process_service.h"
#include "server/api/error_body.h"

namespace quelto::server {
namespace {

using testing::InProcessService;
using testing::MakeRequest;

// The one origin the fixture's service allows; the CORS test checks that near misses such as a
// trailing slash or another host get no allow-origin header.
constexpr char kOrigin[] = "https://app.example";

// Answers every method with the scripted outcome and records what it saw.
class ScriptedHandler : public ResourceHandler {
 public:
  // Tests replace this per case; Run calls it after recording the call, so a script must be set
  // before any request reaches the handler, which the fixture's default does.
  std::function<Outcome(AppContext&, Response&)> script;
  // The request body as of the latest call; the body tests compare it with what was sent to show
  // it arrived whole.
  std::string seen_body;
  std::string seen_account;
  // Counts calls through Get and Post; tests expect 0 to show that preflight, 501 and 413 are
  // answered before dispatch.
  int calls = 0;

  // Only Get and Post are overridden, although the route also lists PUT; the 501 test relies on
  // PUT reaching no handler method.
  Outcome Get(AppContext& ctx, Response& w, const Request&) override { return Run(ctx, w); }
  Outcome Post(AppContext& ctx, Response& w, const Request&) override { return Run(ctx, w); }

 private:
  Outcome Run(AppContext& ctx, Response& w) {
    ++calls;
    seen_body = ctx.RequestBody;
    seen_account = ctx.AccountId();
    return script(ctx, w);
  }
};

class PipelineTest : public ::testing::Test {
 protected:
  // The service allows only kOrigin, and 2048 is the body limit the limit test probes: 2048 bytes
  // pass and 2049 get 413.
  PipelineTest() : service_({kOrigin}, 2048) {
    handler_ = std::make_shared<ScriptedHandler>();
    handler_->script = [](AppContext&, Response& w) {
      w.body() = "{}";
      return Outcome{};
    };
    // One route, /thing, for four methods, all served by the same handler_ whose script tests
    // swap.
    Routes routes = {{{"GET", "POST", "PUT", "OPTIONS"}, "/thing", handler_}};
    auto router = Router::Build(routes, service_.service());
    EXPECT_TRUE(router.ok());
    // Filled only after service_ exists, because Build takes service_.service().
    router_.emplace(std::move(*router));
    // Credentials for account "acct-1"; Signed signs with them, and the success test expects the
    // handler to see that account.
    caller_ = service_.Issue("acct-1");
  }

  // Builds a request to /thing, signs it as caller_ and runs it through router_; with the defaults
  // it has an empty body and no Origin header.
  Response Signed(std::string method, std::string body = "",
                  std::map<std::string, std::string> headers = {}) {
    Request request = MakeRequest(std::move(method), "/thing", std::move(body), std::move(headers));
    testing::SignAs(request, caller_);
    return testing::Answer(*router_, std::move(request));
  }

  InProcessService service_;
  std::shared_ptr<ScriptedHandler> handler_;
  std::optional<Router> router_;
  Credentials caller_;
};

TEST_F(PipelineTest, FailuresBecomeTheJsonErrorBody) {
  struct Case {
    int status;
    std::string text;
    std::string body;  // expected, without the line feed
  };
  const Case cases[] = {
      {400, "bad <input> & more",
       R"({"errors":[{"status":"bad \u003cinput\u003e \u0026 more","code":400}]})"},
      {400, "quote \" back\\slash \x01",
       R"({"errors":[{"status":"quote \" back\\slash \u0001","code":400}]})"},
      {400, "bad \xff byte", R"({"errors":[{"status":"bad \ufffd byte","code":400}]})"},
      {401, "who?", R"({"errors":[{"status":"who?","code":401}]})"},
      {403, "Access denied", R"({"errors":[{"status":"Forbidden","code":403}]})"},
      {404, "Not found", R"({"errors":[{"status":"Not Found","code":404}]})"},
      {500, "disk on fire", R"({"errors":[{"status":"Internal Server Error","code":500}]})"},
      {501, "Not implemented", R"({"errors":[{"status":"Not Implemented","code":501}]})"},
  };
  for (const Case& c : cases) {
    // The script reads c by reference, which holds because Signed runs it within this same
    // iteration.
    handler_->script = [&](AppContext&, Response&) {
      return Outcome::Fail(c.status, Error(c.text));
    };
    Response response = Signed("GET", "", {{"Origin", kOrigin}});
    EXPECT_EQ(response.result_int(), static_cast<unsigned>(c.status)) << c.text;
    EXPECT_EQ(response.body(), c.body + "\n");
    // Error answers carry a charset and nosniff, unlike successful ones, which the other tests
    // expect as plain "application/json".
    EXPECT_EQ(response[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
    // Errors still carry CORS headers for an allowed origin, so a browser caller can read them.
    EXPECT_EQ(response[http::field::access_control_allow_origin], kOrigin);
  }
}

TEST_F(PipelineTest, SuccessAnswers200WhateverStatusTheHandlerReturns) {
  handler_->script = [](AppContext&, Response& w) {
    w.body() = "[1]";
    // The handler returns 201, but the pipeline answers 200; only a failure picks the status.
    return Outcome{201, std::nullopt};
  };
  Response response = Signed("POST");
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), "[1]");
  EXPECT_EQ(response[http::field::content_type], "application/json");
  EXPECT_EQ(handler_->seen_account, "acct-1");
}

TEST_F(PipelineTest, CorsHeadersNameOnlyAllowedOrigins) {
  for (const char* origin : {kOrigin, "https://evil.example", "https://app.example/", ""}) {
    std::map<std::string, std::string> headers;
    // The empty entry sends no Origin header at all, which must also yield no allow-origin header.
    if (*origin != '\0') headers["Origin"] = origin;
    Response response = Signed("GET", "", headers);
    EXPECT_EQ(response.result_int(), 200u);
    if (std::string(origin) == kOrigin) {
      EXPECT_EQ(response[http::field::access_control_allow_origin], kOrigin);
    } else {
      EXPECT_EQ(response.count(http::field::access_control_allow_origin), 0u) << origin;
    }
    // These headers are the same for every origin, allowed or not, and list DELETE although the
    // route does not.
    EXPECT_EQ(response[http::field::access_control_allow_methods],
              "GET, POST, DELETE, PUT, OPTIONS");
    EXPECT_EQ(response[http::field::access_control_allow_headers], "Content-Type, Authorization");
    EXPECT_EQ(response[http::field::access_control_allow_credentials], "true");
  }
}

TEST_F(PipelineTest, PreflightAnswersEmptyWithoutAuthentication) {
  // Unsigned: the preflight is answered before authentication, and never reaches the handler.
  Response response =
      testing::Answer(*router_, MakeRequest("OPTIONS", "/thing", "", {{"Origin", kOrigin}}));
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(response[http::field::content_type], "application/json");
  EXPECT_EQ(response[http::field::access_control_allow_origin], kOrigin);
  EXPECT_EQ(handler_->calls, 0);
}

TEST_F(PipelineTest, UnknownMethodsOnARouteAre501AfterAuthentication) {
  // Unsigned PUT is refused with 401 first, showing that the 501 comes only after authentication.
  Response unsigned_put = testing::Answer(*router_, MakeRequest("PUT", "/thing"));
  EXPECT_EQ(unsigned_put.result_int(), 401u);
  Response response = Signed("PUT");
  EXPECT_EQ(response.result_int(), 501u);
  EXPECT_EQ(response.body(), R"({"errors":[{"status":"Not Implemented","code":501}]})"
                             "\n");
  EXPECT_EQ(handler_->calls, 0);
}

TEST_F(PipelineTest, BodiesUpToTheLimitArriveWholeLongerOnesAre413) {
  std::string at_limit(2048, 'x');
  EXPECT_EQ(Signed("POST", at_limit).result_int(), 200u);
  EXPECT_EQ(handler_->seen_body, at_limit);

  // Reset so that the check below counts only the oversized request.
  handler_->calls = 0;
  // Unsigned too: the limit is checked before authentication.
  Response response = testing::Answer(
      *router_, MakeRequest("POST", "/thing", std::string(2049, 'x'), {{"Origin", kOrigin}}));
  EXPECT_EQ(response.result_int(), 413u);
  EXPECT_EQ(response.body(), R"({"errors":[{"status":"Request body too large","code":413}]})"
                             "\n");
  EXPECT_EQ(response[http::field::access_control_allow_origin], kOrigin);
  EXPECT_EQ(handler_->calls, 0);

  Request flagged = MakeRequest("POST", "/thing");
  flagged.body_too_large = true;  // the host stopped reading it
  // The flag alone, on an empty body, is enough for 413.
  EXPECT_EQ(testing::Answer(*router_, std::move(flagged)).result_int(), 413u);
}

TEST_F(PipelineTest, ABodyBeyondTheOldCutSignsAndArrivesWhole) {
  // Under the 2048 limit; checks the size arrives unchanged after signing.
  std::string body(1500, 'b');
  EXPECT_EQ(Signed("POST", body).result_int(), 200u);
  EXPECT_EQ(handler_->seen_body.size(), 1500u);
}

}  // namespace
}  // namespace quelto::server

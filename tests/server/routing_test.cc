// Path patterns, path cleaning and the route table, without sockets.
#include <gtest/gtest.h>

#include "in_process_service.h"
#include "server/api/clean_path.h"
#include "server/api/path_pattern.h"

namespace quelto::server {
namespace {

using testing::InProcessService;
using testing::MakeRequest;

// The version digit must be 4 and the variant digit 8, 9, a or b in either case; every other hex
// digit is accepted only in lower case.
constexpr char kUuid[] =
    "/credentials/{uuid:[a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-"
    "[89aAbB][a-f0-9]{3}-[a-f0-9]{12}}";
// The cases below show letters, digits, hyphen and underscore accepted in a name, and a dot
// refused.
constexpr char kName[] = "/configsets/{name:[a-zA-Z0-9-_]+}";

// A match must cover the whole path: a trailing slash, an extra segment, a longer literal or a
// changed letter case all fail.
TEST(PathPattern, MatchesWholePathAndCapturesVariables) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
    // An empty value means the case checks no variable.
    const char* var;  // the single variable's value when it matches
  };
  const Case cases[] = {
      {kName, "/configsets/web", true, "web"},
      {kName, "/configsets/a-b_C9", true, "a-b_C9"},
      {kName, "/configsets/", false, ""},
      {kName, "/configsets/a.b", false, ""},
      {kName, "/configsets/web/", false, ""},
      {kName, "/configsets/web/locking", false, ""},
      {kName, "/configsetsx/web", false, ""},
      {"/configsets/{name:[a-zA-Z0-9-_]+}/locking", "/configsets/web/locking", true, "web"},
      {"/configsets/{name:[a-zA-Z0-9-_]+}/locking", "/configsets/web/lockingx", false, ""},
      {kUuid, "/credentials/0f8fad5b-d9cb-469f-a165-70867728950e", true,
       "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {kUuid, "/credentials/0f8fad5b-d9cb-469f-A165-70867728950e", true,
       "0f8fad5b-d9cb-469f-A165-70867728950e"},
      {kUuid, "/credentials/0F8FAD5B-D9CB-469F-A165-70867728950E", false, ""},
      {kUuid, "/credentials/0f8fad5b-d9cb-369f-a165-70867728950e", false, ""},  // version 3
      {kUuid, "/credentials/0f8fad5b-d9cb-469f-c165-70867728950e", false, ""},  // variant c
      {kUuid, "/credentials/0f8fad5b-d9cb-469f-a165-70867728950e0", false, ""},
      {kUuid, "/credentials/0f8fad5b-d9cb-469f-a165-70867728950", false, ""},
      {"/credentials", "/credentials", true, ""},
      {"/credentials", "/Credentials", false, ""},
  };
  for (const Case& c : cases) {
    auto pattern = PathPattern::Compile(c.pattern);
    ASSERT_TRUE(pattern.ok()) << c.pattern;
    std::map<std::string, std::string> vars;
    EXPECT_EQ(pattern->Match(c.path, &vars), c.matches) << c.pattern << " on " << c.path;
    if (c.matches && *c.var != '\0') {
      ASSERT_EQ(vars.size(), 1u);
      EXPECT_EQ(vars.begin()->second, c.var);
    }
  }
}

// A name of 200,000 characters, matched with a null variable map; the trailing dot fails only
// after the whole run has been scanned.
TEST(PathPattern, LongPathsMatchWithoutRecursion) {
  auto pattern = PathPattern::Compile(kName);
  ASSERT_TRUE(pattern.ok());
  std::string long_name(200000, 'a');
  EXPECT_TRUE(pattern->Match("/configsets/" + long_name, nullptr));
  EXPECT_FALSE(pattern->Match("/configsets/" + long_name + ".", nullptr));
}

// Refused: alternation, an unclosed class, a dot, a negated class, reversed repeat bounds, an
// empty variable name and a variable that does not start its segment.
TEST(PathPattern, RejectsSyntaxOutsideTheSubset) {
  for (const char* bad : {"/x/{a:(b|c)}", "/x/{a:[a-z}", "/x/{a:.+}", "/x/{a:[^x]+}",
                          "/x/{a:b{2,1}}", "/x/{:abc}", "/x/y{a:b}"}) {
    EXPECT_FALSE(PathPattern::Compile(bad).ok()) << bad;
  }
}

// An empty path becomes the root, a relative path gets a leading slash, ".." never climbs above
// the root, and a trailing slash survives even after "..".
TEST(CleanPath, FollowsLexicalCleaningAndKeepsTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"//configsets", "/configsets"},
      {"/configsets/", "/configsets/"},
      {"/configsets//web", "/configsets/web"},
      {"/configsets/./web", "/configsets/web"},
      {"/configsets/x/../web", "/configsets/web"},
      {"/../configsets", "/configsets"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/.", "/"},
      {"configsets", "/configsets"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

// The allowed origin is configured and sent with every request, yet the 404 must carry no CORS
// headers.
TEST(Router, AnswersUnroutedRequestsWithThePlainNotFound) {
  InProcessService service({"https://app.example"});
  struct Case {
    const char* method;
    const char* target;
  };
  // The cases cover an unrouted method on a known path, a lowercase method, a name with a dot or
  // an escaped slash, and an all-uppercase credential id.
  const Case cases[] = {
      {"PUT", "/configsets"},
      {"GET", "/configsets/web/locking"},
      {"GET", "/configsets/"},
      {"GET", "/configsets/a.b"},
      {"DELETE", "/credentials/0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"get", "/configsets"},
      {"DELETE", "/configsets"},
      {"GET", "/"},
      {"GET", "/configsets/a%2Fb"},
  };
  for (const Case& c : cases) {
    Response response =
        service.Send(MakeRequest(c.method, c.target, "", {{"Origin", "https://app.example"}}));
    EXPECT_EQ(response.result_int(), 404u) << c.method << " " << c.target;
    EXPECT_EQ(response.body(), "404 page not found\n");
    EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(response.count(http::field::access_control_allow_origin), 0u);
    EXPECT_EQ(response.count(http::field::access_control_allow_methods), 0u);
  }
}

// Only the path is cleaned; the query string is copied into the Location unchanged, and the
// redirect has an empty body.
TEST(Router, RedirectsUncleanPathsKeepingTheQuery) {
  InProcessService service;
  const std::pair<const char*, const char*> cases[] = {
      {"//configsets", "/configsets"},
      {"/configsets/./web?x=1&y", "/configsets/web?x=1&y"},
      {"/a/../configsets/", "/configsets/"},
      {"/configsets//web/locking", "/configsets/web/locking"},
  };
  for (const auto& [target, location] : cases) {
    Response response = service.Send(MakeRequest("GET", target));
    EXPECT_EQ(response.result_int(), 301u) << target;
    EXPECT_EQ(response[http::field::location], location) << target;
    EXPECT_EQ(response.body(), "");
  }
}

// No request is signed, so the 401 with the API-key error shows each method and path pair reached
// the route table, including a credential id with an uppercase variant digit.
TEST(Router, RoutedRequestsReachAuthentication) {
  InProcessService service;
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/configsets"},
      {"POST", "/configsets"},
      {"GET", "/configsets/web"},
      {"DELETE", "/configsets/web"},
      {"POST", "/configsets/web/locking"},
      {"GET", "/credentials"},
      {"POST", "/credentials"},
      {"DELETE", "/credentials/0f8fad5b-d9cb-469f-B165-70867728950e"},
  };
  for (const auto& [method, target] : cases) {
    Response response = service.Send(MakeRequest(method, target));
    EXPECT_EQ(response.result_int(), 401u) << method << " " << target;
    EXPECT_EQ(response.body(),
              "{\"errors\":[{\"status\":\"Invalid API key or secret\",\"code\":401}]}\n");
  }
}

}  // namespace
}  // namespace quelto::server

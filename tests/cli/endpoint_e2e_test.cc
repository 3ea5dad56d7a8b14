// The service address chosen at run time, end to end: the built client finds
// the scripted server through each setting, and refuses plain http to a host
// that is not loopback unless allowed.
#include <gtest/gtest.h>

#include "client_credentials.h"
#include "client_process.h"

namespace quelto::cli {
namespace {

using quelto::testing::ScriptedResponse;
using testing::kSecret;

// The fixture takes server, home, work and Quelto from ClientProcess. Each case rewrites the
// credentials profile in home before its run.
class Endpoint : public ::testing::Test, protected testing::ClientProcess {
 protected:
  // Nothing listens there: a request that reaches the scripted server did
  // not use the address built in.
  static constexpr char kNowhere[] = "http://127.0.0.1:1";

  // Builds the default profile with API key K and the shared test secret. extra_lines must be
  // indented two spaces and end in a newline to land inside that profile's map.
  std::string Profile(const std::string& extra_lines) {
    return std::string("- profile: default\n  credentials:\n    api_key: K\n    secret: ") +
           kSecret + "\n" + extra_lines;
  }
};

TEST_F(Endpoint, EachSettingReachesTheService) {
  // 0.0.0.0 reaches this host but is not a loopback address by the rule.
  const std::string any = "http://0.0.0.0:" + std::to_string(server.port());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string profile_lines;
  };
  // Each case sends the working address by one route. Where a higher route is under test, the
  // lower routes point at kNowhere, so a success shows which route won. The "/" after the first
  // option's address checks that a trailing slash still gives the target /configsets/web.
  const std::vector<Case> cases = {
      {"option", {"--endpoint", server.BaseUrl() + "/"}, {}, ""},
      {"option beats variable and profile",
       {"--endpoint", server.BaseUrl()},
       {{"QUELTO_ENDPOINT", kNowhere}},
       "  endpoint: http://127.0.0.1:1\n"},
      {"variable beats profile",
       {},
       {{"QUELTO_ENDPOINT", server.BaseUrl()}},
       "  endpoint: http://127.0.0.1:1\n"},
      {"profile", {}, {}, "  endpoint: " + server.BaseUrl() + "\n"},
      {"localhost", {"--endpoint", "http://localhost:" + std::to_string(server.port())}, {}, ""},
      {"allowed by option", {"--endpoint", any, "--allow-http"}, {}, ""},
      {"allowed by variable", {"--endpoint", any}, {{"QUELTO_ALLOW_HTTP", "1"}}, ""},
      {"allowed by profile", {}, {}, "  endpoint: " + any + "\n  allow_http: true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.WriteFile(".quelto/credentials", Profile(c.profile_lines));
    std::map<std::string, std::string> env = c.env;
    // The built-in address is overridden with kNowhere in every case, so a run reaches the server
    // only through the setting under test.
    env["QUELTO_TEST_SERVICE_URL"] = kNowhere;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"env", "web"});
    // The server keeps the requests of earlier cases. Counting before the run lets each case check
    // that exactly one request arrived.
    const size_t before = server.Requests().size();
    // One reply is queued per case; the output A='1' shows that its body was read back as the set.
    server.Enqueue(ScriptedResponse{200, "", {}, R"({"key_values":{"A":"1"}})", {}, false});
    auto run = Quelto(args, "", env);
    EXPECT_EQ(run.exit_status, 0) << run.Describe();
    EXPECT_EQ(run.out, "A='1'\n");
    ASSERT_EQ(server.Requests().size(), before + 1);
    EXPECT_EQ(server.Requests().back().target, "/configsets/web");
  }
}

// Every case must exit 1 with an empty stdout and the exact message. The final check that the
// server saw no request shows each refusal comes before anything is sent.
TEST_F(Endpoint, PlainHttpToAHostThatIsNotLoopbackFailsBeforeSending) {
  const std::string any = "http://0.0.0.0:" + std::to_string(server.port());
  const std::string refused =
      "refusing to send signed requests over plain http to " + any +
      ": it is not a loopback address, and config values would cross the network in the "
      "clear; use https, or allow plain http with --allow-http, QUELTO_ALLOW_HTTP=1 or "
      "\"allow_http: true\" in the profile\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string profile_lines;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--endpoint", any, "env", "web"}, {}, "", refused},
      {{"import", "web", "web.yaml"}, {{"QUELTO_ENDPOINT", any}}, "", refused},
      {{"env", "web"}, {{"QUELTO_ALLOW_HTTP", "0"}}, "  endpoint: " + any + "\n", refused},
      {{"env", "web"}, {}, "  endpoint: " + any + "\n  allow_http: false\n", refused},
      {{"--endpoint", "ftp://127.0.0.1", "env", "web"},
       {},
       "",
       "invalid service address \"ftp://127.0.0.1\" in --endpoint: the scheme must be https "
       "or http\n"},
      {{"env", "web"},
       {{"QUELTO_ENDPOINT", "https://127.0.0.1/#x"}},
       "",
       "invalid service address \"https://127.0.0.1/#x\" in QUELTO_ENDPOINT: a fragment has no "
       "place in it\n"},
  };
  // The file exists, so the import case can fail only on the address and not on a missing input.
  work.WriteFile("web.yaml", "A: b\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    home.WriteFile(".quelto/credentials", Profile(c.profile_lines));
    auto run = Quelto(c.args, "", c.env);
    EXPECT_EQ(run.exit_status, 1) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace quelto::cli

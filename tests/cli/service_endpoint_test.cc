// Choosing the service address at run time: the address rules, loopback
// hosts, and which setting wins.
#include "cli/service_endpoint.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quelto::cli {
namespace {

struct AddressCase {
  std::string text;
  // The expected text is compared as one string, so a success and an error can never be mistaken
  // for each other.
  std::string expected;  // the address kept, or "error: " and the reason
};

class ServiceAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ServiceAddress, IsCheckedAndKeptWithoutTrailingSlash) {
  // Only the bare reason is checked here; ChooseEndpoint wraps it with the address and where it
  // came from, as the BadOption case shows.
  Result<std::string> parsed = ParseServiceAddress(GetParam().text);
  EXPECT_EQ(parsed.ok() ? *parsed : "error: " + parsed.error().message(), GetParam().expected)
      << GetParam().text;
}

// Any number of trailing slashes is dropped, and the scheme's case is kept as typed. A bare '?'
// still counts as a query. Port 0 parses but is refused, while 99999 does not parse at all.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceAddress,
    ::testing::Values(
        AddressCase{"https://quelto.example.com", "https://quelto.example.com"},
        AddressCase{"https://quelto.example.com/", "https://quelto.example.com"},
        AddressCase{"HTTPS://example.com:8443/quelto//", "HTTPS://example.com:8443/quelto"},
        AddressCase{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        AddressCase{"http://[::1]:9000/a/b", "http://[::1]:9000/a/b"},
        AddressCase{"ftp://example.com", "error: the scheme must be https or http"},
        AddressCase{"example.com", "error: it does not read as https://host[:port][/path]"},
        AddressCase{"https://", "error: it does not read as https://host[:port][/path]"},
        AddressCase{"https://user:pw@example.com", "error: a user name or password has no place in it"},
        AddressCase{"https://example.com/?x=1", "error: a query has no place in it"},
        AddressCase{"https://example.com/#top", "error: a fragment has no place in it"},
        AddressCase{"https://example.com?", "error: a query has no place in it"},
        AddressCase{"https://example.com#", "error: a query or fragment has no place in it"},
        AddressCase{"https://example.com:0", "error: port 0 cannot be reached"},
        AddressCase{"https://example.com:99999",
                    "error: it does not read as https://host[:port][/path]"},
        AddressCase{"https://exa mple.com",
                    "error: it does not read as https://host[:port][/path]"}));

TEST(LoopbackAddress, OnlyTheLoopbackNetworksAndLocalhost) {
  for (const char* url : {"http://127.0.0.1:8080", "http://127.255.1.2", "http://localhost:1",
                          "http://LocalHost./x", "http://[::1]:80", "http://[0:0:0:0:0:0:0:1]"}) {
    EXPECT_TRUE(IsLoopbackAddress(url)) << url;
  }
  for (const char* url : {"http://128.0.0.1", "http://10.0.0.1", "http://[::2]",
                          "http://localhost.example.com", "http://127.0.0.1.example.com",
                          "http://[::ffff:10.0.0.1]", "http://0.0.0.0"}) {
    EXPECT_FALSE(IsLoopbackAddress(url)) << url;
  }
}

struct ChoiceCase {
  std::string name;
  EndpointOptions options;
  EndpointEnvironment environment;
  ProfileService profile;
  // A successful choice with no CA file reads "URL|", with nothing after the bar.
  std::string expected;  // base URL and CA file as "URL|CA", or "error: " and the message
};

// CA files in the table are written "@name": a file in the suite's directory.
class EndpointChoice : public ::testing::TestWithParam<ChoiceCase> {
 protected:
  // The files are created once for the whole suite, holding placeholder content. These cases only
  // exercise whether a named file is found.
  static void SetUpTestSuite() {
    dir_ = new quelto::testing::TempDir();
    for (const char* name : {"opt.pem", "env.pem", "profile.pem"}) dir_->WriteFile(name, "x");
  }
  static void TearDownTestSuite() { delete dir_; }
  // Every '@' is replaced with dir_->Join(""), so "@opt.pem" becomes that directory text followed
  // by opt.pem. The same rewrite is applied to the expected text so that paths in messages match.
  static std::string Resolve(std::string text) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
      text.replace(at, 1, dir_->Join(""));
    }
    return text;
  }
  // The pointer is static because the suite hooks are static; it is created in SetUpTestSuite and
  // deleted in TearDownTestSuite.
  static quelto::testing::TempDir* dir_;
};
quelto::testing::TempDir* EndpointChoice::dir_ = nullptr;

TEST_P(EndpointChoice, FirstMatchWins) {
  ChoiceCase c = GetParam();
  c.options.ca_file = Resolve(c.options.ca_file);
  c.environment.ca_file = Resolve(c.environment.ca_file);
  c.profile.ca_file = Resolve(c.profile.ca_file);
  // "work" is the profile name used in messages, and the last argument is the built-in address
  // used when nothing else is set.
  Result<ServiceEndpoint> chosen =
      ChooseEndpoint(c.options, c.environment, c.profile, "work", "http://127.0.0.1:8080");
  EXPECT_EQ(chosen.ok() ? chosen->base_url + "|" + chosen->ca_file
                        : "error: " + chosen.error().message(),
            Resolve(c.expected));
}

const std::string kRefused =
    ": it is not a loopback address, and config values would cross the network in the clear; "
    "use https, or allow plain http with --allow-http, QUELTO_ALLOW_HTTP=1 or \"allow_http: "
    "true\" in the profile";

// The order is option, then variable, then profile, then built-in, chosen separately for the
// address and the CA file: one case takes its address from the variable and its CA from the
// option. A CA file is ignored for http, and a lower-priority setting that loses is never
// validated. Plain http to a non-loopback host is refused unless it is allowed. The variable takes
// only 1 or 0 and the profile only true or false. The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointChoice,
    ::testing::Values(
        ChoiceCase{"BuiltIn", {}, {}, {}, "http://127.0.0.1:8080|"},
        ChoiceCase{"Profile", {}, {}, {"https://p.example/", "", ""}, "https://p.example|"},
        ChoiceCase{"Variable",
                   {},
                   {"https://v.example", "", ""},
                   {"https://p.example", "", ""},
                   "https://v.example|"},
        ChoiceCase{"Option",
                   {"https://o.example/q", "", false},
                   {"https://v.example", "", ""},
                   {"https://p.example", "", ""},
                   "https://o.example/q|"},
        ChoiceCase{"CaFileOptionVariableProfile",
                   {"", "@opt.pem", false},
                   {"https://v.example", "@env.pem", ""},
                   {"", "@profile.pem", ""},
                   "https://v.example|@opt.pem"},
        ChoiceCase{"CaFileVariable",
                   {},
                   {"", "@env.pem", ""},
                   {"https://p.example", "@profile.pem", ""},
                   "https://p.example|@env.pem"},
        ChoiceCase{"CaFileProfile",
                   {},
                   {},
                   {"https://p.example", "@profile.pem", ""},
                   "https://p.example|@profile.pem"},
        ChoiceCase{"CaFileMissing",
                   {"https://o.example", "@none.pem", false},
                   {},
                   {},
                   "error: CA file @none.pem in --ca-file: No such file or directory"},
        ChoiceCase{"CaFileUnusedForHttp",
                   {"http://localhost:1", "@none.pem", false},
                   {},
                   {},
                   "http://localhost:1|"},
        ChoiceCase{"BadOption",
                   {"ftp://o", "", false},
                   {},
                   {},
                   "error: invalid service address \"ftp://o\" in --endpoint: the scheme must be "
                   "https or http"},
        ChoiceCase{"BadVariable",
                   {},
                   {"https://v?x", "", ""},
                   {},
                   "error: invalid service address \"https://v?x\" in QUELTO_ENDPOINT: a query "
                   "has no place in it"},
        ChoiceCase{"BadProfile",
                   {},
                   {},
                   {"nowhere", "", ""},
                   "error: invalid service address \"nowhere\" in the endpoint key of profile "
                   "\"work\": it does not read as https://host[:port][/path]"},
        ChoiceCase{"BadProfileHiddenByOption",
                   {"https://o.example", "", false},
                   {},
                   {"nowhere", "", ""},
                   "https://o.example|"},
        ChoiceCase{"PlainHttpRefused",
                   {"http://192.0.2.1:8080", "", false},
                   {},
                   {},
                   "error: refusing to send signed requests over plain http to "
                   "http://192.0.2.1:8080" +
                       kRefused},
        ChoiceCase{"PlainHttpProfileRefused",
                   {},
                   {"", "", "0"},
                   {"http://quelto.internal", "", "false"},
                   "error: refusing to send signed requests over plain http to "
                   "http://quelto.internal" +
                       kRefused},
        ChoiceCase{"PlainHttpAllowedByOption",
                   {"http://192.0.2.1:8080", "", true},
                   {},
                   {},
                   "http://192.0.2.1:8080|"},
        ChoiceCase{"PlainHttpAllowedByVariable",
                   {"http://192.0.2.1", "", false},
                   {"", "", "1"},
                   {},
                   "http://192.0.2.1|"},
        ChoiceCase{"PlainHttpAllowedByProfile",
                   {},
                   {},
                   {"http://quelto.internal", "", "true"},
                   "http://quelto.internal|"},
        ChoiceCase{"BadAllowVariable",
                   {"http://192.0.2.1", "", false},
                   {"", "", "yes"},
                   {},
                   "error: invalid QUELTO_ALLOW_HTTP \"yes\": expected 1 or 0"},
        ChoiceCase{"BadAllowProfile",
                   {},
                   {},
                   {"http://quelto.internal", "", "sometimes"},
                   "error: invalid allow_http \"sometimes\" of profile \"work\": expected true "
                   "or false"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quelto::cli

// list, delete, lock, unlock and credentials against a scripted server: the
// route each one calls, what it prints, and what it refuses before sending.
#include <gtest/gtest.h>

#include "client_credentials.h"
#include "client_process.h"
#include "model/rfc3339.h"
#include "model/signature.h"
#include "support/temp_dir.h"

namespace quelto::cli {
namespace {

using quelto::testing::ReadFile;
using quelto::testing::RecordedRequest;
using quelto::testing::Reply;
using testing::kEnvCredentials;
using testing::kSecret;

// Lower-case key; the same key in upper case is refused by revoke below.
constexpr char kApiKey[] = "0b6f2a3c-1d2e-4f5a-8b9c-0d1e2f3a4b5c";

// Requests accumulate on one server for a whole test, so each case reads the last request.
class ManageCommands : public ::testing::Test, protected testing::ClientProcess {};

// One case: a single 200 reply, the method, target and body the request must carry, and the
// expected output.
struct RouteCase {
  std::vector<std::string> args;
  std::string reply;
  std::string method;
  std::string target;
  std::string body;
  std::string out;
  std::string err;
};

TEST_F(ManageCommands, CallTheirRouteSignedAndPrintTheAnswer) {
  const std::string record =
      R"({"account_id":"acc","name":"web","key_values":{"A":"1"},"state":"locked","hash":"h"})";
  const std::string sets =
      R"([{"name":"web","state":"writable","key_values":{"A":"1","B":"2"},)"
      R"("hash":"0123456789abcdef0123"},{"name":"api-prod","state":"locked","key_values":{},)"
      R"("hash":"fedcba9876543210"},{"name":"x\u0007","state":"writable","key_values":null,"hash":""}])";
  // A created credential echoes its reply, secret included, and adds a one-time warning on
  // standard error, even with an empty name.
  const std::string issued =
      R"({"account_id":"acc","name":"ci","apikey":")" + std::string(kApiKey) +
      R"(","secret":"U0VDUkVU"})";
  const std::string listed = R"([{"account_id":"acc","name":"laptop","apikey":"k-2","secret":""},)"
                             R"({"account_id":"acc","name":"ci","apikey":"k-1","secret":""}])";
  for (const RouteCase& c : std::vector<RouteCase>{
           {{"list"},
            sets,
            "GET",
            "/configsets",
            "",
            "NAME      STATE     KEYS  HASH\n"
            "api-prod  locked       0  fedcba987654\n"
            "web       writable     2  0123456789ab\n"
            "x\\x07     writable     0  \n",
            ""},
           {{"list", "--output", "json"}, sets, "GET", "/configsets", "", sets + "\n", ""},
           {{"list"}, "[]", "GET", "/configsets", "", "NAME  STATE  KEYS  HASH\n", ""},
           {{"delete", "web"}, record, "DELETE", "/configsets/web", "", record + "\n", ""},
           {{"lock", "web"},
            record,
            "POST",
            "/configsets/web/locking",
            R"({"state":"locked"})",
            record + "\n",
            ""},
           {{"unlock", "web_2-b"},
            record,
            "POST",
            "/configsets/web_2-b/locking",
            R"({"state":"writable"})",
            record + "\n",
            ""},
           {{"credentials", "create", "--name", "ci \"bot\""},
            issued,
            "POST",
            "/credentials",
            R"({"name":"ci \"bot\""})",
            issued + "\n",
            "The secret is shown only this once; store it now (quelto configure).\n"},
           {{"credentials", "create"}, issued, "POST", "/credentials", R"({"name":""})",
            issued + "\n", "The secret is shown only this once; store it now (quelto configure).\n"},
           {{"credentials", "list"},
            listed,
            "GET",
            "/credentials",
            "",
            "APIKEY  NAME\nk-1     ci\nk-2     laptop\n",
            ""},
           {{"credentials", "list", "--output=json"}, listed, "GET", "/credentials", "",
            listed + "\n", ""},
           {{"credentials", "revoke", kApiKey},
            R"({"apikey":"x"})",
            "DELETE",
            std::string("/credentials/") + kApiKey,
            "",
            "{\"apikey\":\"x\"}\n",
            ""},
       }) {
    server.Enqueue(Reply(200, c.reply));
    auto run = Quelto(c.args, "", kEnvCredentials);
    // Asserted so that back() below reads this case's request rather than an earlier one.
    ASSERT_EQ(run.exit_status, 0) << c.args[0] << ": " << run.Describe();
    EXPECT_EQ(run.out, c.out) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
    const RecordedRequest r = server.Requests().back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    // The signature is checked with the method, time header, body and secret against the current
    // time; the target is not one of its inputs.
    ASSERT_TRUE(r.HasHeader("X-Quelto-Time") && r.HasHeader("X-Quelto-Signature"));
    // The key must match KEY-1, the one the credentials passed to the run sign with.
    EXPECT_EQ(*r.Header("X-Quelto-Key"), "KEY-1");
    EXPECT_TRUE(VerifyRequest(c.method, *r.Header("X-Quelto-Time"),
                              *r.Header("X-Quelto-Signature"), c.body, kSecret, NowUtc())
                    .ok());
  }
}

// The same 404 body gives the same three-part message and exit 1 for every command.
TEST_F(ManageCommands, ServiceRefusalsReadAsForEnv) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"list"}, {"delete", "web"}, {"lock", "web"}, {"credentials", "list"}}) {
    server.Enqueue(Reply(404, R"({"errors":[{"status":"Not Found","code":404}]})"));
    auto run = Quelto(args, "", kEnvCredentials);
    EXPECT_EQ(run.exit_status, 1) << args[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: 404 Not Found\nNot Found\n\n") << args[0];
  }
}

struct ManageRefusal {
  std::vector<std::string> args;
  std::string first_line;  // of standard error
};

// Names, subcommands, options and API keys are all refused locally; the check after the loop shows
// that nothing reached the server.
TEST_F(ManageCommands, RefuseBadArgumentsBeforeSending) {
  for (const ManageRefusal& c : std::vector<ManageRefusal>{
           {{"delete", "a b"},
            "Incorrect Usage: Invalid config set name \"a b\": use letters, digits, \"-\" and "
            "\"_\""},
           {{"lock", "../x"},
            "Incorrect Usage: Invalid config set name \"../x\": use letters, digits, \"-\" and "
            "\"_\""},
           {{"unlock", ""},
            "Incorrect Usage: Invalid config set name \"\": use letters, digits, \"-\" and \"_\""},
           {{"delete"}, "Wrong number of arguments"},
           {{"list", "x"}, "Wrong number of arguments"},
           {{"list", "--output", "yaml"},
            "Incorrect Usage: Unknown output format \"yaml\" (use table or json)"},
           {{"credentials"}, "Incorrect Usage: name a subcommand: create, list or revoke"},
           {{"credentials", "rotate"},
            "Incorrect Usage: unknown subcommand \"rotate\" (use create, list or revoke)"},
           {{"credentials", "revoke"}, "Wrong number of arguments"},
           {{"credentials", "revoke", "0B6F2A3C-1D2E-4F5A-8B9C-0D1E2F3A4B5C"},
            "Incorrect Usage: Invalid API key \"0B6F2A3C-1D2E-4F5A-8B9C-0D1E2F3A4B5C\""},
           {{"credentials", "revoke", "../configsets/web"},
            "Incorrect Usage: Invalid API key \"../configsets/web\""},
           {{"credentials", "list", "--name", "x"},
            "Incorrect Usage: --name and --configure go with create only"},
           {{"credentials", "create", "--output", "json"},
            "Incorrect Usage: --output goes with list only"},
           {{"credentials", "create", "--configure="},
            "Incorrect Usage: --configure needs a profile name"},
       }) {
    auto run = Quelto(c.args, "", kEnvCredentials);
    EXPECT_EQ(run.exit_status, 1) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first_line);
  }
  EXPECT_TRUE(server.Requests().empty());
}

// The credentials file starts with one profile, default; --configure must refuse that name before
// asking for a credential, and for a new name must append a profile without printing the secret.
TEST_F(ManageCommands, CreateWithConfigureStoresTheSecretInANewProfileOnly) {
  home.WriteFile(".quelto/credentials", std::string("- profile: default\n  credentials:\n"
                                                    "    api_key: KEY-1\n    secret: ") +
                                            kSecret + "\n");
  // Kept so the final check can show that the old content stays as it was, with the new profile
  // after it.
  const std::string before = ReadFile(home.Join(".quelto/credentials"));

  // A taken name is refused before a credential is issued.
  auto taken = Quelto({"credentials", "create", "--configure", "default"});
  EXPECT_EQ(taken.exit_status, 1);
  EXPECT_EQ(taken.err, "Profile name \"default\" already exists\n");
  // No request was made, so a refused profile name costs no issued credential.
  EXPECT_TRUE(server.Requests().empty());

  server.Enqueue(Reply(200, std::string(R"({"account_id":"acc","name":"ci","apikey":")") +
                                kApiKey + R"(","secret":"U0VDUkVU"})"));
  auto run = Quelto({"credentials", "create", "--name", "ci", "--configure", "ci"});
  ASSERT_EQ(run.exit_status, 0) << run.Describe();
  EXPECT_EQ(run.out, std::string("API key ") + kApiKey + " stored in profile \"ci\"\n");
  EXPECT_EQ(run.err, "");
  // With --configure the secret goes only to the file, never to standard output.
  EXPECT_EQ(run.out.find("U0VDUkVU"), std::string::npos);
  // The new profile follows the old text byte for byte, with the key and secret from the reply.
  EXPECT_EQ(ReadFile(home.Join(".quelto/credentials")),
            before + "- profile: ci\n  credentials:\n    api_key: " + kApiKey +
                "\n    secret: U0VDUkVU\n");
}

}  // namespace
}  // namespace quelto::cli

// import and env end to end: the built client against a scripted server.
#include <gtest/gtest.h>

#include <filesystem>

#include "client_credentials.h"
#include "client_process.h"
#include "model/digest.h"
#include "model/rfc3339.h"
#include "model/signature.h"

namespace quelto::cli {
namespace {

using quelto::testing::RecordedRequest;
using quelto::testing::Reply;
using testing::kEnvCredentials;
using testing::kSecret;

// Checks that a request carries the key, time and signature headers and that the signature
// verifies against kSecret for this method and body at the current time.
void ExpectSigned(const RecordedRequest& r, const std::string& method, const std::string& body) {
  ASSERT_TRUE(r.HasHeader("X-Quelto-Key"));
  ASSERT_TRUE(r.HasHeader("X-Quelto-Time"));
  ASSERT_TRUE(r.HasHeader("X-Quelto-Signature"));
  EXPECT_EQ(*r.Header("X-Quelto-Key"), "KEY-1");
  Status verified = VerifyRequest(method, *r.Header("X-Quelto-Time"),
                                  *r.Header("X-Quelto-Signature"), body, kSecret, NowUtc());
  EXPECT_TRUE(verified.ok()) << verified.message();
  // The signed requests must go out without Content-Type or Expect headers.
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_FALSE(r.HasHeader("Expect"));
}

// Each test gets its own temporary home, work directory and scripted server from ClientProcess, so
// no state passes between tests.
class Commands : public ::testing::Test, protected testing::ClientProcess {};

TEST_F(Commands, ImportPostsTheFileAsAConfigSetAndPrintsTheReplyOnOneLine) {
  work.WriteFile("web.yaml", "PORT: 8080\nMODE: fast\n");
  // The reply holds an unknown field "extra" and a value with HTML-sensitive characters, to see
  // how the client re-renders it.
  server.Enqueue(Reply(200, R"({"account_id":"acc","name":"web","key_values":{"A":"<&>"},)"
                            R"("state":"writable","hash":"h","extra":1})"));
  auto run = Quelto({"import", "web", "web.yaml"}, "", kEnvCredentials);
  ASSERT_EQ(run.exit_status, 0) << run.Describe();
  EXPECT_EQ(
      run.out,
      "{\"account_id\":\"acc\",\"name\":\"web\",\"key_values\":{\"A\":\"\\u003c\\u0026\\u003e\"},"
      "\"state\":\"writable\",\"hash\":\"h\"}\n");
  EXPECT_EQ(run.err, "");

  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/configsets");
  // The body sends an empty account_id, sorts the keys so MODE comes before PORT, and turns 8080
  // into the text "8080". The hash covers the sorted YAML with PORT quoted, not the file as
  // written.
  EXPECT_EQ(
      requests[0].body,
      "{\"account_id\":\"\",\"name\":\"web\",\"key_values\":{\"MODE\":\"fast\",\"PORT\":\"8080\"},"
      "\"state\":\"writable\",\"hash\":\"" +
          Sha256Hex("MODE: fast\nPORT: \"8080\"\n") + "\"}");
  ExpectSigned(requests[0], "POST", requests[0].body);
}

TEST_F(Commands, ImportReadsStandardInputForDoubleDash) {
  server.Enqueue(Reply(200, "{}"));
  // Credentials come from flags here, and "--" makes import read the YAML from standard input.
  auto run = Quelto({"--apikey", "KEY-1", "--secret", kSecret, "import", "web", "--"}, "A: b\n");
  ASSERT_EQ(run.exit_status, 0) << run.Describe();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].body.find(R"("key_values":{"A":"b"})"), std::string::npos);
}

struct FailureCase {
  std::vector<std::string> args;
  std::string credentials_file;  // per-user file content; "-" for none
  bool env_credentials;
  // The expected standard error; "PORT" and "HOME/" in it are placeholders that the test replaces.
  std::string err;
};

class CommandFailures : public Commands, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CommandFailures, ReportOnStandardErrorAndSendNothing) {
  const FailureCase& c = GetParam();
  work.WriteFile("bad.yaml", "A:\n  B: c\n");
  // These files must never be sent: one value is binary and not UTF-8, and one key is binary and
  // not UTF-8.
  work.WriteFile("binary-value.yaml", "OK: !!binary w6k=\nSECRET: !!binary c2Vj/w==\n");
  work.WriteFile("binary-key.yaml", "? !!binary G1sy/w==\n: x\n");
  // "-" writes no credentials file at all, while "" writes an empty one.
  if (c.credentials_file != "-") home.WriteFile(".quelto/credentials", c.credentials_file);
  auto run = Quelto(c.args, "",
                    c.env_credentials ? kEnvCredentials : std::map<std::string, std::string>{});
  EXPECT_EQ(run.exit_status, 1) << run.Describe();
  EXPECT_EQ(run.out, "");
  std::string err = c.err;
  // Only the first "PORT" is replaced, with the scripted server's port, so the URL in the message
  // matches the running server.
  if (size_t at = err.find("PORT"); at != std::string::npos) {
    err.replace(at, 4, std::to_string(server.port()));
  }
  // Only the four letters "HOME" are replaced and the slash is kept, so with home /tmp/h the text
  // "HOME/.quelto/credentials" becomes "/tmp/h/.quelto/credentials".
  if (size_t at = err.find("HOME/"); at != std::string::npos) {
    err.replace(at, 4, home.path().string());
  }
  EXPECT_EQ(run.err, err);
  // Each failure must be caught before any request reaches the server.
  EXPECT_TRUE(server.Requests().empty());
}

// A profile entry that has a name but no credentials.
const char kEmptyProfile[] = "- profile: default\n";

// The table follows the order of the checks. Argument count comes first, then credentials, then
// reading and decoding the file, then building the URL. A case that breaks two rules expects the
// earlier message. An empty credentials file still counts as found, so the environment variables
// are ignored and profile "default" is missing.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandFailures,
    ::testing::Values(
        // the argument count is checked before credentials
        FailureCase{{"import", "web"}, "-", false, "Wrong number of arguments\n"},
        FailureCase{{"import", "a", "b", "c"}, "-", false, "Wrong number of arguments\n"},
        FailureCase{{"env"}, "-", false, "Wrong number of arguments\n"},
        FailureCase{{"env", "a", "b"}, "-", false, "Wrong number of arguments\n"},
        FailureCase{{"env", "a", "--env-output"}, "-", false, "Wrong number of arguments\n"},
        // credentials before the file
        FailureCase{{"import", "web", "missing.yaml"}, "-", false, "invalid API credentials\n"},
        FailureCase{{"--apikey", "k", "import", "web", "missing.yaml"},
                    "-",
                    false,
                    "invalid API credentials\n"},
        FailureCase{{"import", "web", "missing.yaml"},
                    "",
                    true,
                    "warning: QUELTO_API_KEY, QUELTO_API_SECRET ignored: a credentials file was "
                    "found, profile \"default\" of HOME/.quelto/credentials is used\n"
                    "Unable to find profile: default\n"},
        FailureCase{{"--profile", "ci", "env", "web"},
                    kEmptyProfile,
                    false,
                    "Unable to find profile: ci\n"},
        FailureCase{
            {"import", "web", "missing.yaml"}, kEmptyProfile, false, "invalid API credentials\n"},
        FailureCase{{"import", "web", "missing.yaml"},
                    "-",
                    true,
                    "open missing.yaml: No such file or directory\n"},
        FailureCase{{"import", "web", "bad.yaml"},
                    "-",
                    true,
                    "YAML must be only one level of key:values\n"
                    "a mapping where a text value belongs at line 2, column 3\n"},
        // JSON cannot carry bytes that are not UTF-8; the value is never shown
        FailureCase{{"import", "web", "binary-value.yaml"},
                    "-",
                    true,
                    "Value of \"SECRET\" is not UTF-8 text; the service cannot keep it\n"},
        FailureCase{{"import", "web", "binary-key.yaml"},
                    "-",
                    true,
                    "Key \"\\x1b[2\\xff\" is not UTF-8 text; the service cannot keep it\n"},
        FailureCase{
            {"env", "a%zz"},
            "-",
            true,
            "parse \"http://127.0.0.1:PORT/configsets/a%zz\": invalid URL escape \"%zz\"\n"}));

TEST_F(Commands, EnvPrintsTheChosenFormatWithTheOptionOnEitherSide) {
  // The reply lists B before A and holds a single quote, to test both sorting and quoting.
  const std::string reply = R"({"name":"web","key_values":{"B":"it's","A":"1"}})";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The default output sorts keys and quotes for the shell, writing it's as 'it'\''s'. The format
  // option works before or after the name, as "--opt value", "--opt=value" or with one dash.
  // yamlhead=x.sub nests the values under x and then sub.
  for (const Case& c : std::vector<Case>{
           {{"env", "web"}, "A='1'\nB='it'\\''s'\n"},
           {{"env", "--env-output", "json", "web"}, R"({"A":"1","B":"it's"})"},
           {{"env", "web", "--env-output=json"}, R"({"A":"1","B":"it's"})"},
           {{"env", "-env-output", "yamlhead=x.sub", "web"},
            "x:\n  sub:\n    A: \"1\"\n    B: it's\n"},
       }) {
    server.Enqueue(Reply(200, reply));
    auto run = Quelto(c.args, "", kEnvCredentials);
    ASSERT_EQ(run.exit_status, 0) << run.Describe();
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    // Requests pile up over the loop, so back() is this iteration's request.
    RecordedRequest request = server.Requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/configsets/web");
    EXPECT_EQ(request.body, "");
    ExpectSigned(request, "GET", "");
  }
}

TEST_F(Commands, EnvReportsTheServiceRefusalWithAnEmptyLineAfterIt) {
  // The errors array gives the text printed on the second line.
  server.Enqueue(Reply(404, R"({"errors":[{"status":"Not Found","code":404}]})"));
  auto run = Quelto({"env", "nope"}, "", kEnvCredentials);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  // The first line names the HTTP status and its reason phrase, the second gives the service's
  // text, and a blank line follows.
  EXPECT_EQ(run.err, "Error: 404 Not Found\nNot Found\n\n");
}

TEST_F(Commands, EnvSendsTheRequestBeforeLookingAtTheFormat) {
  server.Enqueue(Reply(200, "{}"));
  // Format names are case-sensitive, so "JSON" is refused, but only after the request has been
  // sent.
  auto run = Quelto({"env", "web", "--env-output", "JSON"}, "", kEnvCredentials);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Unknown output format \"JSON\" (use multiline, oneline, json, yaml, yamlhead=PATH, "
            "kubernetes-configmap, dotenv or shell)\n");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(Commands, EnvUsesAProfileWithEmptyFieldsAndLetsTheServiceRefuse) {
  // The file's default profile has no credentials, yet it still wins over the environment and is
  // used with empty values.
  home.WriteFile(".quelto/credentials", "- profile: default\n");
  server.Enqueue(Reply(401, R"({"errors":[{"status":"Invalid API key or secret","code":401}]})"));
  auto run = Quelto({"env", "web"}, "", kEnvCredentials);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err,
            "warning: QUELTO_API_KEY, QUELTO_API_SECRET ignored: a credentials file was found, "
            "profile \"default\" of " +
                home.Join(".quelto/credentials") +
                " is used\nError: 401 Unauthorized\nInvalid API key or secret\n\n");
  ASSERT_EQ(server.Requests().size(), 1u);
  ASSERT_TRUE(server.Requests()[0].HasHeader("X-Quelto-Key"));
  // The key header is sent even though it is empty, and the service's 401 decides the outcome.
  EXPECT_EQ(*server.Requests()[0].Header("X-Quelto-Key"), "");
}

TEST_F(Commands, CredentialsFileInTheWorkingDirectoryIsUsedWithAWarning) {
  work.WriteFile(".quelto/credentials",
                 std::string("- profile: ci\n  credentials:\n    api_key: KEY-1\n    secret: ") +
                     kSecret + "\n");
  // The home file is broken YAML, so it is skipped with a warning and the working directory's file
  // supplies profile "ci".
  home.WriteFile(".quelto/credentials", "- [\n");
  server.Enqueue(Reply(200, "{}"));
  auto run = Quelto({"--apikey", "OTHER", "--profile", "ci", "env", "web"});
  ASSERT_EQ(run.exit_status, 0) << run.Describe();
  ExpectSigned(server.Requests().at(0), "GET", "");
  const std::string named = "profile \"ci\" of .quelto/credentials";
  // Three warnings come in order: the skipped home file, --apikey overridden by the file, and
  // which file was used. The working-directory file is named by its relative path.
  EXPECT_EQ(run.err,
            "warning: skipping credentials file: " + home.Join(".quelto/credentials") +
                ": not YAML: did not find expected node content at line 2, column 1, while "
                "parsing a flow node started at line 2, column 1\n"
                "warning: --apikey ignored: a credentials file was found, " +
                named +
                " is used\n"
                "warning: using the working directory's credentials file, " +
                named + "\n");
}

TEST_F(Commands, BadRepliesEndWithStatusOneNeverACrash) {
  // Each body is empty, cut short, of the wrong shape, has a number value, is not UTF-8, or is
  // null; each must end in status 0 or 1.
  for (std::string body : {"", "{", "[]", R"({"key_values":{"A":1}})", "\xff\xfe", "null"}) {
    server.Enqueue(Reply(200, body));
    auto run = Quelto({"env", "web", "--env-output", "json"}, "", kEnvCredentials);
    EXPECT_TRUE(run.exit_status == 0 || run.exit_status == 1) << run.Describe();
    // A signal of 0 shows the client ended by itself rather than being killed, for example by a
    // crash.
    EXPECT_EQ(run.signal, 0);
    // A failure must leave standard output empty and explain itself on standard error.
    if (run.exit_status == 1) {
      EXPECT_EQ(run.out, "");
      EXPECT_FALSE(run.err.empty());
    }
  }
}

// `quelto env web --env-output kubernetes-configmap > cm.yaml && kubectl
// apply -f cm.yaml` must stop when the manifest could not be written.
TEST_F(Commands, AFailedWriteToStandardOutputFailsTheRun) {
  work.WriteFile("web.yaml", "A: b\n");
  const std::string reply = R"({"name":"web","key_values":{"A":"b"}})";
  struct Case {
    std::vector<std::string> args;
    // Only commands that contact the service need a queued reply; help, version and configure do
    // not.
    bool sends;
  };
  for (const Case& c : std::vector<Case>{
           {{"env", "web", "--env-output", "kubernetes-configmap"}, true},
           {{"env", "web"}, true},
           {{"env", "web", "--env-output", "json"}, true},
           {{"import", "web", "web.yaml"}, true},
           {{"help"}, false},
           {{"env", "--help"}, false},
           {{"--version"}, false},
           {{"configure"}, false},
       }) {
    if (c.sends) server.Enqueue(Reply(200, reply));
    // Every write to /dev/full fails with "No space left on device". The input answers configure's
    // three prompts in case it gets as far as reading them.
    auto run = QueltoTo("/dev/full", c.args, "K\nS\n\n", kEnvCredentials);
    EXPECT_EQ(run.exit_status, 1) << c.args[0] << "\n" << run.Describe();
    EXPECT_EQ(run.err, "write stdout: No space left on device\n") << c.args[0];
  }
  // The prompts go to standard output, so configure fails on its first prompt and must leave no
  // credentials file behind.
  EXPECT_FALSE(std::filesystem::exists(home.Join(".quelto/credentials")))
      << "configure stops before saving when its prompts cannot be shown";

  // The same runs into a file succeed.
  server.Enqueue(Reply(200, reply));
  // The same command with output sent to an ordinary file ends in status 0.
  auto run = QueltoTo(work.Join("cm.yaml"), {"env", "web", "--env-output", "kubernetes-configmap"},
                      "", kEnvCredentials);
  EXPECT_EQ(run.exit_status, 0) << run.Describe();
}

TEST(RealClient, IgnoresTheTestServiceAddress) {
  quelto::testing::ScriptedHttpServer server;
  quelto::testing::TempDir home;
  quelto::testing::SubprocessOptions options;
  options.args = {"env", "web"};
  options.env = {{"HOME", home.path().string()},
                 {"QUELTO_TEST_SERVICE_URL", server.BaseUrl()},
                 {"QUELTO_API_KEY", "k"},
                 {"QUELTO_API_SECRET", kSecret}};
  // The installed client, unlike the test client, must not send anything to the address in
  // QUELTO_TEST_SERVICE_URL. Only the absence of a signal and of requests is checked here.
  auto run = quelto::testing::RunSubprocess(testing::ClientPath(), options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_TRUE(server.Requests().empty());

  // -v prints the version line and exits 0.
  options.args = {"-v"};
  run = quelto::testing::RunSubprocess(testing::ClientPath(), options);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "Quelto CLI version 0.0.1\n");
}

}  // namespace
}  // namespace quelto::cli

// history, diff, rollback, audit and import's conditions against a scripted
// server: the requests they send, what they print, and what they refuse
// before sending.
#include <gtest/gtest.h>

#include "client_credentials.h"
#include "client_process.h"

namespace quelto::cli {
namespace {

using quelto::testing::RecordedRequest;
using quelto::testing::Reply;
using quelto::testing::ScriptedResponse;
using testing::kEnvCredentials;

// Sixty-four lowercase "a"s, the length of a full hash that --if-hash accepts; dropping its first
// character gives the 63-digit value in the last refusal case.
const std::string kHash(64, 'a');

// Builds one version record as JSON; the number also sets the minute of "time", so version 3 gets
// minute 03, and key_values is left out when values is empty, which is how the list replies below
// carry no values while single-version replies do.
std::string Version(int number, std::string action, std::string values,
                    std::string state = "writable") {
  return R"({"version":)" + std::to_string(number) + R"(,"time":"2026-12-15T13:0)" +
         std::to_string(number) + R"(:00Z","action":")" + action +
         R"(","actor":"0b6f2a3c-1d2e-4f5a-8b9c-0d1e2f3a4b5c","state":")" + state +
         R"(","hash":"0123456789abcdef","key_count":1)" +
         (values.empty() ? "" : R"(,"key_values":)" + values) + "}";
}

// Requests pile up on the scripted server across every case of a test, so each case counts them
// before it runs and checks only the ones that come after.
class HistoryCommands : public ::testing::Test, protected testing::ClientProcess {
 protected:
  // The requests received from the `skip`th on, as "METHOD target".
  std::vector<std::string> SentSince(size_t skip) {
    std::vector<std::string> sent;
    std::vector<RecordedRequest> all = server.Requests();
    for (size_t i = skip; i < all.size(); ++i) sent.push_back(all[i].method + " " + all[i].target);
    return sent;
  }
};

// One table row: the replies are queued in order, and the run must send exactly the requests in
// sent and end with the given status and output.
struct Exchange {
  std::vector<std::string> args;
  std::vector<ScriptedResponse> replies;
  std::vector<std::string> sent;  // "METHOD target" in order
  int exit_status;
  std::string out;
  std::string err;
};

TEST_F(HistoryCommands, SendTheirRequestsAndPrintTheAnswers) {
  // Version 4 comes first and its table row stays first, so history keeps the server's order; the
  // escape in version 3's action prints as the text \x1b, and the 16-character hash shows only its
  // first 12 ("0123456789ab").
  const std::string listed =
      "[" + Version(4, "lock", "", "locked") + "," + Version(3, "replace\\u001b", "") + "]";
  const std::string record =
      R"({"account_id":"acc","name":"web","key_values":{"A":"1"},"state":"writable","hash":"h"})";
  // The first event's count of 12 checks that COUNT is right-aligned; id and the before and after
  // hashes are not shown in the table.
  const std::string audit =
      R"([{"id":7,"time":"2026-12-15T13:05:00Z","actor":"k-1","action":"signature_failed",)"
      R"("target":"k-1","remote_address":"127.0.0.1","hash_before":"","hash_after":"","count":12},)"
      R"({"id":6,"time":"2026-12-15T13:04:00Z","actor":"k-1","action":"replace","target":"web",)"
      R"("remote_address":"::1","hash_before":"aa","hash_after":"bb","count":1}])";
  // From v2 to v3, A is unchanged and so goes unlisted, B changes, C goes and D arrives; v4 has
  // v3's values but is locked, so that diff reports only the state.
  const std::string v2 = Version(2, "create", R"({"A":"1","B":"old","C":"gone"})");
  const std::string v3 = Version(3, "replace", R"({"A":"1","B":"new","D":"s3cret"})");
  const std::string v4 = Version(4, "lock", R"({"A":"1","B":"new","D":"s3cret"})", "locked");
  const std::string not_found = R"({"errors":[{"status":"Not Found","code":404}]})";
  // A diff without versions first asks for the latest two (?limit=2), or with one version for the
  // one after it (?limit=1), then fetches the older and the newer in that order; an empty history
  // still prints its header with each column only as wide as its title.
  for (const Exchange& c : std::vector<Exchange>{
           {{"history", "web"},
            {Reply(200, listed)},
            {"GET /configsets/web/versions"},
            0,
            "VERSION  TIME                  ACTION       ACTOR                                 "
            "STATE     KEYS  HASH\n"
            "      4  2026-12-15T13:04:00Z  lock         0b6f2a3c-1d2e-4f5a-8b9c-0d1e2f3a4b5c  "
            "locked       1  0123456789ab\n"
            "      3  2026-12-15T13:03:00Z  replace\\x1b  0b6f2a3c-1d2e-4f5a-8b9c-0d1e2f3a4b5c  "
            "writable     1  0123456789ab\n",
            ""},
           {{"history", "web", "--limit", "5", "--output", "json"},
            {Reply(200, listed)},
            {"GET /configsets/web/versions?limit=5"},
            0,
            listed + "\n",
            ""},
           {{"history", "web"},
            {Reply(200, "[]")},
            {"GET /configsets/web/versions"},
            0,
            "VERSION  TIME  ACTION  ACTOR  STATE  KEYS  HASH\n",
            ""},
           {{"rollback", "web", "3"},
            {Reply(200, record)},
            {"POST /configsets/web/versions/3/restore"},
            0,
            record + "\n",
            ""},
           {{"audit", "--limit=2"},
            {Reply(200, audit)},
            {"GET /audit?limit=2"},
            0,
            "TIME                  ACTION            TARGET  ACTOR  REMOTE     COUNT\n"
            "2026-12-15T13:05:00Z  signature_failed  k-1     k-1    127.0.0.1     12\n"
            "2026-12-15T13:04:00Z  replace           web     k-1    ::1            1\n",
            ""},
           // Values stay hidden unless asked for.
           {{"diff", "web"},
            {Reply(200, "[" + Version(3, "replace", "") + "," + Version(2, "create", "") + "]"),
             Reply(200, v2), Reply(200, v3)},
            {"GET /configsets/web/versions?limit=2", "GET /configsets/web/versions/2",
             "GET /configsets/web/versions/3"},
            0,
            "version 2 (create) -> version 3 (replace)\nchanged  B\nremoved  C\nadded    D\n",
            ""},
           {{"diff", "web", "2", "3", "--show-values"},
            {Reply(200, v2), Reply(200, v3)},
            {"GET /configsets/web/versions/2", "GET /configsets/web/versions/3"},
            0,
            "version 2 (create) -> version 3 (replace)\nchanged  B: \"old\" -> \"new\"\n"
            "removed  C (was \"gone\")\nadded    D = \"s3cret\"\n",
            ""},
           {{"diff", "web", "3"},
            {Reply(200, "[" + Version(4, "lock", "") + "]"), Reply(200, v3), Reply(200, v4)},
            {"GET /configsets/web/versions?limit=1", "GET /configsets/web/versions/3",
             "GET /configsets/web/versions/4"},
            0,
            "version 3 (replace) -> version 4 (lock)\nstate    writable -> locked\n",
            ""},
           {{"diff", "web", "3", "3"},
            {Reply(200, v3), Reply(200, v3)},
            {"GET /configsets/web/versions/3", "GET /configsets/web/versions/3"},
            0,
            "version 3 (replace) -> version 3 (replace)\nno differences\n",
            ""},
           // The first version has nothing before it.
           {{"diff", "web"},
            {Reply(200, "[" + Version(1, "create", "") + "]"),
             Reply(200, Version(1, "create", R"({"A":"1"})"))},
            {"GET /configsets/web/versions?limit=2", "GET /configsets/web/versions/1"},
            0,
            "(nothing) -> version 1 (create)\nadded    A\n",
            ""},
           {{"diff", "web"},
            {Reply(200, "[]")},
            {"GET /configsets/web/versions?limit=2"},
            1,
            "",
            "No versions of config set \"web\" are kept\n"},
           {{"diff", "web", "9", "3"},
            {Reply(404, not_found)},
            {"GET /configsets/web/versions/9"},
            1,
            "",
            "Version 9 of config set \"web\" is not kept\n"},
           // Answers of another shape fail plainly.
           {{"history", "web"},
            {Reply(200, R"({"version":1})")},
            {"GET /configsets/web/versions"},
            1,
            "",
            "json: cannot unmarshal object into a list of versions\n"},
           {{"diff", "web", "1", "2"},
            {Reply(200, R"({"version":1,"key_values":["A"]})")},
            {"GET /configsets/web/versions/1"},
            1,
            "",
            "json: cannot unmarshal array into field \"key_values\" of type map[string]string\n"},
           {{"audit"},
            {Reply(200, "[1]")},
            {"GET /audit"},
            1,
            "",
            "json: cannot unmarshal number into an audit event\n"},
           {{"rollback", "web", "9"},
            {Reply(404, not_found)},
            {"POST /configsets/web/versions/9/restore"},
            1,
            "",
            "Error: 404 Not Found\nNot Found\n\n"},
       }) {
    // Taken before queuing, so SentSince skips whatever earlier cases sent.
    const size_t before = server.Requests().size();
    // The server answers in queue order, so the replies must match the order in which the command
    // makes its requests.
    for (const ScriptedResponse& reply : c.replies) server.Enqueue(reply);
    auto run = Quelto(c.args, "", kEnvCredentials);
    std::string label;
    // Joins the arguments with single spaces, e.g. "diff web 3", so a failure names its case.
    for (const std::string& arg : c.args) label += (label.empty() ? "" : " ") + arg;
    EXPECT_EQ(run.exit_status, c.exit_status) << label << ": " << run.Describe();
    EXPECT_EQ(run.out, c.out) << label;
    EXPECT_EQ(run.err, c.err) << label;
    // Also shows that a command failing on its first reply, such as diff on a missing version 9,
    // stops without sending its other requests.
    EXPECT_EQ(SentSince(before), c.sent) << label;
  }
}

struct Condition {
  std::vector<std::string> options;
  const char* if_match;       // the header sent, or nullptr for none
  const char* if_none_match;  // likewise
  std::string refusal;        // standard error after a 412
};

// Each condition is run twice with the same arguments, first against a 200 reply to check the
// headers sent, then against a 412 to check how the refusal reads; plain import reports the bare
// status, while --if-hash and --create-only explain the failed condition.
TEST_F(HistoryCommands, ImportSendsItsConditionAndReadsA412Plainly) {
  // Gives import a file to read; both runs of every condition use it.
  work.WriteFile(".env", "A: one\n");
  // An upper-case hash; its case expects the same quoted lower-case If-Match and refusal text as
  // kHash, so the hash is lowered before use.
  const std::string upper(64, 'A');
  for (const Condition& c : std::vector<Condition>{
           {{}, nullptr, nullptr, "Error: 412 Precondition Failed\nPrecondition Failed\n\n"},
           {{"--if-hash", kHash},
            "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"",
            nullptr,
            "Not imported: config set \"web\" changed since " + kHash + " (or does not exist)\n"},
           {{"--if-hash", upper},
            "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"",
            nullptr,
            "Not imported: config set \"web\" changed since " + kHash + " (or does not exist)\n"},
           {{"--create-only"}, nullptr, "*", "Not imported: config set \"web\" already exists\n"},
       }) {
    std::vector<std::string> args{"import", "web", ".env"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string record =
        R"({"account_id":"acc","name":"web","key_values":{"A":"one"},"state":"writable","hash":"h"})";

    const size_t before = server.Requests().size();
    // Only one reply is queued, so the run must make exactly one request.
    server.Enqueue(Reply(200, record));
    auto accepted = Quelto(args, "", kEnvCredentials);
    EXPECT_EQ(accepted.exit_status, 0) << accepted.Describe();
    EXPECT_EQ(accepted.out, record + "\n");
    // Asserted rather than expected so that back() below reads the request this run made.
    ASSERT_EQ(server.Requests().size(), before + 1);
    const RecordedRequest sent = server.Requests().back();
    EXPECT_EQ(sent.method + " " + sent.target, "POST /configsets");
    const std::string* if_match = sent.Header("If-Match");
    const std::string* if_none_match = sent.Header("If-None-Match");
    // An absent header and a null expectation both become "(none)", so either side being missing
    // still compares as text.
    EXPECT_EQ(if_match ? *if_match : "(none)", c.if_match ? c.if_match : "(none)");
    EXPECT_EQ(if_none_match ? *if_none_match : "(none)",
              c.if_none_match ? c.if_none_match : "(none)");

    // The reason phrase is set apart from the body, and the plain import case expects it after the
    // code in its first line.
    ScriptedResponse precondition_failed =
        Reply(412, R"({"errors":[{"status":"Precondition Failed","code":412}]})");
    precondition_failed.reason = "Precondition Failed";
    server.Enqueue(precondition_failed);
    auto refused = Quelto(args, "", kEnvCredentials);
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, c.refusal);
  }
}

struct HistoryRefusal {
  std::vector<std::string> args;
  std::string first_line;  // of standard error
};

// Each case must exit 1 with nothing on standard output, and the check after the loop shows that
// no case reached the server.
TEST_F(HistoryCommands, RefuseBadArgumentsBeforeSending) {
  // Lets the import cases get past reading their file, so their refusals come from the options.
  work.WriteFile(".env", "A: one\n");
  const std::string bad_name =
      "Incorrect Usage: Invalid config set name \"a/b\": use letters, digits, \"-\" and \"_\"";
  for (const HistoryRefusal& c : std::vector<HistoryRefusal>{
           {{"history"}, "Wrong number of arguments"},
           {{"history", "a/b"}, bad_name},
           {{"diff", "a/b"}, bad_name},
           {{"rollback", "a/b", "1"}, bad_name},
           {{"history", "web", "--limit", "0"},
            "Incorrect Usage: Invalid --limit \"0\": use a whole number from 1 to 1000"},
           {{"audit", "--limit", "1001"},
            "Incorrect Usage: Invalid --limit \"1001\": use a whole number from 1 to 1000"},
           {{"audit", "--limit", "-1"},
            "Incorrect Usage: Invalid --limit \"-1\": use a whole number from 1 to 1000"},
           {{"audit", "--output", "yaml"},
            "Incorrect Usage: Unknown output format \"yaml\" (use table or json)"},
           {{"audit", "x"}, "Wrong number of arguments"},
           {{"rollback", "web"}, "Wrong number of arguments"},
           {{"rollback", "web", "0"},
            "Incorrect Usage: Invalid version \"0\": use a whole number of 1 or more"},
           {{"rollback", "web", "3?x=1"},
            "Incorrect Usage: Invalid version \"3?x=1\": use a whole number of 1 or more"},
           {{"diff", "web", "1", "99999999999999999999"},
            "Incorrect Usage: Invalid version \"99999999999999999999\": use a whole number of 1 "
            "or more"},
           {{"diff"}, "Wrong number of arguments"},
           {{"diff", "web", "1", "2", "3"}, "Wrong number of arguments"},
           {{"import", "web", ".env", "--create-only", "--if-hash", kHash},
            "Incorrect Usage: --if-hash and --create-only exclude each other"},
           {{"import", "web", ".env", "--if-hash", "0123456789ab"},
            "Incorrect Usage: Invalid --if-hash \"0123456789ab\": use the set's full hash of 64 "
            "hex digits (list --output json)"},
           {{"import", "web", ".env", "--if-hash", kHash.substr(1) + "\"\r\nX-Evil: 1"},
            "Incorrect Usage: Invalid --if-hash \"" + kHash.substr(1) +
                "\"\\r\\nX-Evil: 1\": use the set's full hash of 64 hex digits (list --output "
                "json)"},
       }) {
    // The limit must lie between 1 and 1000; a version must be a whole number of 1 or more with
    // nothing after it, so "3?x=1" cannot reach the URL, and 99999999999999999999 has 20 digits,
    // beyond what a 64-bit integer holds.
    auto run = Quelto(c.args, "", kEnvCredentials);
    EXPECT_EQ(run.exit_status, 1) << run.Describe();
    EXPECT_EQ(run.out, "");
    // Only the first line is compared; the raw CR LF in the last case shows as the text \r\n, so
    // that whole value stays on the first line.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first_line);
  }
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace quelto::cli

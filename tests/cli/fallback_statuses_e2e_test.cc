// Which answers of the service let --fallback use the offline copy: only
// those that say the service itself is unreachable (502, 503, 504); a 401,
// 403 or 404 removes the copy instead, and any other error keeps it unused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "client_credentials.h"
#include "client_process.h"
#include "model/config_map.h"

namespace quelto::cli {
namespace {

using quelto::testing::ScriptedResponse;
using testing::kSecret;

// A 200 carries a set holding A='kept'. Every other status carries an error body whose status text
// "no" later appears on stderr. Reasons are given only for 502, 503 and 504, the ones the warning
// quotes.
ScriptedResponse Answer(int status) {
  ScriptedResponse response;
  response.status = status;
  if (status == 502) response.reason = "Bad Gateway";
  if (status == 503) response.reason = "Service Unavailable";
  if (status == 504) response.reason = "Gateway Timeout";
  if (status == 200) {
    ConfigMap cfg;
    cfg.name = "web";
    cfg.key_values = KeyValues{{"A", "kept"}};
    response.body = cfg.ToJson();
  } else {
    response.body = R"({"errors":[{"status":"no","code":1}]})";
  }
  return response;
}

class FallbackStatuses : public ::testing::Test, protected testing::ClientProcess {
 protected:
  // Runs env web --fallback with credentials taken from the environment.
  quelto::testing::SubprocessResult Env() {
    return Quelto({"env", "web", "--fallback"}, "",
                  {{"QUELTO_API_KEY", "KEY-1"}, {"QUELTO_API_SECRET", kSecret}});
  }
  // Counts the entries in the cache directory, or 0 while it does not exist.
  size_t Copies() {
    const std::string dir = home.Join(".quelto/cache");
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
};

TEST_F(FallbackStatuses, OnlyGatewayAnswersFallBack) {
  struct Case {
    int status;
    const char* warning;  // empty: the service's error, no fallback
    size_t copies_after;
  };
  const Case cases[] = {
      {502,
       "warning: using the offline copy of \"web\" fetched 0s ago: the service answered "
       "502 Bad Gateway\n",
       1},
      {503,
       "warning: using the offline copy of \"web\" fetched 0s ago: the service answered "
       "503 Service Unavailable\n",
       1},
      {504,
       "warning: using the offline copy of \"web\" fetched 0s ago: the service answered "
       "504 Gateway Timeout\n",
       1},
      {500, "", 1},
      {429, "", 1},
      {400, "", 1},
      {401, "", 0},
      {403, "", 0},
      {404, "", 0},
  };
  // Each case first fetches with a 200 so that exactly one copy exists; this also rewrites the
  // copy after a case that removed it. Then the status under test is answered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.Enqueue(Answer(200));
    auto fetched = Env();
    ASSERT_EQ(fetched.exit_status, 0) << fetched.Describe();
    ASSERT_EQ(Copies(), 1u);
    server.Enqueue(Answer(c.status));
    auto run = Env();
    // A non-empty warning marks the cases that fall back to the copy.
    if (*c.warning != '\0') {
      EXPECT_EQ(run.exit_status, 0) << run.Describe();
      EXPECT_EQ(run.out, "A='kept'\n");
      // The age is whole seconds: a slow run may show 1s.
      const std::string want = c.warning;
      // Only the two characters "0s" of the age are skipped: the text before it and after it must
      // match, and stderr must hold exactly one line.
      const size_t age_at = want.find("0s ago");
      EXPECT_TRUE(run.err.starts_with(want.substr(0, age_at))) << run.err;
      EXPECT_TRUE(run.err.ends_with(want.substr(age_at + 2))) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    } else {
      EXPECT_EQ(run.exit_status, 1) << run.Describe();
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err.find("offline"), std::string::npos) << run.err;
      // The error body's status text "no" must end a line of stderr, which shows the service's own
      // error was reported.
      EXPECT_NE(run.err.find("no\n"), std::string::npos) << run.err;
    }
    EXPECT_EQ(Copies(), c.copies_after);
  }
}

}  // namespace
}  // namespace quelto::cli

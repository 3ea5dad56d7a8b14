// quelto-server's options: defaults, environment variables, and options
// winning over them.
#include "server/admin/command_line.h"

#include <gtest/gtest.h>

#include <map>

namespace quelto::server {
namespace {

// The lambda captures the map by value, so the lookup stays valid after the argument is gone; an
// unset name gives nullopt, like a missing variable.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Checks three layers in turn: built-in defaults, then environment variables over them, then
// options over both.
TEST(ServeOptions, DefaultsThenVariablesThenOptions) {
  auto defaults = ParseServeOptions({}, FakeEnv({}));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->listen_host, "127.0.0.1");
  EXPECT_EQ(defaults->listen_port, 8080);
  EXPECT_EQ(defaults->store.store, "sqlite:quelto.db");
  EXPECT_EQ(defaults->max_body, 65536u);
  // Only a lower bound is checked for threads, because the default is not a fixed number.
  EXPECT_GE(defaults->threads, 1);
  EXPECT_TRUE(defaults->allowed_origins.empty());
  EXPECT_EQ(defaults->issuer_prefix, "https://securetoken.google.com/");
  EXPECT_EQ(defaults->max_connections_per_address, 256u);
  EXPECT_EQ(defaults->max_sets_per_account, 10000u);
  EXPECT_EQ(defaults->max_credentials_per_account, 100u);

  // The same env is reused for the options case below, so every value there must come from an
  // option to win.
  auto env = FakeEnv({{"QUELTO_LISTEN", "[::1]:9000"},
                      {"QUELTO_STORE", "postgresql://db/q"},
                      {"QUELTO_ALLOWED_ORIGINS", "https://a.example, https://b.example,"},
                      {"QUELTO_MAX_BODY", "100"},
                      {"QUELTO_THREADS", "3"},
                      {"QUELTO_MAX_CONNECTIONS_PER_ADDRESS", "16"},
                      {"QUELTO_PROJECT_ID", "proj"},
                      {"QUELTO_SECRET_KEY_FILE", "/k"},
                      {"QUELTO_MAX_SETS_PER_ACCOUNT", "20"},
                      {"QUELTO_MAX_CREDENTIALS_PER_ACCOUNT", "3"}});
  auto from_env = ParseServeOptions({}, env);
  ASSERT_TRUE(from_env.ok()) << from_env.error().message();
  // The brackets around an IPv6 host are removed, and the port is split off after them.
  EXPECT_EQ(from_env->listen_host, "::1");
  EXPECT_EQ(from_env->listen_port, 9000);
  EXPECT_EQ(from_env->store.store, "postgresql://db/q");
  // The origin list is split on commas, spaces are trimmed and the empty entry after the trailing
  // comma is dropped.
  EXPECT_EQ(from_env->allowed_origins,
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(from_env->max_body, 100u);
  EXPECT_EQ(from_env->threads, 3);
  EXPECT_EQ(from_env->max_connections_per_address, 16u);
  EXPECT_EQ(from_env->project_id, "proj");
  EXPECT_EQ(from_env->store.secret_key_file, "/k");
  EXPECT_EQ(from_env->max_sets_per_account, 20u);
  EXPECT_EQ(from_env->max_credentials_per_account, 3u);

  // Mixes "--opt value" and "--opt=value" forms; both must be accepted.
  auto from_options =
      ParseServeOptions({"--listen", "localhost:0", "--store=sqlite:x.db", "--allowed-origin",
                         "https://c.example", "--allowed-origin", "https://d.example", "--max-body",
                         "7", "--threads=2", "--max-connections-per-address=4", "--max-sets-per-account", "5",
                         "--max-credentials-per-account=1"},
                        env);
  ASSERT_TRUE(from_options.ok()) << from_options.error().message();
  EXPECT_EQ(from_options->listen_host, "127.0.0.1");
  EXPECT_EQ(from_options->listen_port, 0);
  EXPECT_EQ(from_options->store.store, "sqlite:x.db");
  // Repeated --allowed-origin options build a list that replaces the environment's list instead of
  // adding to it.
  EXPECT_EQ(from_options->allowed_origins,
            (std::vector<std::string>{"https://c.example", "https://d.example"}));
  EXPECT_EQ(from_options->max_body, 7u);
  EXPECT_EQ(from_options->threads, 2);
  EXPECT_EQ(from_options->max_connections_per_address, 4u);
  EXPECT_EQ(from_options->max_sets_per_account, 5u);
  EXPECT_EQ(from_options->max_credentials_per_account, 1u);
}

// Each argument list is parsed alone and must be refused: a listen value with no host or a bad
// port, zero or negative counts, a non-numeric or missing value, an unknown option, a stray
// positional argument, an empty store, an unknown log format, and --tls-key given alone.
TEST(ServeOptions, RefusesMalformedValues) {
  const std::vector<std::vector<std::string>> cases = {
      {"--listen", "8080"},
      {"--listen", "host:99999"},
      {"--listen", "host:"},
      {"--max-body", "0"},
      {"--max-body", "-1"},
      {"--threads", "lots"},
      {"--threads"},
      {"--unknown", "x"},
      {"extra"},
      {"--store", ""},
      {"--max-connections-per-address", "0"},
      {"--log-format", "xml"},
      {"--tls-key", "k.pem"},
      {"--max-sets-per-account", "0"},
      {"--max-credentials-per-account", "x"},
  };
  for (const auto& args : cases) {
    // Only the first argument is printed, as a label for a failing case.
    EXPECT_FALSE(ParseServeOptions(args, FakeEnv({})).ok()) << args[0];
  }
  // Environment values are checked as well: zero threads from QUELTO_THREADS is refused.
  EXPECT_FALSE(ParseServeOptions({}, FakeEnv({{"QUELTO_THREADS", "0"}})).ok());
}

// Unlike the other counts, both retention counts accept zero; the defaults are 50 versions and 90
// days.
TEST(ServeOptions, RetentionCountsTakeZero) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int versions;  // -1: refused
    int days;
  };
  // The third case shows an option overriding the environment (3 over 9). Negative, non-numeric
  // and too-large (36501 days) values are refused.
  const Case cases[] = {
      {{}, {}, 50, 90},
      {{}, {{"QUELTO_KEEP_VERSIONS", "0"}, {"QUELTO_KEEP_AUDIT_DAYS", "7"}}, 0, 7},
      {{"--keep-versions", "3", "--keep-audit-days=0"}, {{"QUELTO_KEEP_VERSIONS", "9"}}, 3, 0},
      {{"--keep-versions", "-1"}, {}, -1, 0},
      {{"--keep-versions", "00x"}, {}, -1, 0},
      {{"--keep-audit-days", "36501"}, {}, -1, 0},
  };
  for (const Case& c : cases) {
    auto parsed = ParseServeOptions(c.args, FakeEnv(c.env));
    // A versions value of -1 marks a refused case, and then days is not checked.
    if (c.versions < 0) {
      EXPECT_FALSE(parsed.ok()) << c.args[0] << " " << c.args[1];
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->keep_versions, c.versions);
    EXPECT_EQ(parsed->keep_audit_days, c.days);
  }
}

// The console is on by default. --no-console wins over --console in either order, --console wins
// over an environment "off", and a value that is not a boolean is refused.
TEST(ServeOptions, ConsoleOnUnlessSwitchedOff) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int console;  // -1: refused
  };
  const Case cases[] = {
      {{}, {}, 1},
      {{"--no-console"}, {}, 0},
      {{}, {{"QUELTO_CONSOLE", "false"}}, 0},
      {{"--console"}, {{"QUELTO_CONSOLE", "off"}}, 1},
      {{"--console", "--no-console"}, {}, 0},
      {{"--no-console", "--console"}, {}, 0},
      {{"--console=false"}, {}, 0},
      {{}, {{"QUELTO_CONSOLE", "maybe"}}, -1},
      {{"--no-console=perhaps"}, {}, -1},
  };
  for (const Case& c : cases) {
    auto parsed = ParseServeOptions(c.args, FakeEnv(c.env));
    // Uses a label because c.args may be empty, so c.args[0] cannot always be printed.
    const std::string args = c.args.empty() ? "(none)" : c.args[0];
    if (c.console < 0) {
      EXPECT_FALSE(parsed.ok()) << args;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << args << ": " << parsed.error().message();
    EXPECT_EQ(parsed->console, c.console == 1) << args;
  }
}

// since defaults to 0 when it is not given, and the store comes from QUELTO_STORE.
TEST(AuditCommandLine, ReadsAccountAndSince) {
  auto all = ParseAuditCommand({"--account", "a@b"}, FakeEnv({{"QUELTO_STORE", "sqlite:z.db"}}));
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(all->account, "a@b");
  EXPECT_EQ(all->since, 0);
  EXPECT_EQ(all->store.store, "sqlite:z.db");
  auto since = ParseAuditCommand({"--account=a", "--since", "2026-01-02T03:04:05+01:00"}, FakeEnv({}));
  ASSERT_TRUE(since.ok()) << since.error().message();
  // The +01:00 offset is applied, so since holds seconds since the epoch in UTC.
  EXPECT_EQ(since->since, 1767319445);
  // Refused: no --account (the empty list and the bare --since), an unparsable time, a stray
  // positional argument, and --name, which audit does not take.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"--since", "2026-01-02T03:04:05Z"}, {"--account", "a", "--since", "yesterday"},
           {"--account", "a", "extra"}, {"--account", "a", "--name", "x"}}) {
    EXPECT_FALSE(ParseAuditCommand(bad, FakeEnv({})).ok());
  }
}

TEST(CredentialsCommandLine, ParsesEachAction) {
  // The action word comes first; options follow it.
  auto issue = ParseCredentialsCommand({"issue", "--account", "a@b", "--name", "ci"}, FakeEnv({}));
  ASSERT_TRUE(issue.ok());
  EXPECT_EQ(issue->action, CredentialsCommand::Action::kIssue);
  EXPECT_EQ(issue->account, "a@b");
  EXPECT_EQ(issue->name, "ci");

  // --store overrides QUELTO_STORE, just as for serve.
  auto revoke = ParseCredentialsCommand({"revoke", "KEY", "--store", "sqlite:y.db"},
                                        FakeEnv({{"QUELTO_STORE", "sqlite:z.db"}}));
  ASSERT_TRUE(revoke.ok());
  EXPECT_EQ(revoke->api_key, "KEY");
  EXPECT_EQ(revoke->store.store, "sqlite:y.db");

  // Refused: no action, an unknown action, a bare issue, list with options it does not take, and
  // revoke with zero or two keys.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{},
                                             {"rotate"},
                                             {"issue"},
                                             {"list", "--name", "x", "--account", "a"},
                                             {"revoke"},
                                             {"revoke", "a", "b"}}) {
    EXPECT_FALSE(ParseCredentialsCommand(bad, FakeEnv({})).ok());
  }
}

}  // namespace
}  // namespace quelto::server

/*
 * Turns argument vectors into typed command structs for serve, audit, seal-values and credentials.
 * Each parser first runs SplitArgs with its own list of accepted options, so unknown ones fail
 * early. It then reads values through Setting, where the last repeat of an option hides its
 * environment variable, and checks numbers with ParsePositive or ParseCount. Failures come back as
 * Result errors carrying a usage message, not as exits. ReadStoreOptions is shared, so --store and
 * --secret-key-file behave alike in every command.
 */
#include "server/admin/command_line.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <thread>

#include "model/rfc3339.h"

namespace quelto::server {

// Help text written by hand: the defaults and limits it states must be kept in step with
// ServeOptions and the limits passed to the parsers below.
const char kUsage[] =
    R"(Usage:
  quelto-server serve [options]
      --listen HOST:PORT        address to serve HTTP on (QUELTO_LISTEN, default 127.0.0.1:8080)
      --tls-cert PATH           PEM certificate (chain allowed): serve HTTPS (QUELTO_TLS_CERT)
      --tls-key PATH            PEM private key of --tls-cert (QUELTO_TLS_KEY); SIGHUP re-reads both
      --store URL               sqlite:PATH or postgresql://... (QUELTO_STORE, default sqlite:quelto.db)
      --allowed-origin ORIGIN   CORS origin of the web front end, repeatable
                                (QUELTO_ALLOWED_ORIGINS, comma-separated)
      --cert-url URL            ID-token signing certificates (QUELTO_CERT_URL)
      --project-id ID           identity project id (QUELTO_PROJECT_ID; unset refuses ID tokens)
      --issuer-prefix TEXT      prefix of the "iss" claim (QUELTO_ISSUER_PREFIX)
      --max-body BYTES          largest request body accepted (QUELTO_MAX_BODY, default 65536)
      --threads N               worker threads (QUELTO_THREADS, default: number of cores)
      --write-threads N         threads that serve requests which change something while they
                                wait for the store's commit (QUELTO_WRITE_THREADS, default 64;
                                0 serves them on the worker threads)
      --store-connections N     database connections kept at most (QUELTO_STORE_CONNECTIONS,
                                default: worker threads + 16)
      --secret-key-file PATH    key that encrypts API secrets and config values at rest
                                (QUELTO_SECRET_KEY_FILE;
                                default quelto.key beside a SQLite database, created 0600;
                                required for PostgreSQL)
      --max-connections-per-address N
                                open connections from one client address
                                (QUELTO_MAX_CONNECTIONS_PER_ADDRESS, default 256)
      --metrics-listen HOST:PORT  serve Prometheus metrics at /metrics on this separate address
                                (QUELTO_METRICS_LISTEN, default off)
      --log-format text|json    request log as text lines or one JSON object per line
                                (QUELTO_LOG_FORMAT, default text)
      --max-sets-per-account N  config sets one account may hold
                                (QUELTO_MAX_SETS_PER_ACCOUNT, default 10000)
      --max-credentials-per-account N
                                credentials one account may hold
                                (QUELTO_MAX_CREDENTIALS_PER_ACCOUNT, default 100)
      --require-request-binding refuse API-key requests without the binding signature
                                (QUELTO_REQUIRE_REQUEST_BINDING=true; default off)
      --console, --no-console   serve the web console at /console/, or not
                                (QUELTO_CONSOLE=true|false, default on)
      --keep-versions N         versions kept per config set, 0 records none
                                (QUELTO_KEEP_VERSIONS, default 50)
      --keep-audit-days D       days of audit events kept, 0 records none
                                (QUELTO_KEEP_AUDIT_DAYS, default 90)
  quelto-server credentials issue --account ACCOUNT [--name LABEL] [--store URL] [--secret-key-file PATH]
  quelto-server credentials list --account ACCOUNT [--store URL] [--secret-key-file PATH]
  quelto-server credentials revoke APIKEY [--store URL] [--secret-key-file PATH]
  quelto-server audit --account ACCOUNT [--since TIME] [--store URL] [--secret-key-file PATH]
      the account's audit events at or after TIME (RFC 3339), newest first, one JSON
      object a line
  quelto-server seal-values [--store URL] [--secret-key-file PATH]
      seal the config values that an older release stored in the clear, in sets and
      versions; safe while servers run, and running it again changes nothing
  quelto-server help

Account ids are 1 to 128 characters of ASCII letters, digits, "_", "-", "." and "@".
)";

// Wraps getenv so parsers can take any lookup, such as a fixed map in tests. An unset variable
// gives nullopt, while a variable set to an empty string gives an empty string, which callers such
// as ReadStoreOptions treat as a set value.
EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

namespace {

// Splits "--name value" / "--name=value" options from positional arguments.
struct ParsedArgs {
  // A multimap keeps repeats of a name in argument order, so --allowed-origin can collect them all
  // and single-valued settings can take the last.
  std::multimap<std::string, std::string> options;
  // Arguments not starting with "--", plus a bare "--", which is kept as a positional rather than
  // ending option parsing.
  std::vector<std::string> positional;
};

// `flags` are options that stand alone ("--name" means "--name=true").
Result<ParsedArgs> SplitArgs(const std::vector<std::string>& args,
                             const std::vector<std::string>& known,
                             const std::vector<std::string>& flags = {}) {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "-x" and "--" are positionals, and callers that take none reject them as unexpected
    // arguments.
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      parsed.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // The first '=' splits name from value, so "--name=a=b" gives "a=b". "--name=" gives an empty
    // value instead of consuming the next argument.
    std::size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    bool is_known = false;
    bool is_flag = false;
    for (const std::string& k : known) is_known = is_known || k == name;
    for (const std::string& f : flags) is_flag = is_flag || f == name;
    if (!is_known && !is_flag) return Error("unknown option --" + name);
    // A bare flag means "true" and never takes the following argument; "--console=false" carries
    // its own value.
    if (!value && is_flag) value = "true";
    if (!value) {
      // Without '=', a known option takes the next argument whatever it looks like, so "--store
      // --listen" sets store to "--listen".
      if (i + 1 >= args.size()) return Error("option --" + name + " needs a value");
      value = args[++i];
    }
    parsed.options.emplace(name, *value);
  }
  return parsed;
}

// The option's last value, else the variable's, else nullopt.
std::optional<std::string> Setting(const ParsedArgs& parsed, const std::string& option,
                                   const EnvLookup& env, const std::string& variable) {
  auto range = parsed.options.equal_range(option);
  // Any occurrence of the option, even with an empty value, hides the environment variable.
  if (range.first != range.second) return std::prev(range.second)->second;
  return env(variable);
}

// Accepts only ASCII digits, with no sign or spaces. The 18-digit cap keeps value*10 within long
// long, whose largest 18-digit value is under 9.2e18, so the loop cannot overflow. "007" parses as
// 7, while "0" fails the range check.
Result<long long> ParsePositive(const std::string& text, const std::string& what, long long max) {
  if (text.empty() || text.size() > 18) return Error(what + " must be a positive number");
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error(what + " must be a positive number");
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > max) {
    return Error(what + " must be between 1 and " + std::to_string(max));
  }
  return value;
}

// "true"/"1"/"yes"/"on" or "false"/"0"/"no"/"off" (any case).
Result<bool> ParseSwitch(std::string text, const std::string& what) {
  // Lower-cases each byte through unsigned char, since tolower is undefined for negative char
  // values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "true" || text == "1" || text == "yes" || text == "on") return true;
  if (text == "false" || text == "0" || text == "no" || text == "off") return false;
  return Error(what + " must be true or false");
}

Result<int> ParseCount(const std::string& text, const std::string& what, int max) {
  // Only the exact text "0" means zero; "00" goes to ParsePositive, parses as 0 and fails. Any
  // failure is reworded to name the 0-to-max range.
  if (text == "0") return 0;
  auto n = ParsePositive(text, what, max);
  if (!n.ok()) return Error(what + " must be a number from 0 to " + std::to_string(max));
  return static_cast<int>(*n);
}

// The StoreOptions default survives when neither --store nor QUELTO_STORE is set, but an
// explicitly empty value is refused. The key file path is copied as given.
Status ReadStoreOptions(const ParsedArgs& parsed, const EnvLookup& env, StoreOptions& out) {
  if (auto store = Setting(parsed, "store", env, "QUELTO_STORE")) out.store = *store;
  if (out.store.empty()) return Error("--store must not be empty");
  if (auto key = Setting(parsed, "secret-key-file", env, "QUELTO_SECRET_KEY_FILE")) {
    out.secret_key_file = *key;
  }
  return {};
}

}  // namespace

// Splits at the last colon so "[::1]:8080" keeps its inner colons; stripping the brackets then
// gives host "::1". The port must be 1 to 5 digits before the range test, so "99999" parses and is
// refused as over 65535, while port 0 passes. host and port are assigned only once every check has
// passed.
Status ParseListenAddress(std::string_view text, std::string& host, unsigned short& port,
                          std::string_view option) {
  const std::string name(option);
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error(name + " must be HOST:PORT");
  std::string_view h = text.substr(0, colon);
  std::string_view p = text.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (p.empty() || p.size() > 5) return Error(name + " must be HOST:PORT");
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return Error(name + " must be HOST:PORT");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return Error(name + " port must be at most 65535");
  host = h.empty() ? "0.0.0.0" : h == "localhost" ? "127.0.0.1" : std::string(h);
  port = static_cast<unsigned short>(value);
  return {};
}

// Starts from the ServeOptions defaults and the core count, then applies each setting in turn. The
// first failing setting returns its error and later settings are not checked.
Result<ServeOptions> ParseServeOptions(const std::vector<std::string>& args, const EnvLookup& env) {
  auto parsed =
      SplitArgs(args,
                {"listen", "store", "allowed-origin", "cert-url", "project-id", "issuer-prefix",
                 "max-body", "threads", "secret-key-file", "max-connections-per-address",
                 "metrics-listen", "tls-cert", "tls-key", "log-format", "max-sets-per-account",
                 "max-credentials-per-account", "keep-versions", "keep-audit-days",
                 "write-threads", "store-connections"},
                {"require-request-binding", "console", "no-console"});
  if (!parsed.ok()) return parsed.error();
  if (!parsed->positional.empty()) {
    return Error("unexpected argument \"" + parsed->positional.front() + "\"");
  }
  ServeOptions options;
  // hardware_concurrency returns 0 when it cannot tell, so fall back to one thread.
  unsigned cores = std::thread::hardware_concurrency();
  options.threads = cores == 0 ? 1 : static_cast<int>(cores);
  Status store = ReadStoreOptions(*parsed, env, options.store);
  if (!store.ok()) return store.error();
  if (auto listen = Setting(*parsed, "listen", env, "QUELTO_LISTEN")) {
    Status ok = ParseListenAddress(*listen, options.listen_host, options.listen_port);
    if (!ok.ok()) return ok.error();
  }
  // If any --allowed-origin is given, all of them are kept and QUELTO_ALLOWED_ORIGINS is ignored
  // rather than merged.
  auto origins = parsed->options.equal_range("allowed-origin");
  if (origins.first != origins.second) {
    for (auto it = origins.first; it != origins.second; ++it) {
      options.allowed_origins.push_back(it->second);
    }
  } else if (auto list = env("QUELTO_ALLOWED_ORIGINS")) {
    // Reads a comma list, trimming outer spaces and dropping empty entries, so " a, ,b " yields
    // "a" and "b". The `<=` lets the text after the last comma be read. Once no comma is left,
    // comma becomes size() and start moves past it, ending the loop.
    std::size_t start = 0;
    while (start <= list->size()) {
      std::size_t comma = list->find(',', start);
      if (comma == std::string::npos) comma = list->size();
      std::string origin = list->substr(start, comma - start);
      while (!origin.empty() && origin.front() == ' ') origin.erase(0, 1);
      while (!origin.empty() && origin.back() == ' ') origin.pop_back();
      if (!origin.empty()) options.allowed_origins.push_back(origin);
      start = comma + 1;
    }
  }
  if (auto v = Setting(*parsed, "cert-url", env, "QUELTO_CERT_URL")) options.cert_url = *v;
  if (auto v = Setting(*parsed, "project-id", env, "QUELTO_PROJECT_ID")) options.project_id = *v;
  if (auto v = Setting(*parsed, "issuer-prefix", env, "QUELTO_ISSUER_PREFIX")) {
    options.issuer_prefix = *v;
  }
  if (auto v = Setting(*parsed, "max-body", env, "QUELTO_MAX_BODY")) {
    auto n = ParsePositive(*v, "--max-body", 1LL << 30);
    if (!n.ok()) return n.error();
    options.max_body = static_cast<std::size_t>(*n);
  }
  if (auto v = Setting(*parsed, "threads", env, "QUELTO_THREADS")) {
    auto n = ParsePositive(*v, "--threads", 1024);
    if (!n.ok()) return n.error();
    options.threads = static_cast<int>(*n);
  }
  if (auto v = Setting(*parsed, "write-threads", env, "QUELTO_WRITE_THREADS")) {
    auto n = ParseCount(*v, "--write-threads", 1024);
    if (!n.ok()) return n.error();
    options.write_threads = *n;
  }
  // Derived after --threads so the default follows the final thread count: 8 threads give 24
  // connections. An explicit --store-connections then replaces it.
  options.store_connections = options.threads + 16;
  if (auto v = Setting(*parsed, "store-connections", env, "QUELTO_STORE_CONNECTIONS")) {
    auto n = ParsePositive(*v, "--store-connections", 1024);
    if (!n.ok()) return n.error();
    options.store_connections = static_cast<int>(*n);
  }
  if (auto v = Setting(*parsed, "max-connections-per-address", env,
                       "QUELTO_MAX_CONNECTIONS_PER_ADDRESS")) {
    auto n = ParsePositive(*v, "--max-connections-per-address", 1'000'000);
    if (!n.ok()) return n.error();
    options.max_connections_per_address = static_cast<std::size_t>(*n);
  }
  // An empty address, from the option or the variable, leaves metrics off instead of failing as
  // HOST:PORT. `metrics` is set only after the address parses.
  if (auto v = Setting(*parsed, "metrics-listen", env, "QUELTO_METRICS_LISTEN"); v && !v->empty()) {
    Status ok =
        ParseListenAddress(*v, options.metrics_host, options.metrics_port, "--metrics-listen");
    if (!ok.ok()) return ok.error();
    options.metrics = true;
  }
  if (auto v = Setting(*parsed, "tls-cert", env, "QUELTO_TLS_CERT")) options.tls_cert = *v;
  if (auto v = Setting(*parsed, "tls-key", env, "QUELTO_TLS_KEY")) options.tls_key = *v;
  // Setting exactly one of the pair is an error. An empty value counts as unset, so "--tls-cert="
  // without a key passes.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    return Error("--tls-cert and --tls-key go together");
  }
  if (auto v = Setting(*parsed, "log-format", env, "QUELTO_LOG_FORMAT")) {
    if (*v != "text" && *v != "json") return Error("--log-format must be text or json");
    // Compared exactly, so "JSON" is refused.
    options.json_log = *v == "json";
  }
  // A bare flag gives "true", while "=off" or the variable with a false word turns binding off.
  if (auto v = Setting(*parsed, "require-request-binding", env, "QUELTO_REQUIRE_REQUEST_BINDING")) {
    auto on = ParseSwitch(*v, "--require-request-binding");
    if (!on.ok()) return on.error();
    options.require_request_binding = *on;
  }
  // --no-console wins over --console whatever their order: switching a
  // surface off must not be undone by a default elsewhere on the line.
  if (parsed->options.count("no-console") != 0) {
    // The last --no-console value decides, so "--no-console=false" turns the console on.
    auto off = ParseSwitch(std::prev(parsed->options.equal_range("no-console").second)->second,
                           "--no-console");
    if (!off.ok()) return off.error();
    options.console = !*off;
  } else if (auto v = Setting(*parsed, "console", env, "QUELTO_CONSOLE")) {
    auto on = ParseSwitch(*v, "--console");
    if (!on.ok()) return on.error();
    options.console = *on;
  }
  if (auto v = Setting(*parsed, "max-sets-per-account", env, "QUELTO_MAX_SETS_PER_ACCOUNT")) {
    auto n = ParsePositive(*v, "--max-sets-per-account", 1LL << 31);
    if (!n.ok()) return n.error();
    options.max_sets_per_account = static_cast<std::size_t>(*n);
  }
  if (auto v = Setting(*parsed, "max-credentials-per-account", env,
                       "QUELTO_MAX_CREDENTIALS_PER_ACCOUNT")) {
    auto n = ParsePositive(*v, "--max-credentials-per-account", 1LL << 31);
    if (!n.ok()) return n.error();
    options.max_credentials_per_account = static_cast<std::size_t>(*n);
  }

  if (auto v = Setting(*parsed, "keep-versions", env, "QUELTO_KEEP_VERSIONS")) {
    // ParseCount lets 0 through here and for --keep-audit-days. A zero day count makes
    // AuditRetention schedule no pruning.
    auto n = ParseCount(*v, "--keep-versions", 1000000);
    if (!n.ok()) return n.error();
    options.keep_versions = *n;
  }
  if (auto v = Setting(*parsed, "keep-audit-days", env, "QUELTO_KEEP_AUDIT_DAYS")) {
    auto n = ParseCount(*v, "--keep-audit-days", 36500);
    if (!n.ok()) return n.error();
    options.keep_audit_days = *n;
  }
  return options;
}

// --account is required, and its last value wins. Its format is checked later by RunAuditCommand,
// not here. Without --since, `since` stays 0, the start of the Unix epoch.
Result<AuditCommand> ParseAuditCommand(const std::vector<std::string>& args, const EnvLookup& env) {
  // Audit takes no flags. Only the store options fall back to environment variables; --account and
  // --since have none.
  auto parsed = SplitArgs(args, {"store", "secret-key-file", "account", "since"});
  if (!parsed.ok()) return parsed.error();
  if (!parsed->positional.empty()) {
    return Error("unexpected argument \"" + parsed->positional.front() + "\"");
  }
  AuditCommand command;
  Status store = ReadStoreOptions(*parsed, env, command.store);
  if (!store.ok()) return store.error();
  auto account = parsed->options.equal_range("account");
  if (account.first == account.second) return Error("audit needs --account");
  command.account = std::prev(account.second)->second;
  auto since = parsed->options.equal_range("since");
  if (since.first != since.second) {
    // Only the last --since is parsed, so an earlier malformed one is ignored.
    auto t = ParseRfc3339(std::prev(since.second)->second);
    if (!t.ok()) return Error("--since must be an RFC 3339 time, e.g. 2026-01-31T08:00:00Z");
    command.since = t->unix_seconds;
  }
  return command;
}

Result<SealValuesCommand> ParseSealValuesCommand(const std::vector<std::string>& args,
                                                 const EnvLookup& env) {
  auto parsed = SplitArgs(args, {"store", "secret-key-file"});
  if (!parsed.ok()) return parsed.error();
  if (!parsed->positional.empty()) {
    return Error("unexpected argument \"" + parsed->positional.front() + "\"");
  }
  SealValuesCommand command;
  Status store = ReadStoreOptions(*parsed, env, command.store);
  if (!store.ok()) return store.error();
  return command;
}

// The first argument picks the action and fixes which options SplitArgs accepts, so "revoke
// --account x" fails as an unknown option.
Result<CredentialsCommand> ParseCredentialsCommand(const std::vector<std::string>& args,
                                                   const EnvLookup& env) {
  if (args.empty()) return Error("credentials needs a command: issue, list or revoke");
  CredentialsCommand command;
  const std::string& action = args.front();
  std::vector<std::string> known = {"store", "secret-key-file"};
  if (action == "issue") {
    command.action = CredentialsCommand::Action::kIssue;
    known.insert(known.end(), {"account", "name"});
  } else if (action == "list") {
    command.action = CredentialsCommand::Action::kList;
    known.push_back("account");
  } else if (action == "revoke") {
    command.action = CredentialsCommand::Action::kRevoke;
  } else {
    return Error("unknown credentials command \"" + action + "\"");
  }
  auto parsed = SplitArgs(std::vector<std::string>(args.begin() + 1, args.end()), known);
  if (!parsed.ok()) return parsed.error();
  Status store = ReadStoreOptions(*parsed, env, command.store);
  if (!store.ok()) return store.error();
  // Follows the same last-value-wins rule as Setting, but with no environment fallback.
  auto last = [&](const std::string& name) -> std::optional<std::string> {
    auto range = parsed->options.equal_range(name);
    if (range.first == range.second) return std::nullopt;
    return std::prev(range.second)->second;
  };
  // revoke takes exactly one positional API key and never reads account or name. issue and list
  // refuse positionals.
  if (command.action == CredentialsCommand::Action::kRevoke) {
    if (parsed->positional.size() != 1) return Error("credentials revoke needs one API key");
    command.api_key = parsed->positional.front();
    return command;
  }
  if (!parsed->positional.empty()) {
    return Error("unexpected argument \"" + parsed->positional.front() + "\"");
  }
  auto account = last("account");
  if (!account) return Error("credentials " + action + " needs --account");
  command.account = *account;
  // name stays empty unless given; list does not accept --name, so it is always empty there.
  if (auto name = last("name")) command.name = *name;
  return command;
}

}  // namespace quelto::server

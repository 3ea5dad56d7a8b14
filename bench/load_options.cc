/*
 * Turns the load generator's command line and environment into a checked LoadOptions.
 * ParseLoadOptions reads flags in pairs and hands comma lists to ParseLevels and SplitCommas and
 * credential files to ReadCredentials. It checks how the options combine only after every flag is
 * read, so flag order does not matter, and it returns the first problem found as an Error. The
 * environment's key and secret are used only when no credentials file supplied any.
 */
#include "load_options.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace quelto::bench {
namespace {

// Each comma-separated item must parse to 1..10000, so "1,16,64" gives {1, 16, 64}. Because atoi
// reads non-numbers as 0, "16,x" and "1,,16" fail, while "16abc" is read as 16.
Result<std::vector<int>> ParseLevels(const std::string& text) {
  std::vector<int> levels;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    int n = std::atoi(item.c_str());
    if (n <= 0 || n > 10000) return Error("bad concurrency level: " + item);
    levels.push_back(n);
  }
  // Empty text yields no items and so fails here.
  if (levels.empty()) return Error("no concurrency level given");
  return levels;
}

// Empty items are kept, so "8080,,8081" has an empty middle port that the port check rejects. A
// trailing comma adds nothing, and empty text gives no ports, which fails as "--port is required".
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) items.push_back(item);
  return items;
}

// Only the first two words of a line count, as key and secret. Blank or whitespace-only lines are
// skipped, and a lone key fails the whole file.
Result<std::vector<std::pair<std::string, std::string>>> ReadCredentials(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error("cannot read " + path);
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, secret;
    if (!(words >> key)) continue;
    if (!(words >> secret)) return Error(path + ": a line without a secret");
    pairs.emplace_back(key, secret);
  }
  if (pairs.empty()) return Error(path + " holds no credentials");
  return pairs;
}

}  // namespace

Result<LoadOptions> ParseLoadOptions(int argc, char** argv) {
  LoadOptions o;
  std::string api_key, secret;
  if (const char* v = std::getenv("QUELTO_API_KEY")) api_key = v;
  if (const char* v = std::getenv("QUELTO_API_SECRET")) secret = v;
  // Flags are read in pairs. When a flag repeats, the later value replaces the earlier one; a
  // repeated --port, for example, replaces the whole list.
  for (int i = 1; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return Error("option without value: " + std::string(flag));
    std::string value = argv[i + 1];
    if (flag == "--host") {
      o.host = value;
    } else if (flag == "--port") {
      o.ports = SplitCommas(value);
    } else if (flag == "--target") {
      o.target = value;
    } else if (flag == "--mix") {
      o.mix = value;
    } else if (flag == "--connections") {
      auto levels = ParseLevels(value);
      if (!levels.ok()) return levels.error();
      o.connections = *levels;
    } else if (flag == "--seconds") {
      // atof, atoi and strtoull read a non-number as 0, so bad --seconds, --threads or --sets
      // values fail the range checks below.
      o.seconds = std::atof(value.c_str());
    } else if (flag == "--warmup") {
      o.warmup = std::atof(value.c_str());
    } else if (flag == "--max-requests") {
      o.max_requests = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--threads") {
      o.threads = std::atoi(value.c_str());
    } else if (flag == "--name") {
      o.name = value;
    } else if (flag == "--body-file") {
      o.body_file = value;
    } else if (flag == "--server-pid") {
      // Only a positive pid turns on memory sampling in main.
      o.server_pid = std::atoi(value.c_str());
    } else if (flag == "--label") {
      o.label = value;
    } else if (flag == "--tls-ca") {
      o.tls_ca = value;
    } else if (flag == "--sets") {
      o.sets = std::atoi(value.c_str());
    } else if (flag == "--credentials-file") {
      auto pairs = ReadCredentials(value);
      if (!pairs.ok()) return pairs.error();
      o.credentials = std::move(*pairs);
    } else if (flag == "--prefill") {
      if (value != "yes" && value != "no") return Error("--prefill takes yes or no");
      o.prefill = value == "yes";
    } else if (flag == "--new-connection-each") {
      if (value != "yes" && value != "no") return Error("--new-connection-each takes yes or no");
      o.new_connection_each = value == "yes";
    } else {
      return Error("unknown option: " + std::string(flag));
    }
  }
  if (o.ports.empty()) return Error("--port is required");
  for (const std::string& port : o.ports) {
    // Only digits are allowed, so "80a", "-1" and an empty item are rejected.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
      return Error("bad port: " + port);
    }
  }
  if (o.sets < 1 || o.sets > 1'000'000) return Error("--sets must lie in [1, 1000000]");
  if (o.target != "quelto" && o.target != "etcd" && o.target != "ceiling") {
    return Error("--target must be quelto, etcd or ceiling");
  }
  if (o.mix != "read" && o.mix != "write" && o.mix != "mixed") {
    return Error("--mix must be read, write or mixed");
  }
  // The ceiling server answers every request with one constant body, so only reads make sense
  // against it.
  if (o.target == "ceiling" && o.mix != "read") return Error("the ceiling serves reads only");
  // Both "write" and "mixed" send writes, and a write's body comes from this file.
  if (o.mix != "read" && o.body_file.empty()) return Error("writes need --body-file");
  // For example, --seconds 0 or --warmup 61 fails, while --seconds 120 --warmup 0 passes.
  if (o.seconds <= 0 || o.seconds > 120 || o.warmup < 0 || o.warmup > 60) {
    return Error("--seconds must lie in (0, 120] and --warmup in [0, 60]");
  }
  if (o.threads < 1 || o.threads > 64) return Error("--threads must lie in [1, 64]");
  if (o.prefill && o.target == "ceiling") return Error("the ceiling cannot be prefilled");
  if (o.prefill && o.body_file.empty()) return Error("--prefill needs --body-file");
  // The environment pair is only a fallback. When a credentials file was given, QUELTO_API_KEY and
  // QUELTO_API_SECRET are ignored.
  if (o.credentials.empty()) {
    if (api_key.empty() || secret.empty()) {
      return Error("give --credentials-file, or set QUELTO_API_KEY and QUELTO_API_SECRET");
    }
    o.credentials.emplace_back(api_key, secret);
  }
  return o;
}

}  // namespace quelto::bench

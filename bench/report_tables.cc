/*
 * Turns the collected results of a benchmark run into Markdown report sections and plot data. The
 * input is RunResults: load lines (JSON objects keyed by label, mix and connections, with rps,
 * latency percentiles, errors and error samples), server memory lines, client RSS lines, hyperfine
 * output and Google Benchmark output. Each section function reads these independently and returns
 * text ending in a blank line. A missing number reads as 0, which the formatters show as "n/a" or
 * "not measured" rather than as a result. FindLoad takes the first matching load line, while
 * MeanRate averages every repeated run of the same label, mix and level.
 */
#include "report_tables.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace quelto::bench {
namespace {

using nlohmann::json;

// The concurrency levels the load table, the side-by-side table and the plot data walk through, in
// this order.
const int kLevels[] = {1, 16, 64, 256};
// Row order of the load table. Other labels, such as "sqlite-tls" or "sqlite-64-sets", appear only
// in the sections that name them.
const char* const kServers[] = {"sqlite", "postgresql", "etcd", "ceiling"};
const char* const kMixes[] = {"read", "write", "mixed"};

// Formats with a fixed number of decimals, so Fixed(12.3456, 2) gives "12.35" and Fixed(0, 0)
// gives "0".
std::string Fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

std::string Rate(double rps) { return Fixed(rps, 0); }
// Input is in kB, so 20480 gives "20.0 MB".
std::string Mb(double kb) { return Fixed(kb / 1024.0, 1) + " MB"; }

double Num(const json& j, const char* key) {
  auto it = j.find(key);
  // Absent keys and non-numeric values both read as 0.0, the value every caller treats as not
  // measured.
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string ServerName(const std::string& label) {
  static const std::map<std::string, std::string> names = {
      {"sqlite", "quelto-server, SQLite"},
      {"postgresql", "quelto-server, PostgreSQL"},
      {"etcd", "etcd (JSON gateway)"},
      {"ceiling", "ceiling (constant answer)"},
      {"sqlite-tls", "quelto-server, SQLite, HTTPS"},
  };
  auto it = names.find(label);
  // Unknown labels pass through as they stand, so "sqlite-64-sets" prints as itself.
  return it == names.end() ? label : it->second;
}

std::string LoadName(const std::string& label, const std::string& mix) {
  bool etcd = label == "etcd";
  // Any mix other than "read" or "write" is described as the 90/10 mix, the split
  // Workload::IsWrite gives "mixed".
  if (mix == "read") return etcd ? "range read" : "signed GET";
  if (mix == "write") return etcd ? "put" : "signed POST (create or replace)";
  return "90 % read / 10 % write";
}

double ReadRateOf(const RunResults& r, const std::string& label, const std::string& mix,
                  int connections) {
  // Returns the rps of the first matching line for whatever mix is passed; TargetsSection also
  // uses it for write rates. It is 0 when no line matches.
  const json* line = FindLoad(r, label, mix, connections);
  return line ? Num(*line, "rps") : 0.0;
}

double ReadRate(const RunResults& r, const std::string& label, int connections) {
  return ReadRateOf(r, label, "read", connections);
}

std::string Ratio(double ours, double theirs) {
  // Either side at 0 means a measurement is missing, so the ratio is "n/a" rather than 0 or
  // infinity. For 30000 and 12000 it gives "2.50x".
  if (ours <= 0 || theirs <= 0) return "n/a";
  return Fixed(ours / theirs, 2) + "x";
}

std::string Verdict(bool measured, bool met) {
  // A goal with a missing side is never reported as missed; the bold marks a measured miss in the
  // Markdown.
  if (!measured) return "not measured";
  return met ? "met" : "**missed**";
}

const json* FindHyperfine(const RunResults& r, const std::string& prefix) {
  if (!r.hyperfine.is_object() || !r.hyperfine.contains("results")) return nullptr;
  // rfind(prefix, 0) only matches at position 0, making this a starts-with test. The first such
  // command in hyperfine's order wins.
  for (const json& result : r.hyperfine["results"]) {
    if (result.value("command", "").rfind(prefix, 0) == 0) return &result;
  }
  return nullptr;
}

// The mean req/s of every run of a label, mix and concurrency; 0 if none.
double MeanRate(const RunResults& r, const std::string& label, const std::string& mix,
                int connections) {
  // Runs repeated in the ABBA order are separate load lines with the same key, so this averages
  // them where FindLoad would see only the first.
  double sum = 0;
  int runs = 0;
  for (const json& line : r.load) {
    if (line.value("label", "") == label && line.value("mix", "") == mix &&
        line.value("connections", 0) == connections) {
      sum += Num(line, "rps");
      ++runs;
    }
  }
  return runs > 0 ? sum / runs : 0.0;
}

// A table row: the results of one load label, and what the row calls them.
struct LabelledRow {
  // Matched against each load line's "label"; `what` is the text shown in the row.
  const char* label;
  const char* what;
};

}  // namespace

const json* FindLoad(const RunResults& r, const std::string& label, const std::string& mix,
                     int connections) {
  // The first line in file order wins, so a repeated run's latencies and errors come from its
  // first occurrence.
  for (const json& line : r.load) {
    if (line.value("label", "") == label && line.value("mix", "") == mix &&
        line.value("connections", 0) == connections) {
      return &line;
    }
  }
  return nullptr;
}

std::string TargetsSection(const RunResults& r) {
  std::string out = "## Targets\n\n| goal | measured | verdict |\n|---|---|---|\n";
  // All goals compare rates at 64 connections; a label not measured there yields 0 and a "not
  // measured" verdict.
  double ours = ReadRate(r, "sqlite", 64);
  double etcd = ReadRate(r, "etcd", 64);
  double ceiling = ReadRate(r, "ceiling", 64);
  out += "| signed GET at 64 connections at least 2x etcd's range read (SQLite) | " +
         Ratio(ours, etcd) + " | " + Verdict(ours > 0 && etcd > 0, ours >= 2 * etcd) + " |\n";
  out += "| signed GET at 64 connections at least 65 % of the ceiling (SQLite) | " +
         (ours > 0 && ceiling > 0 ? Fixed(100 * ours / ceiling, 0) + " %" : "n/a") + " | " +
         Verdict(ours > 0 && ceiling > 0, ours >= 0.65 * ceiling) + " |\n";

  double tls = ReadRate(r, "sqlite-tls", 64);
  double plain = ReadRate(r, "sqlite-plain", 64);
  out += "| signed GET over TLS at 64 keep-alive connections at least 0.8x plain HTTP | " +
         Ratio(tls, plain) + " | " + Verdict(tls > 0 && plain > 0, tls >= 0.8 * plain) + " |\n";

  double hot = ReadRateOf(r, "sqlite", "write", 64), etcd_put = ReadRateOf(r, "etcd", "write", 64);
  out += "| signed create or replace at 64 connections at least 1.0x etcd's put, one hot set "
         "(SQLite) | " +
         Ratio(hot, etcd_put) + " | " + Verdict(hot > 0 && etcd_put > 0, hot >= etcd_put) + " |\n";
  // Both sides average their repeated runs, unlike the hot-set row above, which takes the first
  // line of each label.
  double sets = MeanRate(r, "sqlite-64-sets", "write", 64);
  double keys = MeanRate(r, "etcd-64-keys", "write", 64);
  out += "| signed create or replace at 64 connections over 64 sets at least 1.0x etcd's put of "
         "64 keys (SQLite) | " +
         Ratio(sets, keys) + " | " + Verdict(sets > 0 && keys > 0, sets >= keys) + " |\n";
  double realistic = MeanRate(r, "postgresql-realistic", "write", 64);
  std::uint64_t pg_write_errors = 0;
  int pg_write_lines = 0;
  // Errors are summed over every level of both PostgreSQL write labels, so one failing level
  // misses the goal for all.
  for (const json& line : r.load) {
    std::string label = line.value("label", "");
    if ((label == "postgresql" || label == "postgresql-realistic") &&
        line.value("mix", "") == "write") {
      pg_write_errors += line.value("errors", std::uint64_t{0});
      ++pg_write_lines;
    }
  }
  out += "| PostgreSQL realistic writes (4 accounts x 1,000 sets) at least 3000 req/s at 64 "
         "connections | " +
         (realistic > 0 ? Rate(realistic) + " req/s" : "n/a") + " | " +
         Verdict(realistic > 0, realistic >= 3000) + " |\n";
  out += "| zero errors in PostgreSQL writes (hot set and realistic, every level) | " +
         std::to_string(pg_write_errors) + " errors in " + std::to_string(pg_write_lines) +
         " runs | " + Verdict(pg_write_lines > 0, pg_write_errors == 0) + " |\n";

  for (const char* store : {"sqlite", "postgresql"}) {
    double with = MeanRate(r, std::string(store) + "-history", "write", 64);
    double without = MeanRate(r, std::string(store) + "-no-history", "write", 64);
    out += "| create or replace at 64 connections with history at least 0.85x of "
           "`--keep-versions 0` (" +
           ServerName(store).substr(std::string("quelto-server, ").size()) + ") | " +
           Ratio(with, without) + " | " +
           Verdict(with > 0 && without > 0, with >= 0.85 * without) + " |\n";
  }

  std::uint64_t errors_256 = 0;
  int lines_256 = 0;
  for (const json& line : r.load) {
    std::string label = line.value("label", "");
    // Counts every mix at 256 connections for both stores, but only the plain "sqlite" and
    // "postgresql" labels.
    if ((label == "sqlite" || label == "postgresql") && line.value("connections", 0) == 256) {
      errors_256 += line.value("errors", std::uint64_t{0});
      ++lines_256;
    }
  }
  out += "| zero errors at 256 connections (every load, both stores) | " +
         std::to_string(errors_256) + " errors in " + std::to_string(lines_256) + " runs | " +
         Verdict(lines_256 > 0, errors_256 == 0) + " |\n";

  const json* get64 = FindLoad(r, "sqlite", "read", 64);
  double p99 = get64 ? Num(*get64, "p99_ms") : 0;
  out += "| p99 under 5 ms at 64 connections, signed GET on SQLite | " +
         (get64 ? Fixed(p99, 2) + " ms" : "n/a") + " | " + Verdict(get64 != nullptr, p99 < 5) +
         " |\n";

  // Both programs run directly: curl with headers signed just before its batch.
  const json* client = FindHyperfine(r, "quelto");
  const json* curl = FindHyperfine(r, "curl (signed before");
  // hyperfine reports seconds; the ratio is client over curl, so a lower client time is better and
  // 1.1x is the limit.
  double client_s = client ? Num(*client, "median") : 0;
  double curl_s = curl ? Num(*curl, "median") : 0;
  out += "| client wall time within 1.1x of curl (medians) | " + Ratio(client_s, curl_s) + " | " +
         Verdict(client_s > 0 && curl_s > 0, client_s <= 1.1 * curl_s) + " |\n";

  for (const json& s : r.servers) {
    std::string label = s.value("label", "");
    if (label != "sqlite" && label != "postgresql") continue;
    double idle = Num(s, "idle_rss_kb");
    // 20 × 1024 kB is the 20 MB limit, and only the two quelto stores are judged.
    out += "| idle server RSS under 20 MB (" + label + ") | " + Mb(idle) + " | " +
           Verdict(idle > 0, idle < 20 * 1024) + " |\n";
  }
  out +=
      "\nWith C connections always busy, mean latency is C divided by the throughput "
      "(Little's law): a p99 under 5 ms at 64 connections needs well over 12800 req/s.\n";
  return out + "\n";
}

std::string TlsSection(const RunResults& r) {
  const LabelledRow rows[] = {
      {"sqlite-plain", "plain HTTP, keep-alive"},
      {"sqlite-tls", "HTTPS, keep-alive"},
      {"sqlite-plain-new", "plain HTTP, a new connection per request"},
      {"sqlite-tls-new", "HTTPS, a full handshake per request"},
  };
  std::string out =
      "## TLS\n\nSigned GET on one SQLite service served twice, plain and over TLS "
      "(ECDSA P-256 certificate, OpenSSL's defaults), measured in turn in the same run. With a "
      "new connection per request, latency counts from the connect to the answer.\n\n"
      "| transport | connections | req/s | p50 | p99 | errors |\n|---|---|---|---|---|---|\n";
  bool any = false;
  // Rows keep the order of the table above; each label shows every one of its lines, at any level
  // or mix, in file order.
  for (const LabelledRow& row : rows) {
    for (const json& line : r.load) {
      if (line.value("label", "") != row.label) continue;
      any = true;
      out += std::string("| ") + row.what + " | " + std::to_string(line.value("connections", 0)) +
             " | " + Fixed(Num(line, "rps"), 0) + " | " + Fixed(Num(line, "p50_ms"), 2) +
             " ms | " + Fixed(Num(line, "p99_ms"), 2) + " ms | " +
             std::to_string(line.value("errors", std::uint64_t{0})) + " |\n";
    }
  }
  // With no matching line, the header and table are dropped and replaced by one sentence.
  if (!any) return "## TLS\n\nNot measured in this run.\n\n";
  return out + "\n";
}

std::string WritesSection(const RunResults& r) {
  const LabelledRow rows[] = {
      {"sqlite", "quelto-server, SQLite: one hot set"},
      {"sqlite-64-sets", "quelto-server, SQLite: 64 sets, one per connection"},
      {"etcd", "etcd put: one hot key"},
      {"etcd-64-keys", "etcd put: 64 keys, one per connection"},
      {"postgresql", "quelto-server, PostgreSQL: one hot set"},
      {"postgresql-realistic",
       "quelto-server, PostgreSQL: 4 accounts x 1,000 sets, each connection its own set"},
  };
  std::string out =
      "## Writes\n\nSigned create or replace (etcd: put of the same JSON) at 64 connections. The "
      "hot-set rows come from the load table above; the others ran after it, SQLite and etcd in "
      "turn, four times each in the order ABBA ABBA, then PostgreSQL's realistic case twice "
      "(rates are the means of the "
      "runs, latencies those of the first run).\n\n"
      "| load | req/s | p50 ms | p99 ms | errors |\n|---|---:|---:|---:|---:|\n";
  bool any = false;
  for (const LabelledRow& row : rows) {
    // A label gets a row only if it has a 64-connection write line. Its rate is the mean of all
    // such runs, its latencies come from the first run, and its errors are summed over all runs.
    const json* line = FindLoad(r, row.label, "write", 64);
    if (!line) continue;
    any = true;
    std::uint64_t errors = 0;
    for (const json& l : r.load) {
      if (l.value("label", "") == row.label && l.value("mix", "") == "write" &&
          l.value("connections", 0) == 64) {
        errors += l.value("errors", std::uint64_t{0});
      }
    }
    out += std::string("| ") + row.what + " | " + Rate(MeanRate(r, row.label, "write", 64)) +
           " | " + Fixed(Num(*line, "p50_ms"), 2) + " | " + Fixed(Num(*line, "p99_ms"), 2) + " | " +
           std::to_string(errors) + " |\n";
  }
  if (!any) return "## Writes\n\nNot measured in this run.\n\n";
  return out + "\n";
}

std::string HistorySection(const RunResults& r) {
  std::string out =
      "## History\n\nSigned POST (create or replace of one set) at 64 connections, each store "
      "served twice from one database: with history (every change also recorded as a version, "
      "the newest 50 kept, and an audit event) and with `--keep-versions 0` (no version "
      "recorded), loaded in turn, four times each in the order ABBA ABBA; the rates are the means "
      "of the runs.\n\n"
      "| store | with history req/s | `--keep-versions 0` req/s | ratio | p99 with / without "
      "|\n|---|---:|---:|---:|---:|\n";
  bool any = false;
  for (const char* store : {"sqlite", "postgresql"}) {
    const std::string with_label = std::string(store) + "-history";
    const std::string without_label = std::string(store) + "-no-history";
    const json* with = FindLoad(r, with_label, "write", 64);
    const json* without = FindLoad(r, without_label, "write", 64);
    // A store needs both its with-history and without-history lines; with only one of them it has
    // no row.
    if (!with || !without) continue;
    any = true;
    // The ratio puts history over no history, so 0.85x is the threshold TargetsSection checks.
    double a = MeanRate(r, with_label, "write", 64), b = MeanRate(r, without_label, "write", 64);
    out += "| " + ServerName(store).substr(std::string("quelto-server, ").size()) + " | " +
           Rate(a) + " | " + Rate(b) + " | " + Ratio(a, b) + " | " +
           Fixed(Num(*with, "p99_ms"), 2) + " / " + Fixed(Num(*without, "p99_ms"), 2) + " ms |\n";
  }
  if (!any) return "## History\n\nNot measured in this run.\n\n";
  return out + "\n";
}

std::string LoadSection(const RunResults& r) {
  std::string out =
      "## Service load\n\nEach row: keep-alive connections sending their next request as soon "
      "as the answer is in, every request freshly signed (including those to etcd and the "
      "ceiling, which ignore the signature, so the generator costs the same everywhere).\n\n"
      "| server | load | connections | req/s | p50 ms | p99 ms | p99.9 ms | errors |\n"
      "|---|---|---:|---:|---:|---:|---:|---:|\n";
  // The table's order comes from the fixed server, mix and level lists, not from the order of the
  // load lines. Each cell takes the first matching line.
  for (const char* label : kServers) {
    for (const char* mix : kMixes) {
      for (int c : kLevels) {
        const json* line = FindLoad(r, label, mix, c);
        if (!line) continue;
        out += "| " + ServerName(label) + " | " + LoadName(label, mix) + " | " + std::to_string(c) +
               " | " + Rate(Num(*line, "rps")) + " | " + Fixed(Num(*line, "p50_ms"), 2) + " | " +
               Fixed(Num(*line, "p99_ms"), 2) + " | " + Fixed(Num(*line, "p999_ms"), 2) + " | " +
               std::to_string(line->value("errors", std::uint64_t{0})) + " |\n";
      }
    }
  }
  std::string samples;
  // Every load line with errors is listed here, including labels that never appear in the table
  // above.
  for (const json& line : r.load) {
    if (line.value("errors", std::uint64_t{0}) == 0) continue;
    samples += "- " + ServerName(line.value("label", "")) + ", " + line.value("mix", "") + ", " +
               std::to_string(line.value("connections", 0)) + " connections:";
    // std::map groups repeated samples and sorts them by text. Three identical timeout samples
    // print once with "(3x)".
    std::map<std::string, int> seen;  // the same failure usually repeats
    for (const json& s : line.value("error_samples", json::array())) {
      if (s.is_string()) ++seen[s.get<std::string>()];
    }
    for (const auto& [text, count] : seen) {
      samples += " `" + text + "`" + (count > 1 ? " (" + std::to_string(count) + "x)" : "");
    }
    // The total is the line's error count, which can be larger than the number of samples kept.
    samples += " — " + std::to_string(line.value("errors", std::uint64_t{0})) + " errors\n";
  }
  if (!samples.empty()) out += "\nFirst errors seen:\n\n" + samples;
  return out + "\n";
}

std::string SideBySideSection(const RunResults& r) {
  std::string out =
      "## Side by side (reads)\n\nOur signed GET of one config set against etcd's range read "
      "of one key holding the same JSON, and against the ceiling answering a constant body of "
      "the same size. All servers run side by side and the reads go level by level across "
      "them, back to back, so that the rest of the machine's load touches them alike.\n\n"
      "| connections | SQLite req/s | PostgreSQL req/s | etcd req/s | ceiling req/s | SQLite / "
      "etcd | SQLite / ceiling | PostgreSQL / etcd | PostgreSQL / ceiling |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (int c : kLevels) {
    // A missing level shows as a rate of "0" with "n/a" ratios, so every level keeps its row.
    double s = ReadRate(r, "sqlite", c), p = ReadRate(r, "postgresql", c);
    double e = ReadRate(r, "etcd", c), k = ReadRate(r, "ceiling", c);
    out += "| " + std::to_string(c) + " | " + Rate(s) + " | " + Rate(p) + " | " + Rate(e) + " | " +
           Rate(k) + " | " + Ratio(s, e) + " | " + Ratio(s, k) + " | " + Ratio(p, e) + " | " +
           Ratio(p, k) + " |\n";
  }
  out += "\n![Throughput against concurrency](throughput.svg)\n\n";
  return out;
}

std::string MemorySection(const RunResults& r) {
  std::string out =
      "## Server memory\n\nIdle: VmRSS one second after start, before any signed request. "
      "Peak: VmHWM after the whole load on that server.\n\n"
      "| server | idle RSS | peak RSS (VmHWM) |\n|---|---:|---:|\n";
  // One row per server entry, in the order they were recorded.
  for (const json& s : r.servers) {
    out += "| " + ServerName(s.value("label", "")) + " | " + Mb(Num(s, "idle_rss_kb")) + " | " +
           Mb(Num(s, "peak_hwm_kb")) + " |\n";
  }
  return out + "\n";
}

std::string ClientSection(const RunResults& r) {
  std::string out =
      "## Client\n\nOne fetch of the config set against the local SQLite server, "
      "`quelto env bench --env-output json` against `curl` sending the same signed GET "
      "(hyperfine). The first two rows run each program directly, curl with headers signed "
      "just before its batch; the next two sign afresh for every curl run through a shell, "
      "with the signer's own cost shown apart. Peak memory: getrusage of the command itself "
      "(`bench/peak-rss`).\n\n"
      "| command | mean ms | ± ms | median ms | min ms | max ms | runs |\n"
      "|---|---:|---:|---:|---:|---:|---:|\n";
  if (r.hyperfine.is_object() && r.hyperfine.contains("results")) {
    for (const json& h : r.hyperfine["results"]) {
      // hyperfine's figures are in seconds and are multiplied by 1000 for milliseconds. The run
      // count is the length of the "times" array.
      out += "| `" + h.value("command", "") + "` | " + Fixed(1000 * Num(h, "mean"), 2) + " | " +
             Fixed(1000 * Num(h, "stddev"), 2) + " | " + Fixed(1000 * Num(h, "median"), 2) + " | " +
             Fixed(1000 * Num(h, "min"), 2) + " | " + Fixed(1000 * Num(h, "max"), 2) + " | " +
             std::to_string(h.value("times", json::array()).size()) + " |\n";
    }
  } else {
    out += "| not measured | | | | | | |\n";
  }
  out += "\n| program | peak RSS (max of runs) | median | failed runs |\n|---|---:|---:|---:|\n";
  // These lines carry the keys peak-rss prints: label, max_rss_kb, median_rss_kb and failures.
  for (const json& m : r.client_rss) {
    out += "| " + m.value("label", "") + " | " + Mb(Num(m, "max_rss_kb")) + " | " +
           Mb(Num(m, "median_rss_kb")) + " | " + std::to_string(m.value("failures", 0)) + " |\n";
  }
  return out + "\n";
}

// One line per map size: libyaml's emitter (BM_LibyamlEmitter) against our
// writer (BM_WriteYamlText) on the same map, by CPU time; empty when either
// is missing.
std::string LibyamlComparison(const json& core) {
  std::map<long long, double> ours, theirs;
  for (const json& b : core["benchmarks"]) {
    const std::string name = b.value("name", "");
    // Aggregate and errored entries are skipped, so only plain per-size results are compared.
    if (b.contains("aggregate_name") || b.contains("error_message")) continue;
    const std::size_t slash = name.find('/');
    if (slash == std::string::npos) continue;
    const std::string family = name.substr(0, slash);
    // A name such as "BM_WriteYamlText/64" splits into the family before the slash and 64 keys
    // after it. A later entry with the same family and size replaces an earlier one.
    const long long keys = std::strtoll(name.c_str() + slash + 1, nullptr, 10);
    if (family == "BM_WriteYamlText") ours[keys] = Num(b, "cpu_time");
    if (family == "BM_LibyamlEmitter") theirs[keys] = Num(b, "cpu_time");
  }
  std::string out;
  for (const auto& [keys, time] : ours) {
    auto it = theirs.find(keys);
    if (it == theirs.end()) continue;
    // Libyaml's time comes first, so for 30 µs against 10 µs the line reads "3.00x", meaning
    // libyaml takes three times as long.
    out += "- " + std::to_string(keys) + " keys: libyaml's emitter takes " + Ratio(it->second, time) +
           " the time of the canonical writer.\n";
  }
  // With no size measured by both families, the paragraph and its heading sentence are left out
  // entirely.
  if (out.empty()) return out;
  return "`LibyamlEmitter` is libyaml's own emitter writing the same map in the map's byte "
         "order (no key order of ours, no style rules of ours), by CPU time:\n\n" +
         out + "\n";
}

std::string CoreSection(const RunResults& r) {
  std::string out =
      "## Core (Google Benchmark)\n\nKeys `SERVICE_<i>_URL`, values of about 40 bytes. "
      "`WriteYamlText` is the canonical YAML text alone; `HashKeyValues` is text plus "
      "SHA-256; `ReadEnvFile` parses the environment-file form of the same map; "
      "`SignRequest` signs a 600-byte body. CPU time is the steadier figure on a shared "
      "machine. The BigO rows are Google Benchmark's least-squares fit against N log N "
      "(time per N log N) and the RMS rows its relative error: a small RMS means the growth "
      "is N log N.\n\n"
      "| benchmark | wall time | CPU time | unit | items/s |\n|---|---:|---:|---|---:|\n";
  // Without a "benchmarks" array, the table has one placeholder row and the libyaml comparison is
  // not attempted.
  if (!r.core.is_object() || !r.core.contains("benchmarks")) {
    return out + "| not measured | | | | |\n\n";
  }
  for (const json& b : r.core["benchmarks"]) {
    std::string aggregate = b.value("aggregate_name", "");
    std::string real, cpu;
    if (b.contains("error_message")) {
      real = "error: " + b.value("error_message", "");
    } else if (aggregate == "RMS") {
      // RMS is a fraction, so 0.034 prints as "3.4 %". Its row leaves the CPU and unit columns
      // blank.
      real = Fixed(100 * Num(b, "rms"), 1) + " %";
    } else if (aggregate == "BigO") {
      // BigO rows hold fit coefficients, not times, followed by the fitted complexity's label.
      real = Fixed(Num(b, "real_coefficient"), 4) + " " + b.value("big_o", "");
      cpu = Fixed(Num(b, "cpu_coefficient"), 4) + " " + b.value("big_o", "");
    } else {
      real = Fixed(Num(b, "real_time"), 3);
      cpu = Fixed(Num(b, "cpu_time"), 3);
    }
    std::string items = b.contains("items_per_second") ? Fixed(Num(b, "items_per_second"), 0) : "";
    out += "| " + b.value("name", "") + " | " + real + " | " + cpu + " | " +
           (aggregate == "RMS" ? "" : b.value("time_unit", "")) + " | " + items + " |\n";
  }
  return out + "\n" + LibyamlComparison(r.core);
}

std::string ThroughputPlotData(const RunResults& r) {
  std::string out =
      "# connections sqlite-read postgresql-read etcd-read ceiling-read sqlite-mixed "
      "postgresql-mixed etcd-mixed\n";
  // The column order must match the header line above; each pair is a label and mix looked up per
  // level.
  const std::pair<const char*, const char*> series[] = {
      {"sqlite", "read"},  {"postgresql", "read"},  {"etcd", "read"}, {"ceiling", "read"},
      {"sqlite", "mixed"}, {"postgresql", "mixed"}, {"etcd", "mixed"}};
  for (int c : kLevels) {
    out += std::to_string(c);
    for (const auto& [label, mix] : series) {
      const json* line = FindLoad(r, label, mix, c);
      out += ' ';
      // A missing point becomes NaN rather than 0, so every row keeps the same column count and an
      // absent level is not drawn as zero.
      out += line ? Fixed(Num(*line, "rps"), 1) : std::string("NaN");
    }
    out += "\n";
  }
  return out;
}

}  // namespace quelto::bench

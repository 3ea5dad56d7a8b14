// The sections of docs/benchmarks.md, each made from the raw results of one
// scripts/bench run. Missing results give a short "not measured" note
// instead of a table, so a partial run still yields a readable page.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quelto::bench {

struct RunResults {
  nlohmann::json meta;                     // date, cores, cpu, kernel, command, seconds
  std::vector<nlohmann::json> load;        // quelto-load lines
  std::vector<nlohmann::json> servers;     // {"label","idle_rss_kb","peak_hwm_kb"}
  nlohmann::json hyperfine;                // hyperfine --export-json
  std::vector<nlohmann::json> client_rss;  // peak-rss lines
  nlohmann::json core;                     // Google Benchmark JSON
};

// Looks up the load line of a label, mix and concurrency; null if none.
const nlohmann::json* FindLoad(const RunResults& r, const std::string& label,
                               const std::string& mix, int connections);

std::string TargetsSection(const RunResults& r);
std::string LoadSection(const RunResults& r);
// Plain against TLS on one store, keep-alive and a connection per request.
std::string TlsSection(const RunResults& r);
std::string SideBySideSection(const RunResults& r);
// Create or replace at 64 connections: one hot set, distinct sets, and
// PostgreSQL's realistic case of several accounts with many sets.
std::string WritesSection(const RunResults& r);
// Create or replace with history on and with --keep-versions 0, per store.
std::string HistorySection(const RunResults& r);
std::string MemorySection(const RunResults& r);
std::string ClientSection(const RunResults& r);
std::string CoreSection(const RunResults& r);

// Rows "connections, then one req/s column per (label, mix) series" for
// gnuplot; NaN where a series has no figure.
std::string ThroughputPlotData(const RunResults& r);

}  // namespace quelto::bench

// Command-line options of the load generator.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/result.h"

namespace quelto::bench {

struct LoadOptions {
  std::string host = "127.0.0.1";
  std::vector<std::string> ports;  // connection i goes to ports[i % n]: instances round-robin
  std::string target;  // "quelto", "etcd" or "ceiling": which request shapes to send
  std::string mix;     // "read", "write" or "mixed" (nine reads, then one write)
  std::vector<int> connections = {1, 16, 64, 256};
  double seconds = 5;                      // measured time per concurrency level
  double warmup = 1;                       // unmeasured load before each level
  std::uint64_t max_requests = 2'000'000;  // per level; the level ends early past it
  int threads = 1;                         // generator threads on one io_context
  std::string name = "bench";              // config set name, or etcd key
  std::string body_file;                   // config set JSON for writes (etcd: the value)
  // Connection i reads and writes set i % sets ("<name>-<index>" when
  // there are several), as account i % credentials.size().
  int sets = 1;
  // From --credentials-file (lines "APIKEY SECRET"), else the one pair of
  // QUELTO_API_KEY and QUELTO_API_SECRET.
  std::vector<std::pair<std::string, std::string>> credentials;
  // Before the first level, writes every set of every account once, so that
  // reads find them and the tables hold sets x accounts rows.
  bool prefill = false;
  int server_pid = 0;  // when set, the server's VmHWM/VmRSS is sampled after each level
  std::string label;   // copied into every result line
  std::string tls_ca;  // when set: HTTPS, the server verified against this CA file
  // Each connection sends one request, then closes and connects anew: the
  // cost of a full (TLS) connection set-up per request.
  bool new_connection_each = false;
};

// Parses "--option value" pairs. Credentials come from the environment so
// that they never show in a process listing.
Result<LoadOptions> ParseLoadOptions(int argc, char** argv);

}  // namespace quelto::bench

// quelto-load: drives an HTTP service with signed requests at fixed
// concurrency levels and prints one JSON line per level.
//
//   QUELTO_API_KEY=... QUELTO_API_SECRET=... quelto-load --port 8080
//       --target quelto --mix read [--connections 1,16,64,256] [--seconds 5]
//       [--body-file configset.json] [--server-pid PID] [--label sqlite]
//       [--tls-ca ca.pem] [--new-connection-each yes|no] [--sets N]
//       [--credentials-file FILE] [--prefill yes|no]
//
// --port takes a comma-separated list: connection i goes to port i % n.
//
// Loopback use only: the generator sends as fast as the server answers.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "load_options.h"
#include "load_run.h"
#include "load_workload.h"

namespace {

// A "VmHWM:   1234 kB" style field of /proc/PID/status, in kB; 0 when absent.
long ProcStatusKb(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quelto::bench;
  auto options = ParseLoadOptions(argc, argv);
  if (!options.ok()) {
    std::fprintf(stderr, "quelto-load: %s\n", options.error().message().c_str());
    return 2;
  }
  auto workload = Workload::Make(*options);
  if (!workload.ok()) {
    std::fprintf(stderr, "quelto-load: %s\n", workload.error().message().c_str());
    return 2;
  }
  if (options->prefill) {
    // Unmeasured and unreported, but it must succeed: the levels rely on it.
    LoadOptions fill = *options;
    fill.warmup = 0;
    fill.seconds = 120;
    fill.max_requests = workload->PrefillRequests();
    LevelResult r = RunLevel(fill, *workload, 16, true);
    if (r.errors > 0 || r.writes < fill.max_requests) {
      std::fprintf(stderr, "quelto-load: the prefill wrote %llu of %llu sets: %s\n",
                   static_cast<unsigned long long>(r.writes),
                   static_cast<unsigned long long>(fill.max_requests),
                   r.error_samples.empty() ? "out of time" : r.error_samples.front().c_str());
      return 1;
    }
  }
  bool any_errors = false;
  for (int connections : options->connections) {
    LevelResult r = RunLevel(*options, *workload, connections);
    std::uint64_t ok = r.reads + r.writes;
    nlohmann::ordered_json line = {
        {"label", options->label},
        {"target", options->target},
        {"mix", options->mix},
        {"tls", !options->tls_ca.empty()},
        {"new_connection_each", options->new_connection_each},
        {"sets", options->sets},
        {"accounts", options->credentials.size()},
        {"instances", options->ports.size()},
        {"connections", connections},
        {"seconds", r.seconds},
        {"requests", ok},
        {"reads", r.reads},
        {"writes", r.writes},
        {"errors", r.errors},
        {"reconnects", r.reconnects},
        {"rps", r.seconds > 0 ? static_cast<double>(ok) / r.seconds : 0.0},
        {"p50_ms", PercentileMs(r.latencies_us, 0.50)},
        {"p99_ms", PercentileMs(r.latencies_us, 0.99)},
        {"p999_ms", PercentileMs(r.latencies_us, 0.999)},
        {"max_ms", r.latencies_us.empty() ? 0.0 : r.latencies_us.back() / 1000.0},
        {"error_samples", r.error_samples},
    };
    if (options->server_pid > 0) {
      line["server_vmhwm_kb"] = ProcStatusKb(options->server_pid, "VmHWM");
      line["server_vmrss_kb"] = ProcStatusKb(options->server_pid, "VmRSS");
    }
    std::printf("%s\n",
                line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    std::fprintf(stderr,
                 "%s %s/%s %3d connections: %8.0f req/s  p50 %.2f ms  p99 %.2f ms  "
                 "errors %llu\n",
                 options->label.c_str(), options->target.c_str(), options->mix.c_str(), connections,
                 line["rps"].get<double>(), line["p50_ms"].get<double>(),
                 line["p99_ms"].get<double>(), static_cast<unsigned long long>(r.errors));
    any_errors = any_errors || r.errors > 0;
  }
  return any_errors ? 1 : 0;
}

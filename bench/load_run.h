// One concurrency level of a load run: N keep-alive connections, each
// sending its next request as soon as the answer to the last one is in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "load_options.h"
#include "load_workload.h"

namespace quelto::bench {

struct LevelResult {
  int connections = 0;
  double seconds = 0;       // measured time: first measured send to last answer
  std::uint64_t reads = 0;  // answered 200 within the measured time
  std::uint64_t writes = 0;
  std::uint64_t errors = 0;                 // other statuses, transport failures, time-outs
  std::uint64_t reconnects = 0;             // connections the server closed or that failed
  std::vector<std::uint32_t> latencies_us;  // of measured requests, sorted
  std::vector<std::string> error_samples;   // the first few, for diagnosis
};

// Runs one level: connects every connection, loads for the warm-up time
// unmeasured, then measures for `options.seconds` or until
// `options.max_requests` were sent. A connection that cannot be made counts
// as an error and is retried while the level runs. A prefill level sends
// the workload's prefill writes instead, as `options` times them.
LevelResult RunLevel(const LoadOptions& options, const Workload& workload, int connections,
                     bool prefill = false);

// Latency at quantile q (0..1) of sorted samples, in milliseconds.
double PercentileMs(const std::vector<std::uint32_t>& sorted_us, double q);

}  // namespace quelto::bench

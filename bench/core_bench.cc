// Google Benchmark of the shared model's hot paths, on maps of 10, 1000 and
// 100000 keys, with the growth with size fitted against N log N (sorting the
// keys is the dominant term we expect).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "model/config_map.h"
#include "model/env_file.h"
#include "model/rfc3339.h"
#include "model/signature.h"
#include "model/yaml_text.h"

namespace {

// Keys mix letters and digit runs so that the key order does real work.
quelto::KeyValues MakeKeyValues(std::int64_t n) {
  quelto::KeyValues map;
  for (std::int64_t i = 0; i < n; ++i) {
    std::string number = std::to_string(i);
    map.emplace("SERVICE_" + number + "_URL", "https://host-" + number + ".example.test:8443/path");
  }
  return map;
}

// The environment-file text of a map: one "KEY: value" line per entry.
std::string MakeEnvFile(std::int64_t n) {
  std::string text;
  for (const auto& [k, v] : MakeKeyValues(n)) text += k + ": " + v + "\n";
  return text;
}

void BM_WriteYamlText(benchmark::State& state) {
  const std::optional<quelto::KeyValues> map = MakeKeyValues(state.range(0));
  for (auto _ : state) {
    std::string text = quelto::yaml::WriteStringMap(map);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_HashKeyValues(benchmark::State& state) {
  const std::optional<quelto::KeyValues> map = MakeKeyValues(state.range(0));
  for (auto _ : state) {
    auto hash = quelto::HashKeyValues(map);
    if (!hash.ok()) {
      state.SkipWithError(hash.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(hash->data());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadEnvFile(benchmark::State& state) {
  const std::string text = MakeEnvFile(state.range(0));
  for (auto _ : state) {
    auto map = quelto::ReadEnvFile(text);
    if (!map.ok()) {
      state.SkipWithError(map.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(map->has_value());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The per-request cost of signing, as the client and the load generator pay it.
void BM_SignRequest(benchmark::State& state) {
  const std::string body(600, 'x');
  const quelto::Timestamp now = quelto::NowUtc();
  const std::string secret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3JldC0xMjM0NTY3OA==";
  for (auto _ : state) {
    auto headers = quelto::SignRequest("POST", body, "key", secret, now);
    if (!headers.ok()) {
      state.SkipWithError(headers.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(headers->signature.data());
  }
}

BENCHMARK(BM_WriteYamlText)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashKeyValues)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadEnvFile)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

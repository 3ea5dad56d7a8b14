// Google Benchmark of the shared model's hot paths, on maps of 10, 1000 and
// 100000 keys, with the growth with size fitted against N log N (sorting the
// keys is the dominant term we expect).
#include <benchmark/benchmark.h>
#include <yaml.h>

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

// libyaml's own emitter writing the same map in block style, in the map's
// byte order (it knows nothing of our key order): the yardstick for
// BM_WriteYamlText. Only texts libyaml may write plain or quote as it likes.
bool EmitWithLibyaml(const quelto::KeyValues& map, std::string& out) {
  out.clear();
  yaml_emitter_t emitter;
  if (!yaml_emitter_initialize(&emitter)) return false;
  yaml_emitter_set_output(
      &emitter,
      [](void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<char*>(buffer), size);
        return 1;
      },
      &out);
  yaml_emitter_set_unicode(&emitter, 1);
  yaml_event_t event;
  bool ok = yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING) &&
            yaml_emitter_emit(&emitter, &event) &&
            yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1) &&
            yaml_emitter_emit(&emitter, &event) &&
            yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1,
                                                YAML_BLOCK_MAPPING_STYLE) &&
            yaml_emitter_emit(&emitter, &event);
  const auto scalar = [&](const std::string& text) {
    auto* bytes = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
    return yaml_scalar_event_initialize(&event, nullptr, nullptr, bytes,
                                        static_cast<int>(text.size()), 1, 1,
                                        YAML_ANY_SCALAR_STYLE) &&
           yaml_emitter_emit(&emitter, &event);
  };
  for (auto it = map.begin(); ok && it != map.end(); ++it) {
    ok = scalar(it->first) && scalar(it->second);
  }
  ok = ok && yaml_mapping_end_event_initialize(&event) && yaml_emitter_emit(&emitter, &event) &&
       yaml_document_end_event_initialize(&event, 1) && yaml_emitter_emit(&emitter, &event) &&
       yaml_stream_end_event_initialize(&event) && yaml_emitter_emit(&emitter, &event);
  yaml_emitter_delete(&emitter);
  return ok;
}

void BM_LibyamlEmitter(benchmark::State& state) {
  const quelto::KeyValues map = MakeKeyValues(state.range(0));
  std::string text;
  for (auto _ : state) {
    if (!EmitWithLibyaml(map, text)) {
      state.SkipWithError("libyaml emitter failed");
      break;
    }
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
BENCHMARK(BM_LibyamlEmitter)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Complexity(benchmark::oN)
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

// Reader of environment files: one flat YAML 1.1 mapping of scalars.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "model/config_map.h"
#include "model/result.h"

namespace quelto {

// The largest environment file read; larger input fails like any other
// environment file that is not one.
inline constexpr std::size_t kMaxEnvFileBytes = 16u << 20;

// The deepest nesting of collections the reader follows (mappings nest only
// through merge keys); other readers of small YAML files use the same bound.
inline constexpr std::size_t kMaxEnvFileDepth = 64;

// Parses an environment file. A null document gives an absent map (nullopt);
// an empty file gives an empty map. Every failure is IncompatibleYAMLError.
// Work is bounded: alias/merge explosions, deep nesting and huge inputs fail
// instead of exhausting memory or time.
Result<std::optional<KeyValues>> ReadEnvFile(std::string_view bytes);

}  // namespace quelto

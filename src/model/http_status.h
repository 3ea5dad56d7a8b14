#pragma once

#include <string_view>

namespace quelto {

// The standard reason phrase of an HTTP status code, or "" when unknown.
std::string_view ReasonPhrase(int status);

}  // namespace quelto

// The application's version text, from the build's project version.
#pragma once

#include <string_view>

namespace ambrel {

inline constexpr std::string_view kVersion = AMBREL_VERSION;

}  // namespace ambrel

#pragma once

#include <string_view>

namespace tarnwick {

inline constexpr std::string_view kVersion = "0.7.1";
inline constexpr std::string_view kVersionWithCommit = "0.7.1 (5e2a417)";
inline constexpr std::string_view kUserAgent = "tarnwick/0.7.1";
// The product token matched against robots.txt groups.
inline constexpr std::string_view kProductToken = "tarnwick";

}  // namespace tarnwick

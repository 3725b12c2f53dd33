// RFC 3339 date-times of the robots cache file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// "2026-12-15T03:26:35Z"; a non-zero fraction is written with 3, 6 or 9 digits,
// as few as represent it exactly.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

// Reads an RFC 3339 date-time with any offset ("Z", "+02:00"), converted to UTC.
// Fractions beyond nanoseconds are cut. Nothing for a malformed text.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace tarnwick

// Date-time texts: RFC 3339 and the looser forms that stored files hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/timestamp.hpp"

namespace tarnwick {

// "YYYY-MM-DD" separator "hh:mm:ss" in UTC, then a fraction only when it is not
// zero, with 3, 6 or 9 digits (as few as represent it exactly), then zone as given.
std::string format_utc_time(Timestamp t, char separator, std::string_view zone);

// "2026-12-15T03:26:35.250Z": format_utc_time with "T" and "Z".
std::string format_rfc3339_utc(Timestamp t);

// Reads an RFC 3339 date-time: "T", "t" or " " between date and time, seconds
// up to 60, an optional fraction, then "Z", "z" or "+hh:mm"/"-hh:mm"; converted
// to UTC. Fraction digits beyond nanoseconds are cut. Nothing when malformed.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Reads the looser form: date "T" or " " time (seconds up to 59), an optional
// fraction, then "Z", "+hh", "+hhmm", "+hh:mm" (or "-"), or no offset (UTC).
std::optional<Timestamp> parse_date_time_loose(std::string_view text);

}  // namespace tarnwick

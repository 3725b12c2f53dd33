// Duration notations of log lines and failure texts.
#pragma once

#include <chrono>
#include <string>

namespace tarnwick {

// Exactly two decimals and a unit: "s" from one second up, else "ms", "µs" or "ns";
// rounded half up, a carry stays in the unit: 5.00s, 312.46ms, 850.00µs, 1000.00ms.
std::string format_duration_two_decimals(std::chrono::nanoseconds d);

// Same units, as many decimals as needed (at most nine), no trailing zeros and
// no decimal point for a whole number: 5s, 2.5s, 0ns.
std::string format_duration_exact(std::chrono::nanoseconds d);

}  // namespace tarnwick

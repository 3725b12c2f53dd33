/*
 * Turns a non-negative nanosecond count into text with a unit chosen by magnitude. Both formatters
 * clamp negative durations to zero and share unit_of, which picks the largest unit not above the
 * value, so 0 goes to ns.
 */
#include "search/duration.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tarnwick {

namespace {

struct Unit {
    std::int64_t ns;
    const char* name;
};

Unit unit_of(std::int64_t ns) {
    if (ns >= 1'000'000'000) return {1'000'000'000, "s"};
    if (ns >= 1'000'000) return {1'000'000, "ms"};
    if (ns >= 1'000) return {1'000, "µs"};
    return {1, "ns"};
}

}  // namespace

std::string format_duration_two_decimals(std::chrono::nanoseconds d) {
    std::int64_t ns = d.count() < 0 ? 0 : d.count();
    Unit u = unit_of(ns);
    // Hundredths of the unit, rounded half up (128-bit: no overflow near the top).
    unsigned __int128 step = static_cast<unsigned __int128>(u.ns);  // ns per unit
    unsigned __int128 scaled = static_cast<unsigned __int128>(ns) * 100;
    // Rounding in hundredths: 999,999,999 ns in ms gives (99,999,999,900 + 500,000) / 1,000,000 =
    // 100000, hence 1000.00ms.
    unsigned __int128 hundredths = (scaled + step / 2) / step;
    if (u.ns == 1) hundredths = static_cast<unsigned __int128>(ns) * 100;
    auto whole = static_cast<std::uint64_t>(hundredths / 100);
    auto frac = static_cast<unsigned>(hundredths % 100);
    return fmt::format("{}.{:02}{}", whole, frac, u.name);
}

std::string format_duration_exact(std::chrono::nanoseconds d) {
    std::int64_t ns = d.count() < 0 ? 0 : d.count();
    Unit u = unit_of(ns);
    std::int64_t whole = ns / u.ns;
    std::int64_t frac = ns % u.ns;
    std::string out = fmt::format("{}", whole);
    if (frac != 0) {
        int digits = u.ns == 1'000'000'000 ? 9 : u.ns == 1'000'000 ? 6 : 3;
        // Zero-padded to the unit's decimal places, then trailing zeros dropped: 1,000,050 ns
        // gives frac 50, "000050", "00005", so 1.00005ms.
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    out += u.name;
    return out;
}

}  // namespace tarnwick

/*
 * Formats a UTC time point as RFC 3339 text, and parses RFC 3339 text back into a system_clock
 * time point using the <chrono> calendar types and a fixed-width digit reader.
 */
#include "fetch/time_text.hpp"

#include <fmt/format.h>

namespace tarnwick {

namespace {
using namespace std::chrono;

// Reads exactly n decimal digits at pos. It fails on a short string or on any non-digit, and
// leaves out unchanged on failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}
}  // namespace

std::string format_rfc3339_utc(system_clock::time_point t) {
    auto ns = time_point_cast<nanoseconds>(t);
    // Using floor rather than a cast keeps times before 1970 on the right calendar day, so the
    // time of day is never negative.
    auto day = floor<days>(ns);
    year_month_day ymd{day};
    hh_mm_ss<nanoseconds> hms{ns - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    // Only the needed precision is written. For example, 250'000'000 ns gives ".250", 1'500'000 ns
    // gives ".001500", and a whole second gives no fraction.
    long long frac = hms.subseconds().count();
    if (frac != 0) {
        if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
        else out += fmt::format(".{:09}", frac);
    }
    out += 'Z';
    return out;
}

std::optional<system_clock::time_point> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The size check makes every fixed index up to 18 valid before the separators are read.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    char sep = s[10];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // The calendar checks the day, so 2023-02-29 fails. A seconds value of 60 is accepted and
    // lands on the first second of the next minute.
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    size_t pos = 19;
    long long frac_ns = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // ".5" adds 500'000'000 ns. Digits past the ninth are still read, but scale has reached 0,
        // so they add nothing.
        long long scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            frac_ns += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // A zone designator is required, so text without a 'Z' or an offset is rejected.
    if (pos >= s.size()) return std::nullopt;
    int offset_min = 0;
    char z = s[pos];
    if (z == 'Z' || z == 'z') {
        ++pos;
    } else if (z == '+' || z == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // The offset is subtracted to reach UTC. For example, "12:00:00+02:00" gives offset_min
        // 120, which yields 10:00 UTC.
        offset_min = (oh * 60 + om) * (z == '+' ? 1 : -1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac_ns} - minutes{offset_min};
    return time_point_cast<system_clock::duration>(tp);
}

}  // namespace tarnwick

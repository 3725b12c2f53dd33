/*
 * Parses and formats date-time text in UTC. parse_time reads fixed positions: a four-digit year,
 * month and day, the separator at index 10, "hh:mm:ss" at 11..18, then an optional fraction and an
 * offset. The strict flag switches on the RFC 3339 rules: lower-case "t" and "z", a seconds value
 * of 60, and a required offset with a colon. The instant is built as the local fields minus the
 * offset, with the fraction added through Timestamp::from_parts. format_utc_time goes the other
 * way for UTC only, with the fraction cut to 3, 6 or 9 digits.
 */
#include "common/time_text.hpp"

#include <fmt/format.h>

namespace tarnwick {

namespace {
using namespace std::chrono;

// Reads exactly n ASCII digits at pos; out is written only on success. With n at most 4 here, v
// cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Both forms share the date, time and fraction; strict selects RFC 3339 for
// the separator, the second range and the offset.
std::optional<Timestamp> parse_time(std::string_view s, bool strict) {
    // digits() checks its own bounds, and the size check against 19 comes before any s[k] with k ≥
    // 4, so every fixed index up to 18 is in range.
    int y, mo, d, h, mi, se;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d))
        return std::nullopt;
    const char sep = s[10];
    if (sep != 'T' && sep != ' ' && !(strict && sep == 't')) return std::nullopt;
    if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ymd.ok() rejects days that do not exist, such as 2023-02-29. A strict seconds value of 60 is
    // added as plain seconds, so "23:59:60Z" becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || se > (strict ? 60 : 59)) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t frac_ns = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        // The first digit counts 100,000,000 ns: ".25" gives 2·10⁸ + 5·10⁷ = 250,000,000. After
        // nine digits scale is 0, so later digits add nothing and are cut.
        std::int64_t scale = 100'000'000;
        for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
            frac_ns += (s[pos] - '0') * scale;
            scale /= 10;
        }
        if (pos == start) return std::nullopt;
    }
    int offset_minutes = 0;
    if (pos == s.size()) {
        if (strict) return std::nullopt;
    } else if (s[pos] == 'Z' || (strict && s[pos] == 'z')) {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
        pos += 3;
        // The loose form accepts "+05" at the very end, and "+0530" or "+05:30" otherwise. The
        // strict form requires the colon.
        if (strict || pos < s.size()) {
            const bool colon = pos < s.size() && s[pos] == ':';
            if (strict && !colon) return std::nullopt;
            if (colon) ++pos;
            if (!digits(s, pos, 2, om)) return std::nullopt;
            pos += 2;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    // The offset is subtracted: "10:00+05:30" is 330 minutes ahead of UTC and gives 04:30 UTC.
    const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_minutes};
    return Timestamp::from_parts(whole, nanoseconds{frac_ns});
}
}  // namespace

std::string format_utc_time(Timestamp t, char separator, std::string_view zone) {
    const sys_seconds whole = t.whole_seconds();
    // floor rounds toward the past, so instants before 1970 still get their own day, and whole -
    // day stays in 0..86399 seconds.
    const auto day = floor<days>(whole);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{whole - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator,
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    const long long frac = t.subseconds().count();
    if (frac != 0) {
        // 250,000,000 ns gives ".250"; 1,000 ns gives ".000001"; 1,500 ns needs all nine digits,
        // ".000001500".
        if (frac % 1'000'000 == 0)
            out += fmt::format(".{:03}", frac / 1'000'000);
        else if (frac % 1'000 == 0)
            out += fmt::format(".{:06}", frac / 1'000);
        else
            out += fmt::format(".{:09}", frac);
    }
    out += zone;
    return out;
}

std::string format_rfc3339_utc(Timestamp t) { return format_utc_time(t, 'T', "Z"); }

std::optional<Timestamp> parse_rfc3339(std::string_view text) { return parse_time(text, true); }

std::optional<Timestamp> parse_date_time_loose(std::string_view text) { return parse_time(text, false); }

}  // namespace tarnwick

// Date-time texts: the formatter and both readers.
#include "common/time_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarnwick;
using namespace std::chrono;

namespace {
const sys_seconds kBase = sys_days{2026y / 12 / 15};
const sys_seconds k1601 = sys_days{1601y / 1 / 1};
}  // namespace

TEST(TimeText, FormatFractionDigitsAndRange) {
    struct Case {
        Timestamp t;
        const char* rfc3339;
    };
    const std::vector<Case> cases = {
        {kBase, "2026-12-15T00:00:00Z"},
        {kBase + 120ms, "2026-12-15T00:00:00.120Z"},
        {kBase + 1001us, "2026-12-15T00:00:00.001001Z"},
        {kBase + 7ns, "2026-12-15T00:00:00.000000007Z"},
        {kBase + 123456789ns, "2026-12-15T00:00:00.123456789Z"},
        {kBase + 500ns, "2026-12-15T00:00:00.000000500Z"},
        {sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 999ms, "1969-12-31T23:59:59.999Z"},
        {Timestamp::from_parts(sys_seconds{}, -1ns), "1969-12-31T23:59:59.999999999Z"},
        {k1601, "1601-01-01T00:00:00Z"},
        {Timestamp::from_parts(k1601, 1ns), "1601-01-01T00:00:00.000000001Z"},
        {sys_days{9999y / 12 / 31} + 86399s, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_utc(c.t), c.rfc3339);
        std::string stored = c.rfc3339;
        stored[10] = ' ';
        stored.replace(stored.size() - 1, 1, "+00:00");
        EXPECT_EQ(format_utc_time(c.t, ' ', "+00:00"), stored);
        EXPECT_EQ(parse_rfc3339(c.rfc3339), c.t) << c.rfc3339;
        EXPECT_EQ(parse_date_time_loose(stored), c.t) << stored;
    }
}

TEST(TimeText, ParseOffsetsAndBadInputs) {
    struct Case {
        const char* text;
        std::optional<Timestamp> strict;  // parse_rfc3339
        std::optional<Timestamp> loose;   // parse_date_time_loose
    };
    const std::optional<Timestamp> none;
    const std::vector<Case> cases = {
        {"2026-12-15T00:00:00Z", kBase, kBase},
        {"2026-12-15 00:00:00Z", kBase, kBase},
        {"2026-12-15t00:00:00z", kBase, none},
        {"2026-12-15T01:30:00+01:30", kBase, kBase},
        {"2026-12-14t19:00:00.000000007-05:00", kBase + 7ns, none},
        {"2026-12-14T19:00:00.000000007-05:00", kBase + 7ns, kBase + 7ns},
        {"2026-12-15T02:00:00+02", none, kBase},
        {"2026-12-15T02:00:00+0200", none, kBase},
        {"2026-12-15T00:00:00", none, kBase},
        {"2026-12-15 00:00:00.5", none, kBase + 500ms},
        {"2026-12-15T00:00:00.1234567891Z", kBase + 123456789ns, kBase + 123456789ns},
        {"2026-12-14T23:59:60Z", kBase, none},
        {"1601-01-01T00:00:00.000000001Z", Timestamp::from_parts(k1601, 1ns), Timestamp::from_parts(k1601, 1ns)},
        {"2026-02-30T00:00:00Z", none, none},
        {"2026-12-15T24:00:00Z", none, none},
        {"2026-12-15T00:60:00Z", none, none},
        {"2026-12-15T00:00:00.Z", none, none},
        {"2026-12-15T00:00:00Zx", none, none},
        {"2026-12-15T00:00:00+", none, none},
        {"2026-12-15T00:00:00+1", none, none},
        {"2026-12-15T00:00:00+01:", none, none},
        {"2026-12-15T00:00:00+24:00", none, none},
        {"2026-12-15T00:00:00+01:60", none, none},
        {"2026-12-15T00:00:00 junk", none, none},
        {"2026-12-15X00:00:00Z", none, none},
        {"2026-12-15", none, none},
        {"", none, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_rfc3339(c.text), c.strict) << c.text;
        EXPECT_EQ(parse_date_time_loose(c.text), c.loose) << c.text;
    }
}

TEST(TimeText, SystemClockRange) {
    EXPECT_EQ(Timestamp(kBase + 7ns).to_system_clock(), system_clock::time_point(kBase + 7ns));
    EXPECT_EQ(Timestamp(k1601).to_system_clock(), std::nullopt);
    EXPECT_EQ(Timestamp(sys_days{2300y / 1 / 1}).to_system_clock(), std::nullopt);
}

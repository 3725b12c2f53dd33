// A UTC instant with nanosecond resolution.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace tarnwick {

// Whole seconds since 1970 and the nanoseconds into that second (0..999999999).
// A single 64-bit count of nanoseconds (system_clock::time_point) reaches only
// the years 1677 to 2262, short of browser times that go back to 1601; two
// plain integers keep the full range with 8-byte alignment.
class Timestamp {
public:
    constexpr Timestamp() = default;

    // Any system_clock time point: sys_days, sys_seconds, system_clock::now().
    template <class Duration>
    constexpr Timestamp(std::chrono::sys_time<Duration> t) {  // implicit: a time point is a timestamp
        const auto whole = std::chrono::floor<std::chrono::seconds>(t);
        seconds_ = whole.time_since_epoch().count();
        nanos_ = static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole).count());
    }

    // The time point that lies since_epoch after 1970-01-01T00:00:00Z.
    template <class Rep, class Period>
    constexpr explicit Timestamp(std::chrono::duration<Rep, Period> since_epoch)
        : Timestamp(std::chrono::sys_time<std::chrono::duration<Rep, Period>>{since_epoch}) {}

    // whole + extra, with extra of any sign and size.
    static constexpr Timestamp from_parts(std::chrono::sys_seconds whole, std::chrono::nanoseconds extra) {
        const auto carry = std::chrono::floor<std::chrono::seconds>(extra);
        Timestamp t;
        t.seconds_ = (whole + carry).time_since_epoch().count();
        t.nanos_ = static_cast<std::int32_t>((extra - carry).count());
        return t;
    }

    constexpr std::chrono::sys_seconds whole_seconds() const {
        return std::chrono::sys_seconds{std::chrono::seconds{seconds_}};
    }
    constexpr std::chrono::nanoseconds subseconds() const { return std::chrono::nanoseconds{nanos_}; }

    // The same instant on system_clock; nothing outside its range.
    constexpr std::optional<std::chrono::system_clock::time_point> to_system_clock() const {
        using namespace std::chrono;
        using Tp = system_clock::time_point;
        constexpr auto lo = ceil<seconds>(Tp::min().time_since_epoch()).count() + 1;
        constexpr auto hi = floor<seconds>(Tp::max().time_since_epoch()).count() - 1;
        if (seconds_ < lo || seconds_ > hi) return std::nullopt;
        return Tp{duration_cast<system_clock::duration>(seconds{seconds_} + nanoseconds{nanos_})};
    }

    friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

private:
    std::int64_t seconds_ = 0;
    std::int32_t nanos_ = 0;
};

}  // namespace tarnwick

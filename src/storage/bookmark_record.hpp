// One row of the bookmark database.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

struct BookmarkRecord {
    std::int32_t id = 0;
    std::string title;
    std::string url;
    std::optional<std::string> description;
    std::string source = "bookmark";  // "bookmark" or "history"
    std::optional<std::string> content;
    std::optional<std::string> tags;
    // Microsecond precision: browser times reach back to 1601, beyond the
    // nanosecond range of system_clock::time_point.
    Timestamp created_at{};
};

}  // namespace tarnwick

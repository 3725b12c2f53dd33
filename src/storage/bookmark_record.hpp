// One row of the bookmark database.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick {

struct BookmarkRecord {
    std::int32_t id = 0;
    std::string title;
    std::string url;
    std::optional<std::string> description;
    std::string source = "bookmark";  // "bookmark" or "history"
    std::optional<std::string> content;
    std::optional<std::string> tags;
    std::chrono::system_clock::time_point created_at{};
};

}  // namespace tarnwick

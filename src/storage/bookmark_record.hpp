// One row of the bookmark database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "common/timestamp.hpp"

namespace tarnwick {

struct BookmarkRecord {
    std::int32_t id = 0;
    std::string title;
    std::string url;
    std::optional<std::string> description;
    std::string source = "bookmark";  // "bookmark" or "history"
    std::optional<std::string> content;
    std::optional<std::string> tags;
    // Nanosecond precision; browser times reach back to 1601.
    Timestamp created_at{};
};

// The longest texts the store takes from an import or `insert`, in bytes: above
// what browsers themselves keep (Firefox stores URLs of up to 65,536 and titles of
// up to 4,096 UTF-16 units, which is at most 12 KiB of UTF-8).
inline constexpr std::size_t kMaxUrlBytes = 64 * 1024;
inline constexpr std::size_t kMaxTitleBytes = 16 * 1024;
inline constexpr std::size_t kMaxDescriptionBytes = 64 * 1024;

// Readies a record for the store: false when its URL is too long to keep (the
// entry is invalid); otherwise an over-long title or description is cut at a
// character boundary.
inline bool fit_record_to_store(BookmarkRecord& r) {
    if (r.url.size() > kMaxUrlBytes) return false;
    auto cut = [](std::string& s, std::size_t max) {
        if (s.size() <= max) return;
        s.resize(utf8_cut_length(s, max));
        s.shrink_to_fit();
    };
    cut(r.title, kMaxTitleBytes);
    if (r.description) cut(*r.description, kMaxDescriptionBytes);
    return true;
}

}  // namespace tarnwick

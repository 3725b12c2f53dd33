// Chrome and Chromium: the Bookmarks JSON file and the History database.
#pragma once

#include <cstdint>
#include <optional>

#include "importer/browser_importer.hpp"

namespace tarnwick {

class ChromeImporter : public BrowserImporter {
public:
    std::string name() const override { return "Chrome/Chromium"; }
    std::vector<std::filesystem::path> discover_profiles() const override;
    ReadStatus read_bookmarks(const std::filesystem::path& profile, RecordSink& sink) const override;
    ReadStatus read_history(const std::filesystem::path& profile, RecordSink& sink) const override;
};

// The largest Bookmarks file read: far above any real profile (a million bookmarks
// take about 250 MB).
inline constexpr std::uint64_t kMaxBookmarksFileBytes = std::uint64_t{512} << 20;

// The bookmark tree of a Bookmarks file's text, flattened depth first; the error
// names the problem with its line and column.
ImportResult parse_chrome_bookmarks(std::string_view json_text);
// The same, handed to a sink in batches; no tree of the file is built.
ReadStatus read_chrome_bookmarks(std::string_view json_text, RecordSink& sink);

// Microseconds since 1601-01-01 UTC to a timestamp (sub-second part dropped);
// none outside the representable range.
std::optional<Timestamp> webkit_time_to_datetime(std::int64_t webkit_micros);

}  // namespace tarnwick

// The bookmark subcommands of the terminal: insert, list, remove, search, retag,
// and the terminal form of one bookmark.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/bookmark_record.hpp"

namespace tarnwick {

struct InsertSettings;  // app/startup.hpp

// Whether bookmarks are printed with colour (ColourRule::bookmarks on stdout).
// Decided once per process.
bool bookmark_colour();

// Tag labels: the text split at ", ", each piece trimmed, empty ones dropped, each
// written "[piece]" (yellow when colour is on). Control characters are escaped.
std::vector<std::string> format_tags(std::string_view tags, bool colour);
std::vector<std::string> format_tags(std::string_view tags);

// The two terminal lines of one bookmark, ending in a line feed. The date is the
// local time of the process's time zone.
std::string format_bookmark(const BookmarkRecord& record, bool colour);

// Each returns the exit status: 0, or 1 after a failed write to stdout. Store
// failures stop the program with their fixed message and the cause.
int run_insert(const std::string& title, const std::string& url, const std::optional<std::string>& description,
               const std::filesystem::path& db_path, const InsertSettings& settings);
int run_list(const std::filesystem::path& db_path);
int run_remove(std::int32_t id, const std::filesystem::path& db_path);
int run_search(const std::string& query, const std::filesystem::path& db_path, double tag_weight);
int run_retag();

}  // namespace tarnwick

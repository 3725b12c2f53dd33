// Result items of the JSON API and the event stream, and their JSON forms.
#pragma once

#include "config/defaults.hpp"
#include "search/external_result.hpp"
#include "storage/bookmark_record.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::web {

// A stored bookmark as the web clients see it (no `content`).
struct BookmarkResult {
    std::int32_t id = 0;
    std::string title;
    std::string url;
    std::optional<std::string> description;
    std::string source;
    std::optional<std::string> tags;
    Timestamp created_at{};

    static BookmarkResult from_record(const BookmarkRecord& record);
    static BookmarkResult from_record(BookmarkRecord&& record);
};

// One item of a result list; written with the tag "type".
struct SearchApiResult {
    std::variant<BookmarkResult, ExternalResult> item;
};

using Json = nlohmann::ordered_json;

// "2025-03-01T09:05:00Z", with ".250" (whole milliseconds) or ".250125" when the
// sub-second part is not zero.
std::string created_at_json(Timestamp t);

// {"type":"bookmark","id":..,"title":..,"url":..,"description":..,"source":..,"tags":..,"created_at":..}
Json bookmark_json(const BookmarkResult& b);
// {"type":"external","title":..,"url":..,"description":..,"engine":..}
Json external_json(const ExternalResult& e);
Json to_json(const SearchApiResult& r);
// The array of the key "results".
Json serialize_results(const std::vector<SearchApiResult>& results);

// Compact JSON; invalid UTF-8 inside strings is replaced by U+FFFD. Anything
// that still cannot be written gives "{}".
std::string dump_compact(const Json& j);

// The search document of /api/search.
struct SearchDocument {
    std::string query;
    std::uint64_t page = 1;
    std::uint64_t page_size = kDefaultPageSize;
    std::uint64_t total_results = 0;
    std::uint64_t total_pages = 0;
    double page_time_ms = 0.0;
    std::vector<SearchApiResult> results;
};
Json search_document_json(const SearchDocument& doc);

// {"type":"bang","trigger":..,"query":..,"redirect_url":..}
Json bang_document_json(std::string_view trigger, std::string_view query, std::string_view redirect_url);

// Data of the "bookmarks" event: results, total, page, page_size, total_pages.
Json bookmarks_event_json(const std::vector<BookmarkRecord>& rows, std::uint64_t total, std::uint64_t page,
                          std::uint64_t page_size, std::uint64_t total_pages);
// Data of the "external" event: engine (display name), results.
Json external_event_json(std::string_view engine_name, const std::vector<ExternalResult>& results);

// Pages needed for `count` rows: rounded up, 0 for 0; `page_size` must be at least 1.
std::uint64_t total_pages_for(std::uint64_t count, std::uint64_t page_size);

}  // namespace tarnwick::web

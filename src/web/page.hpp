// The search page and the OpenSearch description: their view model and rendering.
//
// The handlers fill one of the three contexts below and call the matching render
// function. The view model computes everything the templates show (plural, meta
// line, pagination links, which links get an href, the footer time), so the
// templates themselves only test flags and print values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/version.hpp"
#include "search/external_result.hpp"
#include "storage/bookmark_record.hpp"

namespace tarnwick::embedded {
// The bytes of a file of templates/, compiled into the executable; empty when unknown.
std::string_view file(std::string_view name);
}  // namespace tarnwick::embedded

namespace tarnwick::web {

// One help row of the search page, built from one entry of the shortcut table.
struct ShortcutRow {
    std::string trigger;
    std::string name;
    bool has_at = false;  // the entry belongs to an engine, so "@trigger" works too

    bool operator==(const ShortcutRow&) const = default;
};

// Context of "/" (the start page): only these values exist there.
struct IndexContext {
    std::string version{kVersionWithCommit};
    std::uint16_t port = 0;
    bool tagging_feature = false;
};

// Context of "/opensearch.xml".
struct OpenSearchContext {
    std::uint16_t port = 0;
};

// Context of "/search", in the order the handler builds it.
struct SearchContext {
    std::vector<BookmarkRecord> bookmarks;  // the rows of this page, in store order
    std::string query;                      // the effective query
    std::uint64_t page = 1;
    std::uint64_t total_pages = 0;
    std::uint64_t total_results = 0;
    std::string version{kVersionWithCommit};
    std::string page_time_ms;                      // format_page_time_ms(elapsed)
    std::vector<ExternalResult> external_results;  // merged order
    std::vector<std::string> external_engines;     // engine_labels(external_results)
    std::vector<ShortcutRow> shortcuts;            // sorted by trigger
    bool tagging_feature = false;
};

// Renders "index.html" for "/" and for "/search", and "opensearch.xml".
// The error is the template engine's one-line message (for "Template error: {error}").
Result<std::string> render_index(const IndexContext& ctx);
Result<std::string> render_search(const SearchContext& ctx);
Result<std::string> render_opensearch(const OpenSearchContext& ctx);

// Parses one embedded template ("index.html" or "opensearch.xml") to check it at
// start-up; the error is the template engine's message (or "template '...' not found").
Status<> check_template(std::string_view name);

// ---- view-model helpers (also used by the handlers) ----

// The elapsed time in milliseconds with exactly one decimal: "12.3".
std::string format_page_time_ms(std::chrono::nanoseconds elapsed);

// The distinct `engine` labels of the results, sorted in ascending byte order.
std::vector<std::string> engine_labels(const std::vector<ExternalResult>& results);

// Sorts help rows by trigger in ascending byte order.
void sort_shortcut_rows(std::vector<ShortcutRow>& rows);

// One help row per entry of a shortcut table (any map from trigger to an entry with
// `trigger`, `name` and an optional `engine_index`), sorted by trigger.
template <typename Table>
std::vector<ShortcutRow> sorted_shortcut_rows(const Table& table) {
    std::vector<ShortcutRow> rows;
    rows.reserve(table.size());
    for (const auto& [key, entry] : table) {
        (void)key;
        rows.push_back(ShortcutRow{entry.trigger, entry.name, entry.engine_index.has_value()});
    }
    sort_shortcut_rows(rows);
    return rows;
}

// The page's escaping of every value it prints: & < > " ' and /.
std::string html_escape(std::string_view text);

// Percent-encoding of a query-string value as the browser's encodeURIComponent does
// it (over UTF-8 bytes): letters, digits and - _ . ! ~ * ' ( ) are kept.
std::string encode_uri_component(std::string_view text);

// True when a result link may carry an href: its scheme is http or https (read as a
// browser reads an href: leading spaces and controls skipped, tabs and line breaks
// ignored, case-insensitive). Any other URL is shown as text.
bool is_web_url(std::string_view url);

}  // namespace tarnwick::web

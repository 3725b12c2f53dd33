/*
 * Reads bookmarks and history from a profile's places.sqlite for Firefox-style browsers. Each read
 * opens a private read-only copy of the database and checks that the tables it needs are plain
 * tables. It then hands the copy to stream_rows with a RowQuery (the row query, its count and a
 * suspect scan) and one shared row mapping that differs only in its source label. Profile
 * discovery lists the subdirectories of roots under the home directory that hold a places.sqlite;
 * Firefox searches two roots and lists each directory once.
 */
#include "importer/gecko.hpp"

#include <cstdlib>

#include "common/system_info.hpp"
#include "importer/sqlite_rows.hpp"

namespace tarnwick {

namespace fs = std::filesystem;
using namespace importer_detail;

namespace {

// The title falls back from the bookmark's own title to the page's, then to an empty string.
// dateAdded is divided by 1000000 to whole seconds, so 1700000000123456 becomes 1700000000. Only
// rows with type 1 are read.
constexpr const char* kBookmarkQuery =
    "SELECT b.id, COALESCE(b.title, p.title, ''), p.url, p.description,\n"
    "       CAST(b.dateAdded AS INTEGER) / 1000000\n"
    "FROM moz_bookmarks b\n"
    "JOIN moz_places p ON b.fk = p.id\n"
    "WHERE b.type = 1";

// The join gives one row per visit, so DISTINCT makes a place visited three times one row. A place
// with no last_visit_date gets 0 seconds, the epoch, and the newest visits come first.
constexpr const char* kHistoryQuery =
    "SELECT DISTINCT p.id, COALESCE(p.title, ''), p.url, p.description,\n"
    "       CAST(COALESCE(p.last_visit_date, 0) AS INTEGER) / 1000000\n"
    "FROM moz_places p\n"
    "JOIN moz_historyvisits v ON p.id = v.place_id\n"
    "WHERE p.hidden = 0\n"
    "ORDER BY p.last_visit_date DESC";

// Rows the mappings below refuse: an id that is no 32-bit integer, a title or URL
// that is no text, a bookmark without the time it was added.
constexpr RowQuery kBookmarks{
    kBookmarkQuery, "SELECT count(*) FROM moz_bookmarks b JOIN moz_places p ON b.fk = p.id WHERE b.type = 1",
    "SELECT 1 FROM moz_bookmarks b JOIN moz_places p ON b.fk = p.id WHERE b.type = 1 AND ("
    "typeof(b.id) <> 'integer' OR b.id NOT BETWEEN -2147483648 AND 2147483647 OR "
    "typeof(COALESCE(b.title, p.title, '')) <> 'text' OR typeof(p.url) <> 'text' OR b.dateAdded IS NULL) LIMIT 1"};

// The suspect scan looks at every place that is not hidden, visited or not.
constexpr RowQuery kHistory{
    kHistoryQuery,
    "SELECT count(DISTINCT p.id) FROM moz_places p JOIN moz_historyvisits v ON p.id = v.place_id "
    "WHERE p.hidden = 0",
    "SELECT 1 FROM moz_places p WHERE p.hidden = 0 AND ("
    "typeof(p.id) <> 'integer' OR p.id NOT BETWEEN -2147483648 AND 2147483647 OR "
    "typeof(COALESCE(p.title, '')) <> 'text' OR typeof(p.url) <> 'text') LIMIT 1"};

// Column order is fixed by both queries: 0 id, 1 title, 2 URL, 3 description, 4 seconds. A failing
// required column returns column_error for that index. The description is optional: a null, empty
// or unreadable one leaves the field unset instead of failing the row.
Result<BookmarkRecord, RowError> map_gecko_row(sqlite3_stmt* st, const char* source) {
    BookmarkRecord r;
    auto id = column_i32(st, 0);
    if (!id) return column_error(st, 0);
    auto title = column_text(st, 1);
    if (!title) return column_error(st, 1);
    auto url = column_text(st, 2);
    if (!url) return column_error(st, 2);
    auto secs = column_i64(st, 4);
    if (!secs) return column_error(st, 4);
    r.id = *id;
    r.title = std::move(*title);
    r.url = std::move(*url);
    if (auto d = column_text(st, 3); d && !d->empty()) r.description = std::move(*d);
    r.source = source;
    r.created_at = seconds_to_timestamp(*secs);
    return r;
}

}  // namespace

// Both mappings are the same code; only the source label written into each record differs.
Result<BookmarkRecord, RowError> map_gecko_bookmark_row(sqlite3_stmt* st) { return map_gecko_row(st, "bookmark"); }
Result<BookmarkRecord, RowError> map_gecko_history_row(sqlite3_stmt* st) { return map_gecko_row(st, "history"); }

// Returns an empty list when there is no home directory or the root cannot be opened. An error
// partway through the listing ends it quietly, keeping the profiles already found. Because
// is_directory follows links, a link to a profile directory is listed too.
std::vector<fs::path> discover_gecko_profiles(const fs::path& root) {
    std::vector<fs::path> out;
    auto home = home_directory();
    if (!home) return out;
    std::error_code ec;
    fs::directory_iterator it(*home / root, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        std::error_code e2;
        if (fs::is_directory(p, e2) && fs::exists(p / "places.sqlite", e2)) out.push_back(p);
    }
    return out;
}

// Results are joined in the order of the roots; a directory reached through two roots appears
// twice here.
std::vector<fs::path> discover_gecko_profiles(const std::vector<fs::path>& roots) {
    std::vector<fs::path> out;
    for (const auto& r : roots) {
        auto found = discover_gecko_profiles(r);
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

Result<DbCopy, std::string> open_places_copy(const fs::path& profile) { return open_db_copy(profile, "places.sqlite"); }

// The copy must outlive stream_rows, since its destructor deletes the file and closes the
// connection; it is kept until this function returns. The table check comes before any query, so a
// view or virtual table under either name fails the read.
ReadStatus read_gecko_bookmarks(const fs::path& profile, RecordSink& sink) {
    auto copy = open_places_copy(profile);
    if (!copy) return copy.error();
    if (auto t = require_plain_tables(copy->db(), {"moz_bookmarks", "moz_places"}); !t) return t.error();
    return stream_rows(copy->db(), kBookmarks, map_gecko_bookmark_row, sink);
}

ReadStatus read_gecko_history(const fs::path& profile, RecordSink& sink) {
    auto copy = open_places_copy(profile);
    if (!copy) return copy.error();
    if (auto t = require_plain_tables(copy->db(), {"moz_places", "moz_historyvisits"}); !t) return t.error();
    return stream_rows(copy->db(), kHistory, map_gecko_history_row, sink);
}

ImportResult import_gecko_bookmarks(const fs::path& profile) {
    return BrowserImporter::collect([&](RecordSink& s) { return read_gecko_bookmarks(profile, s); });
}

ImportResult import_gecko_history(const fs::path& profile) {
    return BrowserImporter::collect([&](RecordSink& s) { return read_gecko_history(profile, s); });
}

std::vector<fs::path> FirefoxImporter::discover_profiles() const {
    // Current releases keep profiles under the XDG configuration directory; older
    // ones under ~/.mozilla. Both are searched, the old place first.
    std::vector<fs::path> roots{".mozilla/firefox"};
    // Only an absolute XDG_CONFIG_HOME is used; an empty or relative value falls back to .config
    // under the home directory.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/')
        roots.push_back(fs::path(xdg) / "mozilla/firefox");
    else
        roots.push_back(".config/mozilla/firefox");
    // An absolute root joins as itself (operator/ replaces the home directory).
    std::vector<fs::path> out = discover_gecko_profiles(roots);
    // The same directory reached twice (a symbolic link, say) is listed once.
    std::vector<fs::path> unique;
    // Each profile is compared with every one already kept. When fs::equivalent fails it returns
    // false, so the profile is kept. For example, with ~/.mozilla/firefox linked to
    // ~/.config/mozilla/firefox, every profile is found twice and the entry from the old root
    // wins.
    for (auto& p : out) {
        bool seen = false;
        std::error_code ec;
        for (auto& q : unique) seen = seen || fs::equivalent(p, q, ec);
        if (!seen) unique.push_back(p);
    }
    return unique;
}

// Zen has a single root, so no duplicates are removed.
std::vector<fs::path> ZenImporter::discover_profiles() const { return discover_gecko_profiles(fs::path(".zen")); }

}  // namespace tarnwick

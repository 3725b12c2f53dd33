// The bookmark database: one SQLite file holding the FTS5 table `bookmarks`.
//
// A `Storage` is one open connection, used by one thread at a time (share it
// behind a lock). Every operation that can fail returns the SQLite error text;
// the store prints and logs nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "storage/bookmark_record.hpp"

struct sqlite3;

namespace tarnwick {

// Whether listed or found records carry their page text (`content`). The page
// text is most of a row; callers that only show titles and URLs skip copying it.
enum class PageText { read, skip };

// How a connection reads the file. A memory map saves a copy per page read, which
// pays off in a long-lived process that reads the same pages again and again (the
// server); a short-lived command reads each page about once, and there faulting
// in and tearing down the map costs more than the copies it saves.
//
// The page cache holds what a connection read for its next statements. Ranking
// reads the length of every matched row from the full-text index's length
// table, about 15 bytes a row: past SQLite's default 2 MiB (some 100,000 rows)
// each search of a long-lived process reads it again from the file system; a
// short-lived command reads it once either way. The cache takes memory only as
// pages are read.
struct StorageOptions {
    std::int64_t mmap_size = 0;  // bytes of the file read through a memory map
    std::int64_t cache_kib = 0;  // page cache in KiB; 0: SQLite's default
};

// The options of the server's connection.
inline constexpr StorageOptions kServerStorage{.mmap_size = 256 << 20, .cache_kib = 64 << 10};

// The statements behind Storage::search_bookmarks (parameters: the FTS5 query,
// LIMIT, OFFSET) and Storage::count_matching (the query), for tools that time
// them on their own.
inline constexpr const char* kSearchStatement =
    "SELECT rowid, title, url, description, source, content, tags, created_at, rank FROM "
    "bookmarks WHERE bookmarks MATCH ? ORDER BY rank LIMIT ? OFFSET ?";
inline constexpr const char* kCountMatchingStatement = "SELECT COUNT(*) FROM bookmarks WHERE bookmarks MATCH ?";

// One page of search results in rank order: ranks[i] is the FTS5 rank of
// rows[i] (lower ranks first; bm25 gives negative values).
struct RankedPage {
    std::vector<BookmarkRecord> rows;
    std::vector<double> ranks;
};

class Storage;

// Ranking a large result set in parts: the matches are split into rowid ranges,
// each range ranked on a connection of its own at the same time, and the
// ranges' best rows merged by rank (equal ranks in ascending rowid, as the one
// statement orders them). The page is the one the single statement gives: the
// ranks are table-wide, so a range does not change a row's rank; the parts read
// one snapshot of the store (when a commit lands between the parts' starts, the
// search runs again as the one statement).
inline constexpr std::int64_t kParallelRankingMatches = 10000;
// From this many matches on, the parts rank with each row's length taken from
// an array read in one pass per state of the store (a commit makes the next
// such search read it again) rather than from the index's length table: the
// ranks are bm25()'s to the bit.
inline constexpr std::int64_t kCachedLengthsMatches = 100000;

struct RankHelpers {
    // Other open connections to the same file, used by this call alone while
    // it runs (their stop checks stay as the caller set them). Empty: the one
    // statement.
    std::span<Storage* const> connections;
    // The query's number of matches when the caller has counted it; -1: counted
    // by the call when there are helpers.
    std::int64_t matches = -1;
    // Fewer matches than this are ranked by the one statement.
    std::int64_t min_matches = kParallelRankingMatches;
    // From this many matches on, the parts rank with cached row lengths.
    std::int64_t lengths_from = kCachedLengthsMatches;
};

class Storage {
public:
    // Opens (creating when missing) the database file and brings its table to
    // the current eight-column layout. Waits up to 5000 ms for locks of other
    // connections. File names in URI form ("file:...") are accepted.
    static Result<Storage> open(const std::filesystem::path& path, StorageOptions options = {});

    Storage(Storage&&) noexcept;
    Storage& operator=(Storage&&) noexcept;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage();

    // True when at least one row has exactly this `url`; false otherwise and on
    // any failure. Answered from an index of URL hashes loaded on first use and
    // kept current (own inserts and deletes; a commit by any other connection
    // reloads it), so an import's existence checks cost no table scan. Inside a
    // batch the answer holds until the batch ends: no other writer can add the URL.
    bool url_exists(std::string_view url);
    // A hint that url_exists will soon be asked about this URL: the part of the
    // index it looks at is brought into the processor's cache meanwhile.
    void prefetch_url(std::string_view url) const noexcept;

    // The URLs of the rows with rowids first..last, in rowid order, handed to `row`
    // until it returns false. Rows without a text URL are left out.
    Status<> visit_urls(std::int64_t first, std::int64_t last,
                        const std::function<bool(std::int64_t rowid, std::string_view url)>& row);

    // Inserts a row with the time of the call as `created_at`; the record's `id`
    // and `created_at` are ignored. Returns the new rowid.
    Result<std::int64_t> insert_bookmark(const BookmarkRecord& record);

    // Sets `content` and `tags` of one row (NULL when absent). Returns the number
    // of rows changed (0 when no row has this rowid).
    Result<std::int64_t> update_content(std::int64_t rowid, const std::optional<std::string>& content,
                                        const std::optional<std::string>& tags);

    // Deletes the row with this rowid. Returns the number of rows deleted.
    Result<std::int64_t> delete_bookmark(std::int32_t id);

    // One page of all rows in rowid order. Pages count from 1 (0 counts as 1);
    // a page_size of 0, or a page whose offset does not fit a signed 64-bit
    // integer, gives no rows. A row that cannot be read fails the whole call.
    Result<std::vector<BookmarkRecord>> list_bookmarks(std::size_t page, std::size_t page_size,
                                                       PageText text = PageText::read);
    // The same rows handed to `row` one at a time as they are read, without
    // gathering them (the record passed is refilled for each row). A row that
    // cannot be read ends the reading with its error.
    Status<> visit_bookmarks(std::size_t page, std::size_t page_size, PageText text,
                             const std::function<void(const BookmarkRecord&)>& row);

    Result<std::int64_t> count_bookmarks();

    // Rows matched by an FTS5 query (the query goes to FTS5 unchanged). A query
    // past the shape bounds (storage/query_bounds.hpp) fails as "query too
    // complex: {what}" without running; so does search_bookmarks.
    Result<std::int64_t> count_matching(std::string_view query);

    // One page of the rows matched by an FTS5 query in rank order, with their
    // ranks. Unreadable rows are left out. With helpers and enough matches the
    // ranking runs in parts on this connection and the helpers at once (see
    // RankHelpers); the page is the same.
    Result<RankedPage> search_bookmarks(std::string_view query, std::size_t page, std::size_t page_size,
                                        PageText text = PageText::read, const RankHelpers& helpers = {});

    // Batched writes: BEGIN IMMEDIATE ... COMMIT around many inserts (an import's
    // insert pass). Rows become visible to other connections, and survive an
    // interruption, once commit_batch returns. Calls inside a batch see the
    // batch's own rows. rollback_batch drops the rows of the open batch.
    // For a writer of many batches (an import), under write-ahead logging: commits
    // do not wait for the disk (PRAGMA synchronous=NORMAL: a committed batch
    // survives the process being killed, a power cut may take the last ones back,
    // never damaging the file), and the log is copied into the database once, by
    // end_bulk_writes, not every 4 MB (each copy waits for the disk). Until then
    // the log grows by what the batches write. Nothing changes under a rollback
    // journal. end_bulk_writes puts the defaults back.
    void begin_bulk_writes();
    void end_bulk_writes();
    Status<> begin_batch();
    Status<> commit_batch();
    Status<> rollback_batch();
    bool in_batch() const noexcept;

    // The highest rowid in use, 0 for an empty table.
    Result<std::int64_t> max_rowid();

    // The rowid and URL of every row with first <= rowid <= last whose `content`
    // is NULL, in rowid order (an import's pages that were never fetched).
    Status<> visit_rows_without_content(std::int64_t first, std::int64_t last,
                                        const std::function<void(std::int64_t, std::string_view)>& row);

    // Stops this connection's statements while `stop` returns true: it is asked
    // every few hundred steps of a running statement, which then fails as
    // "interrupted" like any other failed query. An empty function (the default)
    // lets every statement run to its end. The check runs on the thread that
    // runs the statement.
    void set_stop_check(std::function<bool()> stop);

    // The raw connection, for tests and tools that need plain SQL.
    sqlite3* connection() const noexcept;

private:
    struct Impl;
    explicit Storage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// RAII batch: begins on `begin`, rolls back in the destructor unless committed.
class Transaction {
public:
    static Result<Transaction> begin(Storage& storage);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Status<> commit();

private:
    explicit Transaction(Storage& storage) : storage_(&storage) {}
    Storage* storage_;
};

// The `created_at` text form: "YYYY-MM-DD hh:mm:ss[.fff|.ffffff|.fffffffff]+00:00"
// in UTC, the fraction only when non-zero, with the fewest of 3, 6 or 9 digits
// that represent it exactly.
std::string format_created_at(Timestamp t);

// format_created_at for times that come thick and fast (one insert after another):
// the part down to the second is formatted once a second, the fraction by hand.
// Gives exactly what format_created_at gives.
class CreatedAtFormatter {
public:
    std::string_view operator()(Timestamp t);

private:
    std::int64_t second_ = 0;
    bool have_second_ = false;
    std::string text_;
    std::size_t prefix_ = 0;  // bytes of text_ down to the second
};

// Reads a `created_at` text: date "T" or " " time, optional fraction, then a
// numeric offset ("Z", "+hh", "+hhmm", "+hh:mm"), or no offset (taken as UTC).
// Fraction digits below the nanosecond are dropped.
std::optional<Timestamp> parse_created_at(std::string_view text);

}  // namespace tarnwick

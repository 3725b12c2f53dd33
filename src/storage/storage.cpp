// The bookmark store over the SQLite C API.
#include "storage/storage.hpp"

#include "storage/sqlite_stmt.hpp"

#include <sqlite3.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "common/time_text.hpp"

namespace tarnwick {
namespace {

constexpr const char* kCreateTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS bookmarks USING fts5(\n"
    "    id UNINDEXED, title, url, description, source, content, tags, created_at UNINDEXED\n"
    ");";
constexpr const char* kColumnList =
    "id UNINDEXED, title, url, description, source, content, tags, created_at UNINDEXED";

constexpr const char* kUrlExists = "SELECT COUNT(*) FROM bookmarks WHERE url = ?";
constexpr const char* kInsert =
    "INSERT INTO bookmarks (title, url, description, source, content, tags, created_at) VALUES "
    "(?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdate = "UPDATE bookmarks SET content = ?, tags = ? WHERE rowid = ?";
constexpr const char* kList =
    "SELECT rowid, title, url, description, source, content, tags, created_at FROM bookmarks "
    "ORDER BY rowid LIMIT ? OFFSET ?";
// The same statements without the page text: a row's `content` is most of it,
// and a column that is not selected is not copied out of the full-text table.
constexpr const char* kListNoText =
    "SELECT rowid, title, url, description, source, NULL, tags, created_at FROM bookmarks "
    "ORDER BY rowid LIMIT ? OFFSET ?";
constexpr const char* kSearch = kSearchStatement;
constexpr const char* kSearchNoText =
    "SELECT rowid, title, url, description, source, NULL, tags, created_at, rank FROM "
    "bookmarks WHERE bookmarks MATCH ? ORDER BY rank LIMIT ? OFFSET ?";
constexpr const char* kCountMatching = kCountMatchingStatement;
constexpr const char* kCount = "SELECT COUNT(*) FROM bookmarks";
constexpr const char* kDelete = "DELETE FROM bookmarks WHERE rowid = ?";

// The data columns of the current layout (besides rowid).
constexpr std::array<std::string_view, 8> kDataColumns = {
    "id", "title", "url", "description", "source", "content", "tags", "created_at"};

using sqlite::column_text;
using sqlite::column_type_error;
using sqlite::exec;
using sqlite::Stmt;

// Runs a statement that yields one integer (a count) and reads it.
Result<std::int64_t> single_int(sqlite3* db, Stmt& s) {
    int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW) return sqlite::last_error(db);
    return static_cast<std::int64_t>(sqlite3_column_int64(s.get(), 0));
}

Result<std::int64_t> run_change(sqlite3* db, Stmt& s) {
    if (sqlite3_step(s.get()) != SQLITE_DONE) return sqlite::last_error(db);
    return static_cast<std::int64_t>(sqlite3_changes64(db));
}

// The column names of a table, in order (empty when the table does not exist).
Result<std::vector<std::string>> table_columns(sqlite3* db, std::string_view table) {
    std::string sql = "PRAGMA table_info(" + std::string(table) + ")";
    auto s = Stmt::prepare(db, sql.c_str());
    if (!s) return s.error();
    std::vector<std::string> names;
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s->get(), 1));
        names.emplace_back(p ? p : "");
    }
    if (rc != SQLITE_DONE) return sqlite::last_error(db);
    return names;
}

Result<bool> table_exists(sqlite3* db, const char* name) {
    auto s = Stmt::prepare(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!s) return s.error();
    s->bind_text(1, name);
    auto n = single_int(db, *s);
    if (!n) return n.error();
    return *n > 0;
}

bool contains(const std::vector<std::string>& v, std::string_view name) {
    return std::find(v.begin(), v.end(), name) != v.end();
}

// Rebuilds the table in the current layout through a backup table, copying
// every column the old table has (with its rowid); the others start NULL.
Status<> rebuild(sqlite3* db) {
    auto cols = table_columns(db, "bookmarks");
    if (!cols) return cols.error();
    std::string copied = "rowid";
    for (auto c : kDataColumns)
        if (contains(*cols, c)) copied += ", " + std::string(c);
    return exec(db, "CREATE TABLE bookmarks_backup AS SELECT " + copied + " FROM bookmarks;\n"
                    "    DROP TABLE IF EXISTS bookmarks;\n"
                    "    CREATE VIRTUAL TABLE bookmarks USING fts5(" + std::string(kColumnList) + ");\n"
                    "    INSERT INTO bookmarks (" + copied + ")\n"
                    "    SELECT " + copied + " FROM bookmarks_backup;\n"
                    "    DROP TABLE bookmarks_backup;");
}

// A `bookmarks_backup` left by an interrupted rebuild of an older version: puts
// back every backed-up row that the main table lacks (keeping its rowid when that
// is free, else under a new rowid), then drops the backup. A backup whose rows are
// all in the main table is simply dropped. A table of another shape is left alone.
Status<> recover_backup(sqlite3* db) {
    auto backup = table_columns(db, "bookmarks_backup");
    if (!backup) return backup.error();
    auto main = table_columns(db, "bookmarks");
    if (!main) return main.error();
    if (!contains(*backup, "rowid") || !contains(*backup, "url") || !contains(*backup, "title"))
        return Unit{};
    std::string cols, b_cols;
    for (auto c : kDataColumns) {
        if (contains(*backup, c) && contains(*main, c)) {
            if (!cols.empty()) cols += ", ", b_cols += ", ";
            cols += c;
            b_cols += "b." + std::string(c);
        }
    }
    std::string sql =
        "INSERT INTO bookmarks (rowid, " + cols + ") SELECT b.rowid, " + b_cols +
        " FROM bookmarks_backup AS b WHERE b.rowid NOT IN (SELECT rowid FROM bookmarks);\n"
        "INSERT INTO bookmarks (" + cols + ") SELECT " + b_cols +
        " FROM bookmarks_backup AS b WHERE NOT EXISTS (SELECT 1 FROM bookmarks AS m WHERE "
        "m.rowid = b.rowid AND m.url IS b.url AND m.title IS b.title);\n"
        "DROP TABLE bookmarks_backup;";
    return exec(db, sql);
}

// Adds the columns content, tags and source where `cols` (the table's columns,
// read once before) lacks them. A table that cannot take a new column (FTS5) is
// rebuilt once, with all of them, keeping every row and its rowid.
Status<> migrate_columns(sqlite3* db, const std::vector<std::string>& cols) {
    for (const char* c : {"content", "tags", "source"}) {
        if (contains(cols, c)) continue;
        if (!exec(db, std::string("ALTER TABLE bookmarks ADD COLUMN ") + c + " TEXT")) return rebuild(db);
    }
    return Unit{};
}

bool layout_complete(const std::vector<std::string>& cols) {
    return contains(cols, "content") && contains(cols, "tags") && contains(cols, "source");
}

// Brings the table to the current layout. The work runs in one BEGIN IMMEDIATE
// transaction, with the column list read inside it, so a failure part-way or a
// second process doing the same leaves the old table and its rows as they were.
Status<> migrate(sqlite3* db) {
    auto cols = table_columns(db, "bookmarks");
    if (!cols) return cols.error();
    auto leftover = table_exists(db, "bookmarks_backup");
    if (!leftover) return leftover.error();
    if (layout_complete(*cols) && !*leftover) return Unit{};

    if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return r;
    auto body = [&]() -> Status<> {
        auto again = table_exists(db, "bookmarks_backup");
        if (!again) return again.error();
        if (*again) {
            if (auto r = recover_backup(db); !r) return r;
        }
        auto now = table_columns(db, "bookmarks");
        if (!now) return now.error();
        return migrate_columns(db, *now);
    };
    auto r = body();
    if (r) r = exec(db, "COMMIT");
    if (!r) {
        // The failure that led here is the one reported.
        if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
        return r;
    }
    return Unit{};
}

// ---- reading rows ----

// Reads one row of the list or search statement (columns 0 to 7) into `r`. The
// strings of `r` keep their room, so a record read again and again row after
// row allocates only for a text longer than any before it.
Status<> read_record(sqlite3_stmt* s, PageText page_text, BookmarkRecord& r) {
    auto id = sqlite::column_i32(s, 0);
    if (!id) return sqlite::column_error(s, 0);
    r.id = *id;
    auto text = [&](int i) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    };
    for (int i : {1, 2}) {
        if (sqlite3_column_type(s, i) != SQLITE_TEXT) return column_type_error(s, i);
    }
    r.title.assign(text(1));
    r.url.assign(text(2));
    auto opt = [&](int i, std::optional<std::string>& out) -> bool {
        int t = sqlite3_column_type(s, i);
        if (t == SQLITE_NULL) {
            out.reset();
            return true;
        }
        if (t != SQLITE_TEXT) return false;
        if (out) {
            out->assign(text(i));
        } else {
            out.emplace(text(i));
        }
        return true;
    };
    if (!opt(3, r.description)) return column_type_error(s, 3);
    // Rows carried over from a layout without `source` hold NULL there.
    switch (sqlite3_column_type(s, 4)) {
        case SQLITE_NULL: r.source = "bookmark"; break;
        case SQLITE_TEXT: r.source.assign(text(4)); break;
        default: return column_type_error(s, 4);
    }
    if (page_text == PageText::read) {
        if (!opt(5, r.content)) return column_type_error(s, 5);
    } else {
        r.content.reset();
    }
    if (!opt(6, r.tags)) return column_type_error(s, 6);
    if (sqlite3_column_type(s, 7) != SQLITE_TEXT) return column_type_error(s, 7);
    auto t = parse_created_at(text(7));
    if (!t) return Error{"invalid created_at value: " + std::string(text(7))};
    r.created_at = *t;
    return Unit{};
}

// LIMIT and OFFSET of a page; nullopt when the offset does not fit an int64.
struct Page {
    std::int64_t limit;
    std::int64_t offset;
};
std::optional<Page> page_bounds(std::size_t page, std::size_t page_size) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t index = page == 0 ? 0 : static_cast<std::uint64_t>(page) - 1;
    const auto size = static_cast<std::uint64_t>(page_size);
    if (size != 0 && index > kMax / size) return std::nullopt;
    const std::uint64_t offset = index * size;
    return Page{static_cast<std::int64_t>(std::min(size, kMax)), static_cast<std::int64_t>(offset)};
}

// Virtual-machine steps between two calls of the stop check: a few milliseconds
// of the costliest full-text queries, a negligible share of any query.
constexpr int kProgressSteps = 100;

// Whether the database file lies on a network file system, where the
// write-ahead log's shared-memory index cannot be shared between machines.
bool on_network_file_system(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    struct statfs fs{};
    if (::statfs(std::filesystem::exists(path, ec) ? path.c_str() : dir.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x01021997UL:  // 9p
        case 0x00C36400UL:  // Ceph
        case 0x65735546UL:  // FUSE (sshfs and others)
        case 0x0BD00BD0UL:  // Lustre
        case 0x47504653UL:  // GPFS
        case 0x5346414FUL:  // AFS
            return true;
        default:
            return false;
    }
}

// Write-ahead logging lets searches read while one writer (an import) writes.
// On a network file system the file keeps (or goes back to) the rollback
// journal. Failing to switch (another process holds the file) is not an error:
// the file simply stays in the mode it has.
void choose_journal_mode(sqlite3* db, const std::filesystem::path& path) {
    const char* sql = on_network_file_system(path) ? "PRAGMA journal_mode=DELETE" : "PRAGMA journal_mode=WAL";
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Room reserved up front for the rows of a page (the rest grows as needed).
std::size_t initial_rows(std::int64_t limit) { return static_cast<std::size_t>(std::min<std::int64_t>(limit, 10000)); }

struct UrlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// ---- Storage ----

struct Storage::Impl {
    sqlite3* db = nullptr;
    // The URL set behind url_exists; empty optional until first use or after a
    // change that it cannot follow (a delete, a rollback).
    std::optional<std::unordered_set<std::string, UrlHash, std::equal_to<>>> urls;
    std::int64_t data_version = 0;   // of the other connections, when urls was loaded
    std::int64_t own_changes = 0;    // sqlite3_total_changes64 after our own last write
    bool batch = false;
    // Statements of the import's hot path, prepared once per connection.
    sqlite3_stmt* insert_stmt = nullptr;
    sqlite3_stmt* version_stmt = nullptr;
    std::function<bool()> stop;  // see set_stop_check

    static int on_progress(void* self) {
        auto* m = static_cast<Impl*>(self);
        return m->stop && m->stop() ? 1 : 0;
    }

    ~Impl() {
        sqlite3_finalize(insert_stmt);
        sqlite3_finalize(version_stmt);
        sqlite3_close_v2(db);
    }

    // After a write of the store: a failed write inside a batch may have made
    // SQLite roll the batch back, taking the rows the set has seen with it.
    void after_write(bool tracked) {
        if (batch && sqlite3_get_autocommit(db)) {
            batch = false;
            urls.reset();
        }
        if (tracked) own_changes = sqlite3_total_changes64(db);
    }

    std::optional<std::int64_t> read_data_version() {
        auto s = Stmt::kept(db, "PRAGMA data_version", version_stmt);
        if (!s) return std::nullopt;
        auto v = single_int(db, *s);
        if (!v) return std::nullopt;
        return *v;
    }

    bool load_urls() {
        auto version = read_data_version();
        if (!version) return false;
        auto s = Stmt::prepare(db, "SELECT url FROM bookmarks");
        if (!s) return false;
        std::unordered_set<std::string, UrlHash, std::equal_to<>> set;
        int rc;
        while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
            if (sqlite3_column_type(s->get(), 0) == SQLITE_TEXT) set.insert(*column_text(s->get(), 0));
        }
        if (rc != SQLITE_DONE) return false;
        urls = std::move(set);
        data_version = *version;
        own_changes = sqlite3_total_changes64(db);
        return true;
    }
};

Storage::Storage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Storage::Storage(Storage&&) noexcept = default;
Storage& Storage::operator=(Storage&&) noexcept = default;
Storage::~Storage() = default;

sqlite3* Storage::connection() const noexcept { return impl_ ? impl_->db : nullptr; }

namespace {
// SQLite's memory statistics take one process-wide mutex on every allocation,
// so that statements on different threads would run one at a time. Nothing here
// reads them. The setting takes only before SQLite's first use in the process.
void configure_sqlite() {
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
}
}  // namespace

Result<Storage> Storage::open(const std::filesystem::path& path, StorageOptions options) {
    configure_sqlite();
    const std::string& name = path.native();
    // SQLite takes an empty name for a private temporary database, whose rows
    // are gone when it closes.
    if (name.empty()) return Error{"the database path is empty"};
    if (name.find('\0') != std::string::npos)
        return Error{"nul byte found in provided data at position: " + std::to_string(name.find('\0'))};
    auto impl = std::make_unique<Impl>();
    // A Storage is used by one thread at a time (shared ones sit behind their
    // owner's lock), so the connection needs no mutex of its own.
    int rc = sqlite3_open_v2(name.c_str(), &impl->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        return Error{impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc)};
    }
    sqlite3_extended_result_codes(impl->db, 1);
    sqlite3_busy_timeout(impl->db, 5000);
    if (options.mmap_size > 0) {
        const std::string pragma = "PRAGMA mmap_size=" + std::to_string(options.mmap_size);
        sqlite3_exec(impl->db, pragma.c_str(), nullptr, nullptr, nullptr);
    }
    if (options.cache_kib > 0) {
        const std::string pragma = "PRAGMA cache_size=-" + std::to_string(options.cache_kib);
        sqlite3_exec(impl->db, pragma.c_str(), nullptr, nullptr, nullptr);
    }
    if (auto r = exec(impl->db, kCreateTable); !r) return r.error();
    if (auto r = migrate(impl->db); !r) return r.error();
    choose_journal_mode(impl->db, path);
    sqlite3_progress_handler(impl->db, kProgressSteps, &Impl::on_progress, impl.get());
    return Storage(std::move(impl));
}

bool Storage::url_exists(std::string_view url) {
    Impl& m = *impl_;
    // A commit of another connection, or a write on this connection that did not
    // go through the store, makes the set stale: load it again.
    if (m.urls) {
        auto v = m.read_data_version();
        if (!v) return false;
        if (*v != m.data_version || sqlite3_total_changes64(m.db) != m.own_changes) m.urls.reset();
    }
    if (!m.urls && !m.load_urls()) {
        // Fall back to the plain statement.
        auto s = Stmt::prepare(m.db, kUrlExists);
        if (!s) return false;
        s->bind_text(1, url);
        auto n = single_int(m.db, *s);
        return n && *n > 0;
    }
    return m.urls->find(url) != m.urls->end();
}

Result<std::int64_t> Storage::insert_bookmark(const BookmarkRecord& record) {
    Impl& m = *impl_;
    auto s = Stmt::kept(m.db, kInsert, m.insert_stmt);
    if (!s) return s.error();
    s->bind_text(1, record.title);
    s->bind_text(2, record.url);
    s->bind_opt(3, record.description);
    s->bind_text(4, record.source);
    s->bind_opt(5, record.content);
    s->bind_opt(6, record.tags);
    s->bind_text(7, format_created_at(std::chrono::system_clock::now()));
    const bool tracked = m.urls && sqlite3_total_changes64(m.db) == m.own_changes;
    if (sqlite3_step(s->get()) != SQLITE_DONE) {
        Error e = sqlite::last_error(m.db);
        m.after_write(tracked);
        return e;
    }
    const std::int64_t rowid = sqlite3_last_insert_rowid(m.db);
    if (tracked) m.urls->insert(record.url);
    m.after_write(tracked);
    return rowid;
}

Result<std::int64_t> Storage::update_content(std::int64_t rowid, const std::optional<std::string>& content,
                                             const std::optional<std::string>& tags) {
    Impl& m = *impl_;
    auto s = Stmt::prepare(m.db, kUpdate);
    if (!s) return s.error();
    s->bind_opt(1, content);
    s->bind_opt(2, tags);
    s->bind_int(3, rowid);
    const bool tracked = m.urls && sqlite3_total_changes64(m.db) == m.own_changes;
    auto r = run_change(m.db, *s);
    m.after_write(tracked);  // URLs are unchanged
    return r;
}

Result<std::int64_t> Storage::delete_bookmark(std::int32_t id) {
    Impl& m = *impl_;
    auto s = Stmt::prepare(m.db, kDelete);
    if (!s) return s.error();
    s->bind_int(1, id);
    auto r = run_change(m.db, *s);
    m.urls.reset();  // another row may hold the same URL; load again on next use
    m.after_write(false);
    return r;
}

Status<> Storage::visit_bookmarks(std::size_t page, std::size_t page_size, PageText text,
                                  const std::function<void(const BookmarkRecord&)>& row) {
    auto bounds = page_bounds(page, page_size);
    if (!bounds) return Unit{};
    sqlite3* db = impl_->db;
    auto s = Stmt::prepare(db, text == PageText::read ? kList : kListNoText);
    if (!s) return s.error();
    s->bind_int(1, bounds->limit);
    s->bind_int(2, bounds->offset);
    BookmarkRecord r;
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        if (auto st = read_record(s->get(), text, r); !st) return st.error();
        row(r);
    }
    if (rc != SQLITE_DONE) return sqlite::last_error(db);
    return Unit{};
}

Result<std::vector<BookmarkRecord>> Storage::list_bookmarks(std::size_t page, std::size_t page_size,
                                                           PageText text) {
    std::vector<BookmarkRecord> out;
    if (auto bounds = page_bounds(page, page_size)) out.reserve(initial_rows(bounds->limit));
    auto st = visit_bookmarks(page, page_size, text, [&](const BookmarkRecord& r) { out.push_back(r); });
    if (!st) return st.error();
    return out;
}

Result<std::int64_t> Storage::count_bookmarks() {
    auto s = Stmt::prepare(impl_->db, kCount);
    if (!s) return s.error();
    return single_int(impl_->db, *s);
}

Result<std::int64_t> Storage::count_matching(std::string_view query) {
    auto s = Stmt::prepare(impl_->db, kCountMatching);
    if (!s) return s.error();
    s->bind_text(1, query);
    return single_int(impl_->db, *s);
}

namespace {

// One page through the one ranked statement.
Result<RankedPage> search_single(sqlite3* db, std::string_view query, const Page& bounds, PageText text) {
    auto s = Stmt::prepare(db, text == PageText::read ? kSearch : kSearchNoText);
    if (!s) return s.error();
    s->bind_text(1, query);
    s->bind_int(2, bounds.limit);
    s->bind_int(3, bounds.offset);
    RankedPage out;
    out.rows.reserve(initial_rows(bounds.limit));
    out.ranks.reserve(initial_rows(bounds.limit));
    bool first = true;
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        first = false;
        const int rank_type = sqlite3_column_type(s->get(), 8);
        if (rank_type != SQLITE_FLOAT && rank_type != SQLITE_INTEGER) continue;
        if (!read_record(s->get(), text, out.rows.emplace_back())) {
            out.rows.pop_back();
            continue;
        }
        out.ranks.push_back(sqlite3_column_double(s->get(), 8));
    }
    // A query the full-text engine rejects fails on the first step: report it.
    // A failure after rows were read ends the reading; the rows so far are kept.
    if (rc != SQLITE_DONE && first) return sqlite::last_error(db);
    return out;
}

// The best rows of one rowid range, ordered by SQLite's own sorter (which keeps
// only the LIMIT best) rather than by the full-text table's rank order (which
// ranks and sorts every match before the first row comes back).
constexpr const char* kRankRange =
    "SELECT rowid, bm25(bookmarks) FROM bookmarks WHERE bookmarks MATCH ? AND rowid BETWEEN ? AND ? "
    "ORDER BY bm25(bookmarks), rowid LIMIT ?";
constexpr const char* kRowById =
    "SELECT rowid, title, url, description, source, content, tags, created_at FROM bookmarks WHERE rowid = ?";
constexpr const char* kRowByIdNoText =
    "SELECT rowid, title, url, description, source, NULL, tags, created_at FROM bookmarks WHERE rowid = ?";
constexpr const char* kFirstRowid = "SELECT rowid FROM bookmarks ORDER BY rowid LIMIT 1";
constexpr const char* kLastRowid = "SELECT rowid FROM bookmarks ORDER BY rowid DESC LIMIT 1";
// The full-text index's totals (rows and tokens, what the ranks are computed
// from) and its structure record, which every commit to the table rewrites:
// equal on two connections when both read the same state of the table.
constexpr const char* kIndexState = "SELECT id, block FROM bookmarks_data WHERE id IN (1, 10) ORDER BY id";

struct Ranked {
    double rank;
    std::int64_t rowid;
    bool operator<(const Ranked& o) const { return rank < o.rank || (rank == o.rank && rowid < o.rowid); }
};

// bm25() with each row's length read from an array instead of the index's
// length table (a B-tree lookup per match, about half of bm25()'s cost): the
// same statistics, the same constants and the same floating-point steps in the
// same order, so that the value is the very same double. The lengths are read
// in one pass per state of the index and shared by the connections that rank
// in that state.
constexpr const char* kRankFunction = "tarnwick_bm25";
constexpr const char* kLengthsType = "tarnwick_row_lengths";
constexpr const char* kRankRangeCached =
    "SELECT rowid, tarnwick_bm25(bookmarks, ?5) FROM bookmarks WHERE bookmarks MATCH ?1 AND rowid BETWEEN ?2 AND ?3 "
    "ORDER BY 2, rowid LIMIT ?4";
constexpr const char* kRowLengths = "SELECT id, sz FROM bookmarks_docsize ORDER BY id";
constexpr const char* kRowidSpan = "SELECT min(id), max(id), count(*) FROM bookmarks_docsize";

// The tokens of each row, summed over the indexed columns, by rowid.
struct RowLengths {
    std::string state;  // the file and the state of its index they were read in
    std::int64_t first = 0;
    std::vector<std::int32_t> tokens;  // -1: no row (or one whose record did not read)
};

// A varint of the full-text index's records (SQLite's own format).
bool read_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 9; ++i) {
        if (p == end) return false;
        const unsigned char c = *p++;
        if (i == 8) {
            out = (out << 8) | c;
            return true;
        }
        out = (out << 7) | (c & 0x7f);
        if (!(c & 0x80)) return true;
    }
    return true;
}

// Reads the lengths in the current transaction; null when the rowids are too
// sparse for an array or the table does not read.
std::shared_ptr<const RowLengths> read_row_lengths(sqlite3* db, std::string state) {
    auto span = Stmt::prepare(db, kRowidSpan);
    if (!span || sqlite3_step(span->get()) != SQLITE_ROW) return nullptr;
    const std::int64_t lo = sqlite3_column_int64(span->get(), 0), hi = sqlite3_column_int64(span->get(), 1);
    const std::int64_t rows = sqlite3_column_int64(span->get(), 2);
    if (rows == 0 || hi < lo || hi - lo >= 4 * rows + 4096) return nullptr;
    auto out = std::make_shared<RowLengths>();
    out->state = std::move(state);
    out->first = lo;
    out->tokens.assign(static_cast<std::size_t>(hi - lo + 1), -1);
    auto s = Stmt::prepare(db, kRowLengths);
    if (!s) return nullptr;
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(s->get(), 0);
        if (id < lo || id > hi) return nullptr;
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s->get(), 1));
        const unsigned char* end = p + sqlite3_column_bytes(s->get(), 1);
        std::uint64_t sum = 0;
        bool whole = p != nullptr;
        for (std::size_t col = 0; whole && col < kDataColumns.size(); ++col) {
            std::uint64_t n = 0;
            whole = read_varint(p, end, n);
            // "id" and "created_at" are not indexed: they hold no tokens.
            if (col != 0 && col != 7) sum += n;
        }
        if (whole && sum <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            out->tokens[static_cast<std::size_t>(id - lo)] = static_cast<std::int32_t>(sum);
    }
    if (rc != SQLITE_DONE) return nullptr;
    return out;
}

// The lengths of the index state `state` of the database file of `db`, read
// through `db` (inside the transaction that read the state) when the last ones
// read are of another state or file. None for a database without a file.
std::shared_ptr<const RowLengths> row_lengths(sqlite3* db, const std::string& state) {
    const char* file = sqlite3_db_filename(db, "main");
    if (!file || !*file) return nullptr;
    std::string key = std::string(file) + '\0' + state;
    static std::mutex mutex;
    static std::shared_ptr<const RowLengths> latest;
    std::lock_guard lock(mutex);
    if (!latest || latest->state != key) latest = read_row_lengths(db, std::move(key));
    return latest;
}

// What bm25() computes once per statement: the IDF of each phrase and the
// average row length.
struct Bm25Statistics {
    double avgdl = 0;
    std::vector<double> idf;
    std::vector<double> freq;  // per row, reused
};

int count_hit(const Fts5ExtensionApi*, Fts5Context*, void* n) {
    ++*static_cast<sqlite3_int64*>(n);
    return SQLITE_OK;
}

int bm25_statistics(const Fts5ExtensionApi* api, Fts5Context* fts, Bm25Statistics*& out) {
    out = static_cast<Bm25Statistics*>(api->xGetAuxdata(fts, 0));
    if (out) return SQLITE_OK;
    auto p = std::make_unique<Bm25Statistics>();
    const int phrases = api->xPhraseCount(fts);
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK) p->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
    p->idf.assign(static_cast<std::size_t>(phrases), 0.0);
    p->freq.assign(static_cast<std::size_t>(phrases), 0.0);
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        sqlite3_int64 hits = 0;
        rc = api->xQueryPhrase(fts, i, &hits, count_hit);
        if (rc == SQLITE_OK) {
            double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
            if (idf <= 0.0) idf = 1e-6;
            p->idf[static_cast<std::size_t>(i)] = idf;
        }
    }
    if (rc != SQLITE_OK) return rc;
    out = p.get();
    return api->xSetAuxdata(fts, p.release(), [](void* d) { delete static_cast<Bm25Statistics*>(d); });
}

void bm25_cached(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n, sqlite3_value** args) {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const auto* lengths = n > 0 ? static_cast<const RowLengths*>(sqlite3_value_pointer(args[0], kLengthsType)) : nullptr;
    Bm25Statistics* stats = nullptr;
    int rc = bm25_statistics(api, fts, stats);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    // Each phrase's hits in the row: what bm25() adds up from the row's
    // instances, one 1.0 for each.
    const std::size_t phrases = stats->idf.size();
    for (std::size_t i = 0; i < phrases; ++i) {
        double f = 0.0;
        Fts5PhraseIter it;
        int col = 0, off = 0;
        rc = api->xPhraseFirst(fts, static_cast<int>(i), &it, &col, &off);
        if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
        for (; col >= 0; api->xPhraseNext(fts, &it, &col, &off)) f += 1.0;
        stats->freq[i] = f;
    }
    double D = 0.0;
    const std::int64_t rowid = api->xRowid(fts);
    if (lengths && rowid >= lengths->first && rowid - lengths->first < static_cast<std::int64_t>(lengths->tokens.size()) &&
        lengths->tokens[static_cast<std::size_t>(rowid - lengths->first)] >= 0) {
        D = static_cast<double>(lengths->tokens[static_cast<std::size_t>(rowid - lengths->first)]);
    } else {
        int tokens = 0;
        rc = api->xColumnSize(fts, -1, &tokens);
        if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
        D = static_cast<double>(tokens);
    }
    double score = 0.0;
    for (std::size_t i = 0; i < phrases; ++i) {
        const double f = stats->freq[i];
        score += stats->idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / stats->avgdl)));
    }
    sqlite3_result_double(ctx, -1.0 * score);
}

// Registers the rank function on a connection; false when its full-text
// module does not give its interface.
bool register_rank_function(sqlite3* db) {
    fts5_api* api = nullptr;
    auto s = Stmt::prepare(db, "SELECT fts5(?1)");
    if (!s) return false;
    sqlite3_bind_pointer(s->get(), 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(s->get());
    return api && api->iVersion >= 2 &&
           api->xCreateFunction(api, kRankFunction, nullptr, &bm25_cached, nullptr) == SQLITE_OK;
}

// One range of a ranking in parts, with the state of the index it was read in.
struct Part {
    std::int64_t first = 0, last = -1;  // the rowid range
    std::shared_ptr<const RowLengths> lengths;  // null: ranked by bm25() itself
    std::string state;
    std::vector<Ranked> best;
    std::optional<Error> error;
};

Status<> read_index_state(sqlite3* db, std::string& out) {
    auto s = Stmt::prepare(db, kIndexState);
    if (!s) return s.error();
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        out += std::to_string(sqlite3_column_int64(s->get(), 0));
        out += ':';
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s->get(), 1));
        out.append(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s->get(), 1)));
        out += ';';
    }
    if (rc != SQLITE_DONE) return sqlite::last_error(db);
    return Unit{};
}

// The ranking statement of a part: with the cached lengths when it has them
// and the connection takes the rank function, else bm25() itself.
Result<Stmt> prepare_rank(sqlite3* db, Part& part) {
    if (part.lengths) {
        auto s = Stmt::prepare(db, kRankRangeCached);
        if (s.ok()) return s;
        if (register_rank_function(db)) {
            auto again = Stmt::prepare(db, kRankRangeCached);
            if (again.ok()) return again;
        }
        part.lengths = nullptr;
    }
    return Stmt::prepare(db, kRankRange);
}

// Ranks the part's range, inside a read transaction that the caller has begun
// (and read the index state in).
void rank_part(sqlite3* db, std::string_view query, std::int64_t limit, Part& part) {
    auto fail = [&](Error e) { part.error = std::move(e); };
    auto s = prepare_rank(db, part);
    if (!s) return fail(s.error());
    if (part.lengths) sqlite3_bind_pointer(s->get(), 5, const_cast<RowLengths*>(part.lengths.get()), kLengthsType, nullptr);
    s->bind_text(1, query);
    s->bind_int(2, part.first);
    s->bind_int(3, part.last);
    s->bind_int(4, limit);
    part.best.reserve(initial_rows(limit));
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        const int rank_type = sqlite3_column_type(s->get(), 1);
        if (rank_type != SQLITE_FLOAT && rank_type != SQLITE_INTEGER) continue;
        part.best.push_back(Ranked{sqlite3_column_double(s->get(), 1), sqlite3_column_int64(s->get(), 0)});
    }
    if (rc != SQLITE_DONE) fail(sqlite::last_error(db));
}

// A read transaction for the length of a scope (ended with COMMIT: it wrote nothing).
struct ReadTransaction {
    sqlite3* db;
    bool open;
    explicit ReadTransaction(sqlite3* d) : db(d), open(exec(db, "BEGIN").ok()) {}
    ~ReadTransaction() {
        if (open) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
};

std::optional<std::int64_t> one_rowid(sqlite3* db, const char* sql) {
    auto s = Stmt::prepare(db, sql);
    if (!s || sqlite3_step(s->get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(s->get(), 0);
}

// The page through ranking in parts on `db` and the helpers. nullopt when the
// parts did not read one state of the store; the caller then runs the one
// statement, in the transaction it has begun for the call.
std::optional<Result<RankedPage>> search_in_parts(sqlite3* db, std::span<Storage* const> helpers,
                                                  std::string_view query, const Page& bounds, PageText text,
                                                  bool read_lengths) {
    Part own;
    if (auto st = read_index_state(db, own.state); !st) return Result<RankedPage>(st.error());
    if (read_lengths) own.lengths = row_lengths(db, own.state);
    const auto lo = one_rowid(db, kFirstRowid), hi = one_rowid(db, kLastRowid);
    if (!lo || !hi) return std::nullopt;
    const std::int64_t limit = bounds.offset + bounds.limit;
    // Even rowid ranges: rowids grow as rows are added, so each range holds a
    // stretch of the store's history, and a word's matches spread over them.
    const auto span = static_cast<unsigned __int128>(*hi - *lo) + 1;
    const std::size_t n = static_cast<std::size_t>(std::min<unsigned __int128>(helpers.size() + 1, span));
    std::vector<Part> parts(n - 1);
    auto start_of = [&](std::size_t i) {
        return *lo + static_cast<std::int64_t>(span * i / n);
    };
    own.first = start_of(0);
    own.last = start_of(1) - 1;
    std::vector<std::thread> threads;
    threads.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i].first = start_of(i + 1);
        parts[i].last = i + 2 == n ? *hi : start_of(i + 2) - 1;
        parts[i].lengths = own.lengths;
        threads.emplace_back([&, i, helper = helpers[i]->connection()] {
            ReadTransaction txn(helper);
            auto state = txn.open ? read_index_state(helper, parts[i].state) : Status<>(sqlite::last_error(helper));
            if (!state) {
                parts[i].error = state.error();
                return;
            }
            rank_part(helper, query, limit, parts[i]);
        });
    }
    if (n == 1) own.last = *hi;
    rank_part(db, query, limit, own);
    for (auto& t : threads) t.join();
    if (own.error) return Result<RankedPage>(*own.error);
    for (auto& p : parts) {
        if (p.error) return Result<RankedPage>(*p.error);
    }
    for (auto& p : parts) {
        if (p.state != own.state) return std::nullopt;
    }
    std::vector<Ranked> all = std::move(own.best);
    for (auto& p : parts) all.insert(all.end(), p.best.begin(), p.best.end());
    std::sort(all.begin(), all.end());
    RankedPage out;
    if (static_cast<std::uint64_t>(bounds.offset) >= all.size()) return Result<RankedPage>(std::move(out));
    const auto end = all.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(all.size(), limit));
    auto s = Stmt::prepare(db, text == PageText::read ? kRowById : kRowByIdNoText);
    if (!s) return Result<RankedPage>(s.error());
    out.rows.reserve(static_cast<std::size_t>(end - all.begin() - bounds.offset));
    for (auto it = all.begin() + bounds.offset; it != end; ++it) {
        s->bind_int(1, it->rowid);
        const int rc = sqlite3_step(s->get());
        if (rc == SQLITE_ROW && read_record(s->get(), text, out.rows.emplace_back())) {
            out.ranks.push_back(it->rank);
        } else if (rc == SQLITE_ROW) {
            out.rows.pop_back();
        } else if (rc != SQLITE_DONE) {
            // As with the one statement: the rows read so far are kept.
            break;
        }
        sqlite3_reset(s->get());
    }
    return Result<RankedPage>(std::move(out));
}

}  // namespace

Result<RankedPage> Storage::search_bookmarks(std::string_view query, std::size_t page, std::size_t page_size,
                                            PageText text, const RankHelpers& helpers) {
    auto bounds = page_bounds(page, page_size);
    if (!bounds) return RankedPage{};
    sqlite3* db = impl_->db;
    if (helpers.connections.empty() || bounds->limit == 0 || !sqlite3_get_autocommit(db))
        return search_single(db, query, *bounds, text);
    std::int64_t matches = helpers.matches;
    if (matches < 0) {
        auto n = count_matching(query);
        if (!n) return search_single(db, query, *bounds, text);
        matches = *n;
    }
    // A part returns as many rows as the page reaches (the offset included): a
    // page far into the results gains nothing from parts.
    if (matches < helpers.min_matches || bounds->offset > matches / 2 - bounds->limit)
        return search_single(db, query, *bounds, text);
    ReadTransaction txn(db);
    if (!txn.open) return sqlite::last_error(db);
    if (auto r = search_in_parts(db, helpers.connections, query, *bounds, text, matches >= helpers.lengths_from))
        return std::move(*r);
    return search_single(db, query, *bounds, text);
}

Status<> Storage::begin_batch() {
    Impl& m = *impl_;
    if (!sqlite3_get_autocommit(m.db)) return Error{"cannot start a transaction within a transaction"};
    auto r = exec(m.db, "BEGIN IMMEDIATE");
    if (r) m.batch = true;
    return r;
}

Status<> Storage::commit_batch() {
    Impl& m = *impl_;
    // The full-text index writes its pending segments at commit: changes of the
    // store's own, not a foreign write that the URL set would have to follow.
    const bool tracked = m.urls && sqlite3_total_changes64(m.db) == m.own_changes;
    auto r = exec(m.db, "COMMIT");
    if (sqlite3_get_autocommit(m.db)) m.batch = false;
    if (tracked) m.own_changes = sqlite3_total_changes64(m.db);
    return r;
}

Status<> Storage::rollback_batch() {
    Impl& m = *impl_;
    auto r = exec(m.db, "ROLLBACK");
    m.batch = false;
    m.urls.reset();
    return r;
}

void Storage::set_stop_check(std::function<bool()> stop) { impl_->stop = std::move(stop); }

bool Storage::in_batch() const noexcept { return impl_ && !sqlite3_get_autocommit(impl_->db); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Storage& storage) {
    auto r = storage.begin_batch();
    if (!r) return r.error();
    return Transaction(storage);
}

Transaction::Transaction(Transaction&& other) noexcept : storage_(std::exchange(other.storage_, nullptr)) {}

Transaction::~Transaction() {
    // A destructor has no one to report a failed rollback to.
    if (storage_ && storage_->in_batch()) (void)storage_->rollback_batch();
}

Status<> Transaction::commit() {
    if (!storage_) return Error{"transaction already finished"};
    auto r = storage_->commit_batch();
    if (r) storage_ = nullptr;
    return r;
}

// ---- created_at ----

std::string format_created_at(Timestamp t) { return format_utc_time(t, ' ', "+00:00"); }

std::optional<Timestamp> parse_created_at(std::string_view text) { return parse_date_time_loose(text); }

}  // namespace tarnwick

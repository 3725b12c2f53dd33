// Which layouts of `bookmarks` are the store's own, bringing an older one to the
// current layout, recovering an interrupted rebuild, and the index checks.
#include "storage/schema.hpp"

#include "storage/sqlite_stmt.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::schema {
namespace {

using sqlite::exec;
using sqlite::Stmt;

constexpr const char* kCreateTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS bookmarks USING fts5(\n"
    "    id UNINDEXED, title, url, description, source, content, tags, created_at UNINDEXED\n"
    ");";
constexpr const char* kColumnList =
    "id UNINDEXED, title, url, description, source, content, tags, created_at UNINDEXED";

// The columns of the first layout, and those the later versions added, in the
// order they came: every layout the store ever wrote holds the first five and
// a leading part of the others.
constexpr std::array<std::string_view, 5> kFirstColumns = {"id", "title", "url", "description", "created_at"};
constexpr std::array<std::string_view, 3> kAddedColumns = {"content", "tags", "source"};

enum class Kind { missing, fts5, ordinary, other };

struct Shape {
    Kind kind = Kind::missing;
    bool plain = false;  // fts5 with column names (and UNINDEXED) only, no options
    std::vector<std::string> columns;
    std::string unreadable;  // why the column list could not be read
};

// How far a table's columns are from the current layout.
enum class Layout { current, older, unknown };

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

bool plain_name(std::string_view w) {
    if (w.empty() || std::isdigit(static_cast<unsigned char>(w[0]))) return false;
    return std::all_of(w.begin(), w.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The module of a CREATE VIRTUAL TABLE text ("" for any other text) and
// whether its arguments are plain column declarations: a name, optionally
// followed by UNINDEXED (no tokenizer, external content or other option).
void read_declaration(std::string_view sql, Shape& shape) {
    const std::string low = lower(sql);
    const std::size_t open = low.find('(');
    const std::size_t close = low.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return;
    auto head = words(std::string_view(low).substr(0, open));
    const bool is_virtual = head.size() >= 5 && head[0] == "create" && head[1] == "virtual" && head[2] == "table" &&
                            head[head.size() - 2] == "using";
    if (!is_virtual) return;
    if (head.back() != "fts5") {
        shape.kind = Kind::other;
        return;
    }
    shape.kind = Kind::fts5;
    shape.plain = true;
    std::string_view args = std::string_view(low).substr(open + 1, close - open - 1);
    std::size_t start = 0;
    while (start <= args.size()) {
        std::size_t comma = args.find(',', start);
        auto piece =
            words(args.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        const bool column =
            (piece.size() == 1 || (piece.size() == 2 && piece[1] == "unindexed")) && plain_name(piece[0]);
        if (!column) shape.plain = false;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

// The column names of a table, in order.
Result<std::vector<std::string>> table_columns(sqlite3* db, const char* table) {
    std::string sql = std::string("PRAGMA table_info(") + table + ")";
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

// What the file holds under this name (table names compare without case).
Result<Shape> read_shape(sqlite3* db, const char* table) {
    auto s = Stmt::prepare(db, "SELECT type, sql FROM sqlite_master WHERE name = ? COLLATE NOCASE");
    if (!s) return s.error();
    s->bind_text(1, table);
    Shape shape;
    const int rc = sqlite3_step(s->get());
    if (rc == SQLITE_DONE) return shape;
    if (rc != SQLITE_ROW) return sqlite::last_error(db);
    const std::string type = sqlite::column_text(s->get(), 0).value_or("");
    const std::string sql = sqlite::column_text(s->get(), 1).value_or("");
    shape.kind = Kind::other;
    if (type == "table") {
        shape.kind = Kind::ordinary;
        read_declaration(sql, shape);
    }
    auto cols = table_columns(db, table);
    if (cols) {
        shape.columns = std::move(*cols);
    } else {
        // A virtual table of a module this build lacks; a damaged schema.
        shape.kind = Kind::other;
        shape.unreadable = cols.error().message;
    }
    return shape;
}

bool contains(const std::vector<std::string>& v, std::string_view name) {
    return std::find(v.begin(), v.end(), name) != v.end();
}

// The store's layouts: the first five columns, then a leading part of the
// added ones (in any order of columns), nothing else. Names are compared byte
// for byte: "Title" is another program's column.
Layout layout_of(const Shape& shape) {
    if (shape.kind != Kind::fts5 && shape.kind != Kind::ordinary) return Layout::unknown;
    const auto& cols = shape.columns;
    for (auto c : kFirstColumns)
        if (std::count(cols.begin(), cols.end(), c) != 1) return Layout::unknown;
    std::size_t added = 0;
    while (added < kAddedColumns.size() && std::count(cols.begin(), cols.end(), kAddedColumns[added]) == 1) ++added;
    if (cols.size() != kFirstColumns.size() + added) return Layout::unknown;
    if (added == kAddedColumns.size()) return Layout::current;
    // An older full-text table is rebuilt: only one declared as the store
    // declared it (no tokenizer or content options to lose).
    if (shape.kind == Kind::fts5 && !shape.plain) return Layout::unknown;
    return Layout::older;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += ", ";
        out += s;
    }
    return out;
}

Error unknown_layout(const Shape& shape) {
    if (!shape.unreadable.empty()) return Error{"unknown layout of table bookmarks (" + shape.unreadable + ")"};
    const char* options = shape.kind == Kind::fts5 && !shape.plain ? "; with full-text options" : "";
    return Error{"unknown layout of table bookmarks (columns: " + joined(shape.columns) + options + ")"};
}

// The backup table of an interrupted rebuild: "rowid" and the columns of one
// of the older layouts, in the rebuild's order.
bool rebuild_backup_columns(const std::vector<std::string>& cols) {
    static const std::array<std::vector<std::string>, 3> kBackups = {{
        {"rowid", "id", "title", "url", "description", "created_at"},
        {"rowid", "id", "title", "url", "description", "content", "created_at"},
        {"rowid", "id", "title", "url", "description", "content", "tags", "created_at"},
    }};
    return std::find(kBackups.begin(), kBackups.end(), cols) != kBackups.end();
}

// A `bookmarks_backup` that is plainly what an interrupted rebuild of an older
// version left: the backup's exact columns, beside no `bookmarks` (dropped), the
// new table (created, perhaps filled, perhaps written to since), or the old
// table the backup was taken from (nothing dropped yet). Anything else is some
// other program's table and stays as it is.
bool interrupted_rebuild(const Shape& main, const Shape& backup) {
    if (backup.kind != Kind::ordinary || !rebuild_backup_columns(backup.columns)) return false;
    if (main.kind == Kind::missing) return true;
    const Layout layout = layout_of(main);
    if (main.kind == Kind::fts5 && layout == Layout::current) return true;
    return main.kind == Kind::fts5 && layout == Layout::older &&
           std::equal(main.columns.begin(), main.columns.end(), backup.columns.begin() + 1, backup.columns.end());
}

// What the open has to do.
struct Plan {
    bool recover = false;  // put back the rows of an interrupted rebuild
    bool create = false;   // the table is missing
    bool migrate = false;  // an older layout
    bool nothing() const { return !recover && !create && !migrate; }
};

Result<Plan> make_plan(sqlite3* db) {
    auto main = read_shape(db, "bookmarks");
    if (!main) return main.error();
    auto backup = read_shape(db, "bookmarks_backup");
    if (!backup) return backup.error();
    Plan plan;
    plan.recover = backup->kind != Kind::missing && interrupted_rebuild(*main, *backup);
    if (main->kind == Kind::missing) {
        plan.create = true;
        return plan;
    }
    switch (layout_of(*main)) {
        case Layout::current: break;
        case Layout::older: plan.migrate = true; break;
        case Layout::unknown: return unknown_layout(*main);
    }
    return plan;
}

// Puts back every backed-up row that the table lacks (keeping its rowid when
// that is free, else under a new rowid), then drops the backup.
Status<> recover_backup(sqlite3* db) {
    auto backup = table_columns(db, "bookmarks_backup");
    if (!backup) return backup.error();
    auto main = table_columns(db, "bookmarks");
    if (!main) return main.error();
    std::string cols, b_cols;
    for (auto c : kDataColumns) {
        if (contains(*backup, c) && contains(*main, c)) {
            if (!cols.empty()) cols += ", ", b_cols += ", ";
            cols += c;
            b_cols += "b." + std::string(c);
        }
    }
    return exec(db, "INSERT INTO bookmarks (rowid, " + cols + ") SELECT b.rowid, " + b_cols +
                        " FROM bookmarks_backup AS b WHERE b.rowid NOT IN (SELECT rowid FROM bookmarks);\n"
                        "INSERT INTO bookmarks (" +
                        cols + ") SELECT " + b_cols +
                        " FROM bookmarks_backup AS b WHERE NOT EXISTS (SELECT 1 FROM bookmarks AS m WHERE "
                        "m.rowid = b.rowid AND m.url IS b.url AND m.title IS b.title);\n"
                        "DROP TABLE bookmarks_backup;");
}

// Rebuilds an older full-text table in the current layout, copying every column
// it has with its rowid (the others start NULL). The copy is a temporary table
// of this connection: inside the transaction nothing of it reaches the file,
// and a user's own `bookmarks_backup` is never in the way.
Status<> rebuild(sqlite3* db, const std::vector<std::string>& cols) {
    std::string copied = "rowid";
    for (auto c : kDataColumns)
        if (contains(cols, c)) copied += ", " + std::string(c);
    return exec(db, "CREATE TEMP TABLE bookmarks_rebuild AS SELECT " + copied +
                        " FROM main.bookmarks;\n"
                        "    DROP TABLE main.bookmarks;\n"
                        "    CREATE VIRTUAL TABLE main.bookmarks USING fts5(" +
                        std::string(kColumnList) +
                        ");\n"
                        "    INSERT INTO main.bookmarks (" +
                        copied +
                        ")\n"
                        "    SELECT " +
                        copied +
                        " FROM temp.bookmarks_rebuild;\n"
                        "    DROP TABLE temp.bookmarks_rebuild;");
}

// Adds the missing columns to an ordinary table of an older layout, in the
// order the versions added them. An ordinary table that refuses is not turned
// into a full-text one.
Status<> add_columns(sqlite3* db, const std::vector<std::string>& cols) {
    for (auto c : kAddedColumns) {
        if (contains(cols, c)) continue;
        if (auto r = exec(db, "ALTER TABLE bookmarks ADD COLUMN " + std::string(c) + " TEXT"); !r) return r;
    }
    return Unit{};
}

Status<> run_plan(sqlite3* db) {
    auto plan = make_plan(db);  // again, now that the write lock is held
    if (!plan) return plan.error();
    if (plan->recover) {
        if (plan->create) TW_TRY(exec(db, kCreateTable));
        TW_TRY(recover_backup(db));
        plan = make_plan(db);
        if (!plan) return plan.error();
    }
    if (plan->create) TW_TRY(exec(db, kCreateTable));
    if (plan->migrate) {
        auto main = read_shape(db, "bookmarks");
        if (!main) return main.error();
        TW_TRY(main->kind == Kind::fts5 ? rebuild(db, main->columns) : add_columns(db, main->columns));
    }
    return Unit{};
}

// The segments of a full-text index that hold pages, from its structure record
// (row 10 of `bookmarks_data`): a 4-byte cookie, an optional 4-byte mark of the
// second form, then varints: levels, segments, write counter, and per level its
// merge count and segments, each with its number, first and last page (and five
// more numbers in the second form). nullopt for anything that does not read
// exactly so.
std::optional<std::vector<std::int64_t>> index_segments(const unsigned char* p, std::size_t n) {
    std::size_t i = 4;
    bool ok = p && n >= i;
    auto varint = [&]() -> std::uint64_t {
        std::uint64_t v = 0;
        for (int k = 0; k < 9; ++k) {
            if (i >= n) {
                ok = false;
                return 0;
            }
            const unsigned char b = p[i++];
            if (k == 8) return (v << 8) | b;
            v = (v << 7) | (b & 0x7f);
            if (!(b & 0x80)) return v;
        }
        return v;
    };
    if (!ok) return std::nullopt;
    const bool second_form = n >= 8 && p[4] == 0xFF && p[5] == 0 && p[6] == 0 && p[7] == 1;
    if (second_form) i = 8;
    const std::uint64_t levels = varint();
    const std::uint64_t total = varint();
    (void)varint();  // write counter
    std::vector<std::int64_t> out;
    std::uint64_t seen = 0;
    for (std::uint64_t l = 0; ok && l < levels && l < 64; ++l) {
        (void)varint();  // merge count
        const std::uint64_t in_level = varint();
        for (std::uint64_t k = 0; ok && k < in_level && seen <= total; ++k, ++seen) {
            const std::uint64_t segment = varint();
            const std::uint64_t first = varint();
            const std::uint64_t last = varint();
            if (second_form)
                for (int extra = 0; extra < 5; ++extra) (void)varint();
            if (segment == 0 || segment > 65535) ok = false;
            if (last > 0 && last >= first) out.push_back(static_cast<std::int64_t>(segment));
        }
    }
    if (!ok || seen != total || i != n) return std::nullopt;
    return out;
}

constexpr const char* kRepairHint =
    " (the full-text index of table bookmarks is damaged; rebuild it with "
    "INSERT INTO bookmarks(bookmarks) VALUES('rebuild'))";

}  // namespace

Status<> prepare(sqlite3* db) {
    auto plan = make_plan(db);
    if (!plan) return plan.error();
    if (plan->nothing()) return Unit{};
    if (sqlite3_db_readonly(db, "main") == 1) {
        return Error{plan->create ? "the file has no table bookmarks and is read-only"
                                  : "table bookmarks needs an upgrade, but the file is read-only"};
    }
    TW_TRY(exec(db, "BEGIN IMMEDIATE"));
    auto r = run_plan(db);
    if (r) r = exec(db, "COMMIT");
    if (!r) {
        // The failure that led here is the one reported.
        if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
        return r;
    }
    return Unit{};
}

Error index_error(sqlite3* db) {
    Error e = sqlite::last_error(db);
    if (e.kind == ErrorKind::corrupt) e.message += kRepairHint;
    return e;
}

Status<> check_index(sqlite3* db) {
    auto record = Stmt::prepare(db, "SELECT block FROM bookmarks_data WHERE id = 10");
    if (!record) return Unit{};  // no full-text tables to look at (an ordinary table)
    int rc = sqlite3_step(record->get());
    if (rc == SQLITE_DONE) return Unit{};
    if (rc != SQLITE_ROW) return index_error(db);
    const auto* block = static_cast<const unsigned char*>(sqlite3_column_blob(record->get(), 0));
    auto segments = index_segments(block, static_cast<std::size_t>(sqlite3_column_bytes(record->get(), 0)));
    if (!segments) return Unit{};  // a form this code does not know: nothing to tell
    auto probe = Stmt::prepare(db, "SELECT 1 FROM bookmarks_idx WHERE segid = ? LIMIT 1");
    if (!probe) return Unit{};
    for (std::int64_t segment : *segments) {
        probe->bind_int(1, segment);
        rc = sqlite3_step(probe->get());
        sqlite3_reset(probe->get());
        if (rc == SQLITE_DONE)
            return Error{std::string("database disk image is malformed") + kRepairHint, ErrorKind::corrupt};
        if (rc != SQLITE_ROW) return index_error(db);
    }
    return Unit{};
}

Status<> check_deleted(sqlite3* db, std::int64_t rowid) {
    auto s = Stmt::prepare(db, "SELECT 1 FROM bookmarks_docsize WHERE id = ?");
    if (!s) return Unit{};
    s->bind_int(1, rowid);
    const int rc = sqlite3_step(s->get());
    if (rc == SQLITE_ROW)
        return Error{std::string("database disk image is malformed") + kRepairHint, ErrorKind::corrupt};
    if (rc != SQLITE_DONE) return index_error(db);
    return Unit{};
}

}  // namespace tarnwick::schema

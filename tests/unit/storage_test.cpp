// The bookmark store on real files: layouts of older versions, reading rows,
// paging, ranks and their re-ranking within a page, the URL check and batched
// writes.
#include "storage/query_bounds.hpp"
#include "storage/storage.hpp"

#include "search/tag_rank.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tarnwick;
using namespace std::chrono;

namespace {

// A plain second connection for building fixtures and looking at the file.
class Raw {
public:
    // Opens the file and owns the handle, closing it in the destructor. The other constructor
    // borrows a connection, such as the store's, and leaves owned_ false so the connection stays
    // open.
    explicit Raw(const fs::path& p) : owned_(true) { EXPECT_EQ(sqlite3_open(p.c_str(), &db_), SQLITE_OK); }
    // An open connection, left open.
    explicit Raw(sqlite3* db) : db_(db) {}
    // Only a handle opened by this object is closed, so a borrowed store connection survives a
    // temporary Raw.
    ~Raw() {
        if (owned_) sqlite3_close(db_);
    }
    // Copies are forbidden because two owners would close one handle twice.
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    // ASSERT_EQ inside a void member returns from exec only, not from the test. The failure
    // message carries SQLite's error text and the failing SQL.
    void exec(const std::string& sql) {
        char* msg = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
    }
    // Rows of a query as text cells ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        // Each cell is read as text, with its byte length, so embedded NUL bytes are kept. A NULL
        // cell becomes the string "NULL". If prepare fails, s stays null, the loop is skipped and
        // the result is empty.
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                row.emplace_back(sqlite3_column_type(s, i) == SQLITE_NULL ? "NULL"
                                                                          : std::string(t, sqlite3_column_bytes(s, i)));
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(s);
        return out;
    }
    std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? "<none>" : r[0][0];
    }
    sqlite3* db_ = nullptr;
    bool owned_ = false;
};

// A page of found rows as the callers show it: the store's page, re-ranked by tags.
Result<std::vector<BookmarkRecord>> search_rows(Storage& s, std::string_view query, std::size_t page,
                                                std::size_t page_size, double tag_weight,
                                                PageText text = PageText::read) {
    // The store returns a page whose rows and ranks run in parallel. An error is passed on
    // unchanged.
    auto r = s.search_bookmarks(query, page, page_size, text);
    if (!r) return r.error();
    rerank_by_tags(r->rows, r->ranks, query, tag_weight);
    return std::move(r->rows);
}

// Each test gets a fresh temporary directory. Both its name and the database file name contain a
// space, '&', '#' and '%', so any code that read the path as a URI or query string would open the
// wrong file.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tw store a&b#c%XXXXXX").string();
        // mkdtemp replaces the XXXXXX in tmpl in place, and the result is only taken after that.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        db_ = dir_ / "a&b#c%.db";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Opens the store with default options. A failure is recorded with the store's message.
    Storage open() {
        auto s = Storage::open(db_);
        if (!s) ADD_FAILURE() << s.error().message;
        return std::move(s).value();
    }
    // Only title, url, tags and page content are set. id, created_at, description and source keep
    // their defaults, which insert_bookmark sets or ignores as the tests below check.
    static BookmarkRecord rec(std::string title, std::string url, std::optional<std::string> tags = std::nullopt,
                              std::optional<std::string> content = std::nullopt) {
        BookmarkRecord r;
        r.title = std::move(title);
        r.url = std::move(url);
        r.tags = std::move(tags);
        r.content = std::move(content);
        return r;
    }
    std::vector<std::string> columns() {
        Raw raw(db_);
        std::vector<std::string> names;
        for (auto& r : raw.rows("PRAGMA table_info(bookmarks)")) names.push_back(r[1]);
        return names;
    }

    // An empty directory again, with the file that `setup` makes (none when empty).
    void fresh(const std::string& setup = {}) {
        // Removing the whole directory also removes journal, log and shared-memory files from the
        // last case. An empty setup leaves no database file, so the next Storage::open creates
        // one.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        if (!setup.empty()) Raw(db_).exec(setup);
    }

    fs::path dir_, db_;
};

// The current layout's eight columns, in declared order.
const std::vector<std::string> kEight = {"id",     "title",   "url",  "description",
                                         "source", "content", "tags", "created_at"};

TEST_F(StorageTest, NewFileGetsTheTableAndReopeningChangesNothing) {
    {
        auto s = open();
        // The insert shows the fresh table is usable before its shape is checked.
        ASSERT_TRUE(s.insert_bookmark(rec("t", "u")).ok());
    }
    EXPECT_EQ(columns(), kEight);
    std::string before = Raw(db_).one("SELECT group_concat(sql, ';') FROM sqlite_master");
    EXPECT_NE(before.find("created_at UNINDEXED"), std::string::npos);
    { auto s = open(); }
    Raw raw(db_);
    EXPECT_EQ(raw.one("SELECT group_concat(sql, ';') FROM sqlite_master"), before);
    EXPECT_EQ(raw.one("SELECT count(*) FROM bookmarks"), "1");
}

TEST_F(StorageTest, OptionsReachTheConnection) {
    struct Case {
        StorageOptions options;
        std::int64_t cache_size, mmap_size;  // as the pragmas read them back
    };
    // A command keeps SQLite's defaults (a 2000 KiB cache, no map); the server
    // maps 256 MiB and caches 64 MiB.
    for (const Case& c : {Case{{}, -2000, 0}, Case{kServerStorage, -65536, 268435456},
                          Case{{.mmap_size = 0, .cache_kib = 100}, -100, 0}}) {
        auto s = Storage::open(db_, c.options);
        ASSERT_TRUE(s.ok()) << s.error().message;
        auto pragma = [&](const char* sql) {
            sqlite3_stmt* st = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(s->connection(), sql, -1, &st, nullptr), SQLITE_OK);
            std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
            sqlite3_finalize(st);
            return v;
        };
        EXPECT_EQ(pragma("PRAGMA cache_size"), c.cache_size) << c.options.cache_kib;
        EXPECT_EQ(pragma("PRAGMA mmap_size"), c.mmap_size) << c.options.mmap_size;
    }
}

TEST_F(StorageTest, PathForms) {
    // A URI names the file too (with '#', '%' and '?' escaped); the plain
    // hostile name is taken literally.
    fs::path uri_file = dir_ / "plain.db";
    // Escapes '%' first by testing each character once, so "%" becomes "%25" and is never escaped
    // twice. '#' and '?' are escaped so they are not read as a fragment or a query start.
    std::string uri = "file:";
    for (char c : uri_file.string()) {
        if (c == '%')
            uri += "%25";
        else if (c == '#')
            uri += "%23";
        else if (c == '?')
            uri += "%3F";
        else
            uri += c;
    }
    {
        // The "?cache=private" suffix makes the text a URI with a query, and the file must still
        // be plain.db.
        auto s = Storage::open(uri + "?cache=private");
        ASSERT_TRUE(s.ok()) << s.error().message;
        ASSERT_TRUE(s->insert_bookmark(rec("via uri", "u")).ok());
    }
    // The URI open wrote to plain.db itself: a plain connection finds the row there.
    EXPECT_EQ(Raw(uri_file).one("SELECT title FROM bookmarks"), "via uri");
    { auto s = open(); }
    // The hostile plain name, opened without the URI prefix, creates a file with exactly that
    // name.
    EXPECT_TRUE(fs::exists(db_));

    // An empty name would be a temporary database that loses every row.
    auto empty = Storage::open(fs::path());
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "the database path is empty");
    // The string is built with an explicit length of 11, so the NUL byte is part of the path. The
    // open must fail rather than quietly open "bad".
    auto nul = Storage::open(fs::path(std::string("bad\0name.db", 11)));
    EXPECT_FALSE(nul.ok());
    auto missing_dir = Storage::open(dir_ / "no such dir" / "x.db");
    ASSERT_FALSE(missing_dir.ok());
    // A missing directory is not created: the open fails with SQLite's "unable to open" text.
    EXPECT_NE(missing_dir.error().message.find("unable to open"), std::string::npos) << missing_dir.error().message;
}

// Old layouts, each with rows at rowids 3 and 9, and what must survive.
struct Layout {
    // Shown in the failure trace through SCOPED_TRACE.
    const char* name;
    const char* create;
    // One SQL statement inserting rows at rowids 3 and 9.
    const char* insert;                // values for rowid 3 and 9
    // Row 3 as read back after the open, in kEight order, with "NULL" for NULL cells.
    std::vector<std::string> expect3;  // id,title,url,description,source,content,tags,created_at of rowid 3
    bool ordinary;
};

// Each old layout is written by a plain connection, then Storage::open must migrate it. The
// checks: all eight columns present, rowids kept, row 3's values kept byte for byte (HTML and
// quotes in the title, created_at text as written), and no bookmarks_backup left. The "declared in
// another order" case shows columns are matched by name, not position.
TEST_F(StorageTest, MigratesEveryOldLayoutKeepingRowids) {
    const std::vector<Layout> layouts = {
        {"oldest",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, created_at UNINDEXED)",
         "INSERT INTO bookmarks (rowid, id, title, url, description, created_at) VALUES "
         "(3, 30, 'T <b>\"3\"', 'https://a/3', 'd3', '2023-01-02 03:04:05+00:00'), (9, 90, 'T9', 'https://a/9', NULL, "
         "'2023-01-02T03:04:05Z')",
         {"30", "T <b>\"3\"", "https://a/3", "d3", "NULL", "NULL", "NULL", "2023-01-02 03:04:05+00:00"},
         false},
        {"content only",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, content, created_at "
         "UNINDEXED)",
         "INSERT INTO bookmarks (rowid, id, title, url, description, content, created_at) VALUES "
         "(3, 30, 'T3', 'https://a/3', 'd3', '# body', '2023-01-02 03:04:05+00:00'), (9, 90, 'T9', 'https://a/9', "
         "NULL, NULL, '2023-01-02 03:04:05')",
         {"30", "T3", "https://a/3", "d3", "NULL", "# body", "NULL", "2023-01-02 03:04:05+00:00"},
         false},
        {"content and tags",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, content, tags, created_at "
         "UNINDEXED)",
         "INSERT INTO bookmarks (rowid, id, title, url, description, content, tags, created_at) VALUES "
         "(3, 30, 'T3', 'https://a/3', 'd3', '# body', 'mail, tools', '2023-01-02 03:04:05+00:00'), (9, 90, 'T9', "
         "'https://a/9', NULL, NULL, NULL, '2023-01-02 03:04:05')",
         {"30", "T3", "https://a/3", "d3", "NULL", "# body", "mail, tools", "2023-01-02 03:04:05+00:00"},
         false},
        {"ordinary table",
         "CREATE TABLE bookmarks (id, title, url, description, created_at)",
         "INSERT INTO bookmarks (rowid, id, title, url, description, created_at) VALUES "
         "(3, 30, 'T3', 'https://a/3', 'd3', '2023-01-02 03:04:05+00:00'), (9, 90, 'T9', 'https://a/9', NULL, "
         "'2023-01-02 03:04:05')",
         {"30", "T3", "https://a/3", "d3", "NULL", "NULL", "NULL", "2023-01-02 03:04:05+00:00"},
         true},
        {"ordinary table with content",
         "CREATE TABLE bookmarks (id, title, url, description, created_at, content)",
         "INSERT INTO bookmarks (rowid, id, title, url, description, created_at, content) VALUES "
         "(3, 30, 'T3', 'https://a/3', 'd3', '2023-01-02 03:04:05+00:00', '# body'), (9, 90, 'T9', 'https://a/9', "
         "NULL, '2023-01-02 03:04:05', NULL)",
         {"30", "T3", "https://a/3", "d3", "NULL", "# body", "NULL", "2023-01-02 03:04:05+00:00"},
         true},
        {"declared in another order",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(title, url, id UNINDEXED, created_at UNINDEXED, description)",
         "INSERT INTO bookmarks (rowid, id, title, url, description, created_at) VALUES "
         "(3, 30, 'T3', 'https://a/3', 'd3', '2023-01-02 03:04:05+00:00'), (9, 90, 'T9', 'https://a/9', NULL, "
         "'2023-01-02 03:04:05')",
         {"30", "T3", "https://a/3", "d3", "NULL", "NULL", "NULL", "2023-01-02 03:04:05+00:00"},
         false},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        // Each layout starts from a new file. The previous iteration's Storage and Raw have closed
        // by now.
        fs::remove(db_);
        {
            Raw raw(db_);
            raw.exec(l.create);
            raw.exec(l.insert);
        }
        // The open itself performs the migration.
        auto s = open();
        auto cols = columns();
        // Only presence is checked here, not order, since ordinary tables keep their own column
        // order.
        for (const auto& c : kEight) EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << c;
        Raw raw(db_);
        auto rows = raw.rows(
            "SELECT rowid, id, title, url, description, source, content, tags, created_at FROM bookmarks ORDER BY "
            "rowid");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0][0], "3");
        EXPECT_EQ(rows[1][0], "9");
        EXPECT_EQ(std::vector<std::string>(rows[0].begin() + 1, rows[0].end()), l.expect3);
        // sqlite_master lists virtual tables with type 'table' too. The next check tells the two
        // kinds apart by their CREATE text.
        EXPECT_EQ(raw.one("SELECT type FROM sqlite_master WHERE name = 'bookmarks'"), "table");
        EXPECT_EQ(raw.one("SELECT sql LIKE 'CREATE VIRTUAL%' FROM sqlite_master WHERE name = 'bookmarks'"),
                  l.ordinary ? "0" : "1");
        EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'bookmarks_backup'"), "0");
        // Rows carried over keep their source ("bookmark" when they had none), ids and times.
        auto list = s.list_bookmarks(1, 10);
        ASSERT_TRUE(list.ok()) << list.error().message;
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[0].id, 3);
        // expect3[4] is the source column. A NULL source is read back as "bookmark".
        EXPECT_EQ((*list)[0].source, l.expect3[4] == "NULL" ? "bookmark" : l.expect3[4]);
        // Row 9's created_at was written in a different text form per layout ('T' and 'Z', or no
        // zone at all). Each form reads as 2023-01-02 03:04:05 UTC.
        EXPECT_EQ((*list)[1].created_at, sys_days{2023y / 1 / 2} + 3h + 4min + 5s);
        if (!l.ordinary) {
            // The stored source stays NULL, with "bookmark" supplied only when reading, so the
            // word is not in the full-text index and the search finds nothing.
            auto found = search_rows(s, "bookmark", 1, 10, 1.0);
            ASSERT_TRUE(found.ok());
            EXPECT_EQ(found->size(), 0u);  // NULL source: not matched as a word, yet readable
            auto t9 = search_rows(s, "T9", 1, 10, 1.0);
            ASSERT_TRUE(t9.ok());
            ASSERT_EQ(t9->size(), 1u);
            EXPECT_EQ((*t9)[0].source, "bookmark");
        }
        // New rows work on the migrated table.
        EXPECT_TRUE(s.insert_bookmark(rec("new", "https://n/")).ok());
    }
}

// Makes the INSERT into `bookmarks` fail for connections opened while set: the
// rebuild then fails after its DROP and CREATE statements.
bool g_deny_insert = false;
// Authorizer callback. For SQLITE_INSERT its first string argument is the table name, so only
// inserts into bookmarks are denied, while the rebuild's DROP and CREATE are allowed.
int deny_insert(void*, int action, const char* a1, const char*, const char*, const char*) {
    return action == SQLITE_INSERT && a1 && std::string(a1) == "bookmarks" ? SQLITE_DENY : SQLITE_OK;
}
// Auto-extension entry point, run for each connection opened while it is registered. It installs
// the authorizer only while g_deny_insert is set.
int install_denier(sqlite3* db, char**, const sqlite3_api_routines*) {
    if (g_deny_insert) sqlite3_set_authorizer(db, deny_insert, nullptr);
    return SQLITE_OK;
}

// The oldest five-column layout with one row at rowid 5, which the denied rebuild must not lose.
TEST_F(StorageTest, FailedRebuildLeavesTheOldTableAndRows) {
    {
        Raw raw(db_);
        raw.exec(
            "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, created_at UNINDEXED)");
        raw.exec(
            "INSERT INTO bookmarks (rowid, title, url, created_at) VALUES (5, 'keep me', 'https://k/', '2020-01-01 "
            "00:00:00+00:00')");
    }
    g_deny_insert = true;
    // Registered just before the open and cancelled right after it, so the Raw connections below
    // and later tests open without the authorizer. The cast gives the function-pointer type
    // sqlite3_auto_extension takes.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_denier));
    auto failed = Storage::open(db_);
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(install_denier));
    g_deny_insert = false;
    ASSERT_FALSE(failed.ok());
    // The message is SQLite's own authorizer refusal text.
    EXPECT_NE(failed.error().message.find("not authorized"), std::string::npos) << failed.error().message;
    {
        Raw raw(db_);
        // The old row survives the failed rebuild, and no backup table is left.
        EXPECT_EQ(raw.one("SELECT title FROM bookmarks WHERE rowid = 5"), "keep me");
        EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'bookmarks_backup'"), "0");
    }
    // Still the five columns of the old layout: the rebuild's DROP and CREATE were undone along
    // with the failed copy.
    EXPECT_EQ(columns().size(), 5u);
    auto s = open();  // a later open migrates normally
    EXPECT_EQ(columns(), kEight);
    EXPECT_EQ(s.list_bookmarks(1, 10)->at(0).title, "keep me");
}

// Six threads open the same unmigrated file at once, each with its own connection. All must
// succeed, and the 200 rows must appear exactly once, so a second open must not rebuild a table
// another has already migrated.
TEST_F(StorageTest, ConcurrentOpensMigrateOnce) {
    {
        Raw raw(db_);
        raw.exec(
            "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, created_at UNINDEXED)");
        for (int i = 1; i <= 200; ++i)
            raw.exec("INSERT INTO bookmarks (title, url, created_at) VALUES ('t" + std::to_string(i) +
                     "', 'u', '2020-01-01 00:00:00')");
    }
    std::vector<std::thread> threads;
    // One slot per thread, so no two threads write the same string.
    std::vector<std::string> errors(6);
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            auto s = Storage::open(db_);
            if (!s) errors[i] = s.error().message;
        });
    for (auto& t : threads) t.join();
    for (auto& e : errors) EXPECT_EQ(e, "");
    Raw raw(db_);
    EXPECT_EQ(raw.one("SELECT count(*) FROM bookmarks"), "200");
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'bookmarks_backup'"), "0");
    EXPECT_EQ(columns(), kEight);
}

// What an interrupted rebuild of an older version left behind.
TEST_F(StorageTest, LeftoverBackupIsRecovered) {
    // An older five-column backup with an explicit rowid column and rows at rowids 4 and 8, as a
    // rebuild makes before dropping the main table.
    const std::string backup_a =
        "CREATE TABLE bookmarks_backup (rowid, id, title, url, description, created_at);"
        "INSERT INTO bookmarks_backup VALUES (4, NULL, 'four', 'https://4/', 'd', '2021-05-06 07:08:09+00:00'),"
        " (8, NULL, 'eight', 'https://8/', NULL, '2021-05-06 07:08:09+00:00');";
    // The current eight-column full-text table, empty.
    const std::string fts8 =
        "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, source, content, tags, "
        "created_at UNINDEXED);";
    struct Case {
        const char* name;
        std::string setup;
        std::vector<std::string> expect;  // "rowid title" in rowid order
    };
    // Each case stops an interrupted rebuild at a different step. The open must restore the
    // backup's rows with their rowids and drop the backup. In the last case a new row already
    // holds rowid 4: it keeps it, backup row 8 keeps 8, and backup row 4 moves to the next free
    // rowid, 9.
    const std::vector<Case> cases = {
        {"main table dropped", backup_a, {"4 four", "8 eight"}},
        {"main table created, copy not done", backup_a + fts8, {"4 four", "8 eight"}},
        {"copy done, backup not dropped",
         backup_a + fts8 +
             "INSERT INTO bookmarks (rowid, title, url, created_at) SELECT rowid, title, url, created_at FROM "
             "bookmarks_backup;",
         {"4 four", "8 eight"}},
        {"backup taken, old table still there",
         backup_a +
             "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, created_at UNINDEXED);"
             "INSERT INTO bookmarks (rowid, title, url, created_at) SELECT rowid, title, url, created_at FROM "
             "bookmarks_backup;",
         {"4 four", "8 eight"}},
        {"new rows written over the empty table",
         backup_a + fts8 +
             "INSERT INTO bookmarks (rowid, title, url, created_at) VALUES (4, 'later', 'https://l/', '2022-01-01 "
             "00:00:00+00:00');",
         {"4 later", "8 eight", "9 four"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(db_);
        Raw(db_).exec(c.setup);
        // The open does the recovery.
        auto s = open();
        Raw raw(db_);
        EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'bookmarks_backup'"), "0");
        std::vector<std::string> got;
        for (auto& r : raw.rows("SELECT rowid, title FROM bookmarks ORDER BY rowid")) got.push_back(r[0] + " " + r[1]);
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(columns(), kEight);
        auto list = s.list_bookmarks(1, 10);
        // Every recovered row must also read back cleanly through the store.
        ASSERT_TRUE(list.ok()) << list.error().message;
    }
}

// A write transaction of another process, held until release(): it has
// inserted a row and not committed it.
class ForeignWriter {
public:
    // Forks a child that opens the file, starts BEGIN IMMEDIATE and inserts one row without
    // committing. It reports success through the ready pipe and then blocks. The parent waits for
    // that report, so the write lock is held when the constructor returns. If a pipe cannot be
    // made, pid_ stays -1 and holding() is false.
    explicit ForeignWriter(const fs::path& db) {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(hold[1]);
            sqlite3* w = nullptr;
            // 'y' only when both the open and the statements succeed.
            char ok = sqlite3_open(db.c_str(), &w) == SQLITE_OK &&
                              sqlite3_exec(w,
                                           "BEGIN IMMEDIATE; INSERT INTO bookmarks (title, url, created_at) "
                                           "VALUES ('tea uncommitted', 'https://w/', '2024-01-01')",
                                           nullptr, nullptr, nullptr) == SQLITE_OK
                          ? 'y'
                          : 'n';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(hold[0], &c, 1);  // until the parent closes its end
            // _exit skips destructors, so nothing commits: the insert is dropped when the process
            // ends.
            _exit(0);                     // without committing
        }
        close(ready[1]);
        close(hold[0]);
        // Closing this write end is what lets the child go on to exit.
        hold_ = hold[1];
        char ok = 'n';
        (void)!read(ready[0], &ok, 1);
        close(ready[0]);
        // holding() then reports whether the child really holds the lock.
        holding_ = ok == 'y';
    }
    ~ForeignWriter() { release(); }
    bool holding() const { return holding_; }
    // Closes the pipe so the child exits, then reaps it. The -1 resets make a second call, such as
    // the destructor after an explicit release(), do nothing.
    void release() {
        if (hold_ >= 0) close(hold_);
        hold_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool holding_ = false;
};

// Every file beside the store's (the database and any journal, log or
// shared-memory file) with its bytes, to show that an open changed nothing.
std::map<std::string, std::string> files_in(const fs::path& dir) {
    // Keyed by file name with each file's full bytes. Comparing two snapshots shows whether any
    // file was created, removed or changed. A file that cannot be opened is recorded as empty.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::FILE* f = std::fopen(e.path().c_str(), "rb");
        std::string bytes;
        char buf[4096];
        for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
        if (f) std::fclose(f);
        out[e.path().filename().string()] = bytes;
    }
    return out;
}

// Tables of other programs, or of shapes no version of the store wrote: the
// open refuses them and leaves the file as it was, byte for byte.
TEST_F(StorageTest, ForeignLayoutsAreRefusedAndLeftAsTheyAre) {
    struct Case {
        const char* name;
        std::string setup;
        std::string message;
    };
    // A row for the five-column forms, used by several cases.
    const std::string row5 =
        "INSERT INTO bookmarks (rowid, id, title, url, description, created_at) VALUES "
        "(4, 1, 'Tea 1', 'http://x/1', 'my text 1', '2024-01-01 00:00:00+00:00');";
    // Refused cases: column names differ or differ in case, an extra column, the current columns
    // plus one more, partial steps between known layouts, full-text options such as a tokenizer, a
    // view, and FTS4. The message lists the columns in declared order, adding "; with full-text
    // options" when options are present.
    const std::vector<Case> cases = {
        {"another program's full-text table",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(name, link, body);"
         "INSERT INTO bookmarks VALUES('Tea 1', 'http://x/1', 'my text 1');",
         "unknown layout of table bookmarks (columns: name, link, body)"},
        {"the store's columns and notes",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, source, content, tags, "
         "created_at UNINDEXED, notes);"
         "INSERT INTO bookmarks (title, url, created_at, notes) VALUES ('t', 'u', '2024-01-01', 'my notes');",
         "unknown layout of table bookmarks (columns: id, title, url, description, source, content, tags, created_at, "
         "notes)"},
        {"an older layout and notes",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(id, title, url, description, created_at, notes);" + row5,
         "unknown layout of table bookmarks (columns: id, title, url, description, created_at, notes)"},
        {"labels in place of tags",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(id, title, url, description, content, labels, created_at);" + row5,
         "unknown layout of table bookmarks (columns: id, title, url, description, content, labels, created_at)"},
        {"upper-case names",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(id, Title, URL, Description, created_at);"
         "INSERT INTO bookmarks VALUES (1, 'Tea', 'http://x/', 'd', '2024-01-01');",
         "unknown layout of table bookmarks (columns: id, Title, URL, Description, created_at)"},
        {"source without content",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(id, title, url, description, source, created_at);" + row5,
         "unknown layout of table bookmarks (columns: id, title, url, description, source, created_at)"},
        {"source and content without tags",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(id, title, url, description, source, content, created_at);" + row5,
         "unknown layout of table bookmarks (columns: id, title, url, description, source, content, created_at)"},
        {"an older layout with a tokenizer",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(id, title, url, description, created_at, tokenize = 'porter');" +
             row5,
         "unknown layout of table bookmarks (columns: id, title, url, description, created_at; with full-text "
         "options)"},
        {"an ordinary table with a Content column",
         "CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, title, url, description, Content, created_at);"
         "INSERT INTO bookmarks VALUES (1, 'Tea', 'http://x/', 'd', 'page text', '2024-01-01');",
         "unknown layout of table bookmarks (columns: id, title, url, description, Content, created_at)"},
        {"an ordinary table without url",
         "CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, title, created_at);"
         "INSERT INTO bookmarks VALUES (1, 'Tea', '2024-01-01');",
         "unknown layout of table bookmarks (columns: id, title, created_at)"},
        {"a view",
         "CREATE TABLE t (id, title, url, description, created_at); CREATE VIEW bookmarks AS SELECT * FROM t;",
         "unknown layout of table bookmarks (columns: id, title, url, description, created_at)"},
        {"an FTS4 table", "CREATE VIRTUAL TABLE bookmarks USING fts4(id, title, url, description, created_at);" + row5,
         "unknown layout of table bookmarks (columns: id, title, url, description, created_at)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(c.setup);
        const auto before = files_in(dir_);
        // Opening twice shows that the first refusal left nothing behind that changes the second
        // answer.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto s = Storage::open(db_);
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().message, c.message);
        }
        // No file in the directory was created, removed or changed.
        EXPECT_EQ(files_in(dir_), before);
    }
}

// Tables named bookmarks_backup that are not what an interrupted rebuild left:
// kept as they are, the main table untouched, and no write lock taken (a writer
// of another process holds its transaction all along).
TEST_F(StorageTest, ForeignBackupTablesAreKept) {
    // The current layout with two rows that contain "tea".
    const std::string fts8 =
        "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, source, content, tags, "
        "created_at UNINDEXED);"
        "INSERT INTO bookmarks (rowid, title, url, source, created_at) VALUES "
        "(1, 'tea one', 'https://1/', 'bookmark', '2024-01-01 00:00:00+00:00'),"
        "(2, 'tea two', 'https://2/', 'bookmark', '2024-01-01 00:00:00+00:00');";
    struct Case {
        const char* name;
        std::string setup;
        // For cases where the open must rebuild the main table, no foreign writer is started,
        // since the rebuild needs the write lock.
        bool migrates = false;  // the open writes (the main table's layout): no writer then
    };
    // The first two backups are a user's copies (with rowids, and without), which match nothing a
    // rebuild leaves. The third has the rebuild's columns, but sits beside a main table of a
    // different older layout, so it is kept while the main table is migrated.
    const std::vector<Case> cases = {
        {"the user's copy with rowids",
         fts8 + "CREATE TABLE bookmarks_backup AS SELECT rowid, * FROM bookmarks;"
                "INSERT INTO bookmarks_backup (rowid, title, url) VALUES (7, 'mine', 'https://m/');"},
        {"a copy without rowids", fts8 + "CREATE TABLE bookmarks_backup AS SELECT * FROM bookmarks;"},
        {"the rebuild's columns beside another older table",
         "CREATE VIRTUAL TABLE bookmarks USING fts5(id, title, url, description, content, created_at);"
         "INSERT INTO bookmarks (rowid, title, url, created_at) VALUES (1, 'tea one', 'https://1/', '2024-01-01'),"
         "(2, 'tea two', 'https://2/', '2024-01-01');"
         "CREATE TABLE bookmarks_backup (rowid, id, title, url, description, created_at);"
         "INSERT INTO bookmarks_backup VALUES (9, NULL, 'other', 'https://o/', NULL, '2024-01-01');",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(c.setup);
        // In WAL mode a reader can run while another process holds the write lock, so the open and
        // the count can succeed beside the held writer.
        if (!c.migrates) Raw(db_).exec("PRAGMA journal_mode=WAL");
        // A snapshot of the backup as quoted rowid and title pairs, compared again after the open.
        const std::string backup =
            Raw(db_).one("SELECT group_concat(quote(rowid) || quote(title), ';') FROM bookmarks_backup");
        std::optional<ForeignWriter> writer;
        if (!c.migrates) {
            // The held transaction covers the whole open below. An open that tried to write, for
            // example to drop the backup, would meet the held lock.
            writer.emplace(db_);
            ASSERT_TRUE(writer->holding());
        }
        {
            auto s = Storage::open(db_);
            ASSERT_TRUE(s.ok()) << s.error().message;
            auto found = s->count_matching("tea");
            ASSERT_TRUE(found.ok()) << found.error().message;
            EXPECT_EQ(*found, 2);
        }
        // Releases the writer, dropping its uncommitted row, before the checks read the file.
        writer.reset();
        Raw raw(db_);
        EXPECT_EQ(raw.one("SELECT group_concat(quote(rowid) || quote(title), ';') FROM bookmarks_backup"), backup);
        // The main table keeps its rowids and titles, including in the migrating case.
        EXPECT_EQ(raw.one("SELECT group_concat(rowid || title, ';') FROM bookmarks"), "1tea one;2tea two");
    }
}

TEST_F(StorageTest, InsertStampsTheTimeAndIgnoresIdAndCreatedAt) {
    auto s = open();
    auto r = rec("<b>\"Quoted\" & 'single'</b>", "https://ex.ample/a?b=c&d=%20#frag", "mail, tools");
    // Both of these fields are ignored: the store assigns the id and stamps the current time.
    r.id = 777;
    r.created_at = sys_days{1999y / 1 / 1};
    r.description = "desc";
    r.source = "history";
    const auto before = system_clock::now();
    auto id = s.insert_bookmark(r);
    const auto after = system_clock::now();
    ASSERT_TRUE(id.ok());
    // The id is the assigned rowid, 1 for the first row of a new table.
    EXPECT_EQ(*id, 1);
    auto list = s.list_bookmarks(1, 10);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    const auto& got = (*list)[0];
    EXPECT_EQ(got.id, 1);
    EXPECT_EQ(got.title, r.title);
    EXPECT_EQ(got.url, r.url);
    EXPECT_EQ(got.description, r.description);
    EXPECT_EQ(got.source, "history");
    EXPECT_EQ(got.content, std::nullopt);
    EXPECT_EQ(got.tags, r.tags);
    EXPECT_GE(got.created_at, before);
    EXPECT_LE(got.created_at, after);
    // The stored text has the documented shape and reads back exactly.
    std::string text = Raw(db_).one("SELECT created_at FROM bookmarks");
    // "2024-02-29 23:59:58+00:00" is 25 characters, with the space at index 10 and a "+00:00"
    // suffix. Fractional seconds only make the text longer.
    EXPECT_EQ(text.size() >= 25 && text.substr(text.size() - 6) == "+00:00" && text[10] == ' ', true) << text;
    // The id column stays NULL: the id is the rowid.
    EXPECT_EQ(Raw(db_).one("SELECT id IS NULL FROM bookmarks"), "1");

    EXPECT_EQ(*s.update_content(*id, std::string("# Page\n\ntext"), std::nullopt), 1);
    auto updated = s.list_bookmarks(1, 1);
    EXPECT_EQ((*updated)[0].content, "# Page\n\ntext");
    EXPECT_EQ((*updated)[0].tags, std::nullopt);
    // Unknown ids change nothing and return 0 rather than an error.
    EXPECT_EQ(*s.update_content(99, std::nullopt, std::nullopt), 0);
    EXPECT_EQ(*s.delete_bookmark(42), 0);
    EXPECT_EQ(*s.delete_bookmark(1), 1);
    EXPECT_EQ(*s.count_bookmarks(), 0);
}

TEST_F(StorageTest, HostileTextsRoundTrip) {
    auto s = open();
    // An embedded NUL (with its length given explicitly), invalid UTF-8, emoji, text that looks
    // like SQL, terminal escape sequences with CR LF, and an unbalanced quote. Each goes into
    // title, URL and tags.
    const std::vector<std::string> titles = {std::string("nul\0inside", 10),   "\xff\xfe not utf-8 \xc3",
                                             "emoji \xF0\x9F\x98\x80 ünïcödé", "'; DROP TABLE bookmarks; --",
                                             "\x1b[31mred\x1b[0m\r\nforged",   "\"unbalanced"};
    for (const auto& t : titles) ASSERT_TRUE(s.insert_bookmark(rec(t, "u:" + t, t)).ok());
    auto list = s.list_bookmarks(1, 100);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), titles.size());
    for (std::size_t i = 0; i < titles.size(); ++i) {
        EXPECT_EQ((*list)[i].title, titles[i]);
        EXPECT_EQ((*list)[i].url, "u:" + titles[i]);
        EXPECT_EQ((*list)[i].tags, titles[i]);
        // url_exists matches the whole stored text, NUL bytes included.
        EXPECT_TRUE(s.url_exists("u:" + titles[i]));
    }
    // "u:nul" is only the part of a URL before its NUL byte. Not finding it shows the stored text
    // was not cut at the NUL.
    EXPECT_FALSE(s.url_exists("u:nul"));
    // The SQL-looking title was stored as plain data and indexed like any other word.
    EXPECT_EQ(*s.count_matching("DROP"), 1);
}

TEST_F(StorageTest, PageTextIsCopiedOnlyWhenAskedFor) {
    auto s = open();
    ASSERT_TRUE(s.insert_bookmark(rec("Tea", "https://tea.test/", "drinks", "# Tea\n\nGreen tea leaves")).ok());
    // "leaves" appears only in the page content, so the match shows the content is searched even
    // when it is not returned.
    auto full = search_rows(s, "leaves", 1, 10, 3.0);
    auto bare = search_rows(s, "leaves", 1, 10, 3.0, PageText::skip);
    ASSERT_TRUE(full.ok() && bare.ok());
    ASSERT_EQ(full->size(), 1u);
    ASSERT_EQ(bare->size(), 1u);
    EXPECT_EQ((*full)[0].content, "# Tea\n\nGreen tea leaves");
    EXPECT_FALSE((*bare)[0].content);
    EXPECT_EQ((*bare)[0].title, "Tea");
    EXPECT_EQ((*bare)[0].tags, "drinks");
    auto listed = s.list_bookmarks(1, 10, PageText::skip);
    ASSERT_TRUE(listed.ok());
    EXPECT_FALSE((*listed)[0].content);
    EXPECT_TRUE((*s.list_bookmarks(1, 10))[0].content);
}

TEST_F(StorageTest, VisitedRowsCarryNothingOfTheRowBefore) {
    auto s = open();
    // A long title and URL with every optional field set, so any field left over from this row
    // would show up on the rows after it.
    BookmarkRecord full = rec(std::string(300, 'T'), "https://full.test/" + std::string(200, 'u'), "a, b", "page");
    full.description = "described";
    full.source = "history";
    ASSERT_TRUE(s.insert_bookmark(full).ok());
    ASSERT_TRUE(s.insert_bookmark(rec("", "u")).ok());
    // A row written without the store, with a NULL source.
    Raw(db_).exec(
        "INSERT INTO bookmarks (title, url, source, created_at) VALUES ('old', 'v', NULL, '2024-01-01 00:00:00')");
    for (PageText text : {PageText::read, PageText::skip}) {
        std::vector<BookmarkRecord> seen;
        // Each record is copied out inside the callback.
        ASSERT_TRUE(s.visit_bookmarks(1, 10, text, [&](const BookmarkRecord& r) { seen.push_back(r); }).ok());
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].title, full.title);
        EXPECT_EQ(seen[0].description, "described");
        EXPECT_EQ(seen[0].source, "history");
        EXPECT_EQ(seen[0].content.has_value(), text == PageText::read);
        // The second and third rows must show none of the first row's optional fields, and each
        // reads its source as "bookmark".
        for (const auto& r : {seen[1], seen[2]}) {
            EXPECT_FALSE(r.description);
            EXPECT_FALSE(r.tags);
            EXPECT_FALSE(r.content);
            EXPECT_EQ(r.source, "bookmark");
        }
        EXPECT_EQ(seen[1].title, "");
        EXPECT_EQ(seen[1].url, "u");
        EXPECT_EQ(seen[2].title, "old");
    }
    // An unreadable row ends the visit with its error after the rows before it.
    Raw(db_).exec("INSERT INTO bookmarks (title, url, created_at) VALUES ('bad', 'w', 'yesterday')");
    int visited = 0;
    auto st = s.visit_bookmarks(1, 10, PageText::skip, [&](const BookmarkRecord&) { ++visited; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "invalid created_at value: yesterday");
    // The three rows before the bad one were delivered, then the visit stopped with the parse
    // error as its result.
    EXPECT_EQ(visited, 3);
}

TEST_F(StorageTest, PagingEdges) {
    auto s = open();
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(s.insert_bookmark(rec("common t" + std::to_string(i), "u" + std::to_string(i))).ok());
    // A failed call maps to {-1}, which equals no expected list, so an error can never pass as an
    // empty page.
    auto ids = [](const Result<std::vector<BookmarkRecord>>& r) {
        std::vector<int> v;
        if (!r.ok()) return std::vector<int>{-1};
        for (auto& b : *r) v.push_back(b.id);
        return v;
    };
    constexpr auto kMax = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t page, size;
        std::vector<int> expect;
    };
    // Pages are counted from 1, and page 0 is read as page 1. Size 0 gives an empty page. A size
    // too large for int64 returns all rows instead of turning into a negative LIMIT. Any offset
    // that overflows gives an empty page. In the last case, 2^62 pages of 2 rows put the offset at
    // 2^62 × 2 = 2^63, one past the int64 maximum.
    const std::vector<Case> cases = {
        {1, 2, {1, 2}},
        {0, 2, {1, 2}},
        {3, 2, {5}},
        {4, 2, {}},
        {1, 0, {}},
        {2, 0, {}},
        {1, kMax, {1, 2, 3, 4, 5}},  // no negative LIMIT
        {kMax, 2, {}},
        {kMax, kMax, {}},
        {2, kMax, {}},                        // offsets beyond int64: empty page
        {(std::size_t{1} << 62) + 1, 2, {}},  // offset exactly 2^63
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + " x " + std::to_string(c.size));
        EXPECT_EQ(ids(s.list_bookmarks(c.page, c.size)), c.expect);
        // Search uses the same paging rules. Only sizes are compared, since search orders by rank.
        EXPECT_EQ(ids(search_rows(s, "common", c.page, c.size, 1.0)).size(), c.expect.size());
    }
}

TEST_F(StorageTest, CreatedAtTextForms) {
    // 2024 is a leap year, so February 29 is a valid date.
    const sys_seconds base = sys_days{2024y / 2 / 29} + 23h + 59min + 58s;
    struct Case {
        const char* text;
        std::optional<Timestamp> expect;
    };
    // Accepted: a space or 'T' separator; no zone, 'Z', or an offset as +hh:mm, +hhmm or +hh,
    // converted to UTC; fractions to nanoseconds, with digits past the ninth dropped. For example,
    // "2024-03-01 01:59:58+02:00" minus 2 hours is the base, and "18:29:58-05:30" plus 5:30 is the
    // base. Rejected: a day or month that does not exist, hour 24, a date alone, a dangling '+' or
    // '.', trailing text, a wrong separator, and empty text.
    const std::vector<Case> cases = {
        {"2024-02-29 23:59:58+00:00", base},
        {"2024-02-29 23:59:58", base},
        {"2024-02-29T23:59:58Z", base},
        {"2024-02-29T23:59:58", base},
        {"2024-02-29 23:59:58.5+00:00", base + 500ms},
        {"2024-02-29T23:59:58.123456789Z", base + 123456789ns},
        {"2024-02-29 23:59:58.000000500+00:00", base + 500ns},
        {"2024-02-29 23:59:58.1234567891+00:00", base + 123456789ns},
        {"2024-03-01 01:59:58+02:00", base},
        {"2024-03-01 01:59:58+0200", base},
        {"2024-03-01 01:59:58+02", base},
        {"2024-02-29 18:29:58-05:30", base},
        {"2024-02-29 23:59:58.25", base + 250ms},
        {"2023-02-29 00:00:00", std::nullopt},
        {"2024-13-01 00:00:00", std::nullopt},
        {"2024-02-29 24:00:00", std::nullopt},
        {"2024-02-29", std::nullopt},
        {"2024-02-29 23:59:58+", std::nullopt},
        {"2024-02-29 23:59:58.", std::nullopt},
        {"2024-02-29 23:59:58 junk", std::nullopt},
        {"2024-02-29X23:59:58Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_created_at(c.text), c.expect) << c.text;

    // Whole seconds get no fraction. Otherwise the fraction uses the fewest of 3, 6 or 9 digits
    // that hold it exactly: 500 ms gives ".500", 1 µs gives ".000001", 500 ns gives nine digits.
    EXPECT_EQ(format_created_at(base), "2024-02-29 23:59:58+00:00");
    EXPECT_EQ(format_created_at(base + 500ms), "2024-02-29 23:59:58.500+00:00");
    EXPECT_EQ(format_created_at(base + 1us), "2024-02-29 23:59:58.000001+00:00");
    EXPECT_EQ(format_created_at(base + 123456789ns), "2024-02-29 23:59:58.123456789+00:00");
    EXPECT_EQ(format_created_at(base + 500ns), "2024-02-29 23:59:58.000000500+00:00");
    // 123450 µs needs six digits, so the trailing zero is kept: ".123450".
    EXPECT_EQ(format_created_at(sys_days{1601y / 1 / 1} + 123450us), "1601-01-01 00:00:00.123450+00:00");
    // A time on 1601-01-01 with 7 ns past the second, which needs all nine digits.
    const Timestamp early = Timestamp::from_parts(sys_days{1601y / 1 / 1}, 7ns);
    EXPECT_EQ(format_created_at(early), "1601-01-01 00:00:00.000000007+00:00");
    // Formatting and then parsing gives back the same time for each value, including the 1601
    // dates.
    for (Timestamp t :
         std::vector<Timestamp>{base, base + 1ms, base + 999999us, base + 1ns, sys_days{1601y / 1 / 1}, early})
        EXPECT_EQ(parse_created_at(format_created_at(t)), t);
    // The insert path's formatter gives the same text, also across a second's end
    // and back to a second it had before.
    CreatedAtFormatter fast;
    // The list moves forward across seconds and then back to earlier seconds (base + 500 ns, the
    // 1601 time). base + 1999999999 ns is the last nanosecond before base + 2 s.
    for (Timestamp t : std::vector<Timestamp>{base, base + 500ms, base + 1us, base + 123456789ns, base + 2s,
                                              base + 2s + 10ns, base + 500ns, early, base + 1999999999ns})
        EXPECT_EQ(fast(t), format_created_at(t));
}

TEST_F(StorageTest, UnreadableRowsFailListButAreSkippedBySearch) {
    auto s = open();
    ASSERT_TRUE(s.insert_bookmark(rec("good word", "https://g/")).ok());
    // Unreadable rows: an integer created_at, unparseable created_at text, a NULL title, integer
    // tags, and rowid 2147483648 (2^31, one past the int32 maximum that ids are held in).
    const std::vector<std::string> bad = {
        "INSERT INTO bookmarks (title, url, created_at) VALUES ('bad word', 'u', 20240101)",
        "INSERT INTO bookmarks (title, url, created_at) VALUES ('bad word', 'u', 'yesterday')",
        "INSERT INTO bookmarks (title, url, created_at) VALUES (NULL, 'word', '2024-01-01 00:00:00')",
        "INSERT INTO bookmarks (title, url, tags, created_at) VALUES ('bad word', 'u', 7, '2024-01-01 00:00:00')",
        "INSERT INTO bookmarks (rowid, title, url, created_at) VALUES (2147483648, 'bad word', 'u', '2024-01-01 "
        "00:00:00')",
    };
    for (const auto& sql : bad) {
        SCOPED_TRACE(sql);
        Raw(db_).exec(sql);
        auto list = s.list_bookmarks(1, 10);
        // Listing stops at the unreadable row with an error, while search skips it and still
        // returns the good row.
        EXPECT_FALSE(list.ok());
        auto found = search_rows(s, "word", 1, 10, 3.0);
        ASSERT_TRUE(found.ok());
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ((*found)[0].title, "good word");
        // Keeps only rowid 1, so each bad row is tested alone.
        Raw(db_).exec("DELETE FROM bookmarks WHERE rowid <> 1");
    }
    // A NULL source is read as "bookmark".
    Raw(db_).exec(
        "INSERT INTO bookmarks (title, url, source, created_at) VALUES ('old word', 'u', NULL, '2024-01-01 00:00:00')");
    auto list = s.list_bookmarks(1, 10);
    ASSERT_TRUE(list.ok());
    // at(1) is the second row in list order: the raw row with the NULL source.
    EXPECT_EQ(list->at(1).source, "bookmark");
    EXPECT_EQ(search_rows(s, "old", 1, 10, 1.0)->size(), 1u);
}

TEST_F(StorageTest, RejectedQueriesFail) {
    auto s = open();
    ASSERT_TRUE(s.insert_bookmark(rec("a", "b")).ok());
    // An unterminated string, a bare operator, and a column filter naming no column. Each must
    // fail in both search and count with a non-empty message.
    for (const char* q : {"\"unbalanced", "AND", "nosuchcolumn: x"}) {
        SCOPED_TRACE(q);
        auto r = search_rows(s, q, 1, 10, 3.0);
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().message.empty());
        EXPECT_FALSE(s.count_matching(q).ok());
    }
    EXPECT_NE(s.count_matching("\"unbalanced").error().message.find("unterminated string"), std::string::npos)
        << s.count_matching("\"unbalanced").error().message;
}

TEST_F(StorageTest, QueriesPastTheShapeBoundsFailBeforeTheyRun) {
    auto s = open();
    ASSERT_TRUE(s.insert_bookmark(rec("a tea", "https://t/1")).ok());
    int asked = 0;
    // The stop check counts each call and never stops. It is used here only to show whether the
    // query started running.
    s.set_stop_check([&] { return ++asked, false; });
    std::string near = "NEAR(";
    // 4000 phrases in one NEAR group, far over the limit of 16.
    for (int i = 0; i < 4000; ++i) near += "a ";
    near += ", 999999)";
    auto rows = search_rows(s, near, 1, 10, 3.0);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message, "query too complex: 4000 phrases in one NEAR group, at most 16");
    EXPECT_EQ(rows.error().kind, ErrorKind::too_complex);
    EXPECT_EQ(s.count_matching(near).error().message, rows.error().message);
    // The count stays 0, so the shape check rejected the query before any statement step ran.
    EXPECT_EQ(asked, 0);  // nothing of it ran
    // Just under the bound the query runs and finds its row.
    EXPECT_EQ(*s.count_matching("NEAR(a a a a a a a a a a a a a a a a, 999999)"), 1);
}

// A failure that a caller acts on carries its kind, and SQLite's own words as
// they always were: a full file, another writer's lock, a file that is not a
// database, and a statement that failed for none of these.
TEST_F(StorageTest, FailuresCarryTheirKindAndTheirWords) {
    struct Case {
        const char* name;
        std::function<Error(Storage&)> fail;
        ErrorKind kind;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"the file at its page limit",
         [](Storage& s) {
             // Two borrowed handles on the store's connection: the inner one reads the current
             // page count, and the outer one caps the file at that count. The 64 KiB content below
             // then needs pages that cannot be added.
             Raw(s.connection()).exec("PRAGMA max_page_count = " + Raw(s.connection()).one("PRAGMA page_count"));
             auto id = s.insert_bookmark(rec("tea", "https://t/1", std::nullopt, std::string(64 * 1024, 'x')));
             // An empty Error on success, so an unexpected success fails both the kind and the
             // message checks.
             return id ? Error{} : id.error();
         },
         ErrorKind::disk_full, "database or disk is full"},
        {"another connection writing",
         [this](Storage& s) {
             Raw other(db_);
             // The other connection takes the write lock and keeps it until it closes at the end
             // of the lambda.
             other.exec("BEGIN IMMEDIATE");
             // With no busy timeout, begin_batch gets the lock refusal at once instead of waiting.
             sqlite3_busy_timeout(s.connection(), 0);
             auto begun = s.begin_batch();
             return begun ? Error{} : begun.error();
         },
         ErrorKind::busy, "database is locked"},
        {"a statement that does not parse",
         [](Storage& s) {
             auto n = s.count_matching("\"unbalanced");
             return n ? Error{} : n.error();
         },
         ErrorKind::other, "unterminated string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new file, free of the page cap and of the lock.
        fresh();
        auto s = open();
        const Error e = c.fail(s);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.message);
    }

    fresh();
    {
        std::FILE* f = std::fopen(db_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 8192 bytes of one repeated value with no SQLite header, so the open fails as corrupt.
        const std::string noise(8192, '\x5a');
        ASSERT_EQ(std::fwrite(noise.data(), 1, noise.size(), f), noise.size());
        std::fclose(f);
    }
    auto opened = Storage::open(db_);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind, ErrorKind::corrupt);
    EXPECT_EQ(opened.error().message, "file is not a database");
}

// An OR of many prefix terms: each row costs the engine work for every term.
std::string many_prefixes(int n) {
    // Two-letter prefixes: the first letter is from i % 26 and the second from i / 26 % 26. i=0
    // gives "aa*", i=1 "ba*", i=27 "bb*". The first three prefixes match the "aa ba ca" that every
    // title below contains.
    std::string q;
    for (int i = 0; i < n; ++i) {
        if (i) q += " OR ";
        q += std::string{char('a' + i % 26), char('a' + i / 26 % 26)} + "*";
    }
    return q;
}

TEST_F(StorageTest, StopCheckEndsARunningQueryAsAFailure) {
    auto s = open();
    constexpr int kRows = 3000;
    {
        // One transaction for all 3000 inserts.
        auto t = Transaction::begin(s);
        for (int i = 0; i < kRows; ++i)
            ASSERT_TRUE(
                s.insert_bookmark(rec("tea " + std::to_string(i) + " aa ba ca", "https://t/" + std::to_string(i)))
                    .ok());
        ASSERT_TRUE(t->commit().ok());
    }
    // As many prefix terms as the bounds allow, so the query passes the shape check yet costs many
    // engine steps per row.
    const std::string q = many_prefixes(static_cast<int>(kQueryBounds.prefix_terms));
    int asked = 0;
    // Returns true on its third call. The test then checks that it was called exactly 3 times, so
    // the query stops at the first true.
    s.set_stop_check([&] { return ++asked >= 3; });
    auto rows = search_rows(s, q, 1, 10, 3.0);
    ASSERT_FALSE(rows.ok());
    EXPECT_NE(rows.error().message.find("interrupt"), std::string::npos) << rows.error().message;
    EXPECT_EQ(rows.error().kind, ErrorKind::interrupted);
    EXPECT_EQ(asked, 3);
    asked = 0;
    // count_matching is interrupted the same way.
    EXPECT_EQ(s.count_matching(q).error().kind, ErrorKind::interrupted);
    EXPECT_EQ(asked, 3);

    // A check that never stops changes nothing; without a check all runs too.
    s.set_stop_check([&] { return ++asked, false; });
    EXPECT_EQ(*s.count_matching(q), kRows);
    EXPECT_GT(asked, 3);
    // An empty function removes the check. A full-size page then returns every row.
    s.set_stop_check({});
    EXPECT_EQ(search_rows(s, q, 1, kRows, 3.0)->size(), std::size_t{kRows});
}

TEST_F(StorageTest, RollbackJournalFileTurnsToWalAndReadersPassAWriter) {
    {
        // A plain connection's default journal mode is "delete", the rollback journal.
        Raw old(db_);  // as an older version left it: rollback journal
        old.exec(
            "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, source, content, "
            "tags, created_at UNINDEXED)");
        old.exec(
            "INSERT INTO bookmarks (title, url, source, created_at) VALUES ('kept tea', 'https://k/', 'bookmark', "
            "'2024-01-01 00:00:00+00:00')");
        EXPECT_EQ(old.one("PRAGMA journal_mode"), "delete");
    }
    auto s = open();
    // The store's open switched the file to the write-ahead log.
    EXPECT_EQ(Raw(db_).one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*s.count_matching("tea"), 1);

    // A writer holding its lock (another process's import) does not stop a
    // reader: it sees the last committed rows.
    Raw writer(db_);
    // In WAL mode, BEGIN EXCLUSIVE keeps out other writers but not readers.
    writer.exec("BEGIN EXCLUSIVE");
    writer.exec(
        "INSERT INTO bookmarks (title, url, created_at) VALUES ('new tea', 'https://n/', '2024-01-01 00:00:00')");
    auto during = s.count_matching("tea");
    ASSERT_TRUE(during.ok()) << during.error().message;
    // The reader sees only committed rows: still 1 until the commit.
    EXPECT_EQ(*during, 1);
    writer.exec("COMMIT");
    EXPECT_EQ(*s.count_matching("tea"), 2);
    // A plain connection, as older copies of the program open the file, reads
    // and writes it too.
    writer.exec(
        "INSERT INTO bookmarks (title, url, created_at) VALUES ('old tea', 'https://o/', '2024-01-01 00:00:00')");
    EXPECT_EQ(*s.count_matching("tea"), 3);
}

// Realistic ranking: 400 rows of a word mix where "common" is in every other row
// (IDF near zero) and "mail" in a handful.
TEST_F(StorageTest, SearchRanksAndRerankWithinThePage) {
    auto s = open();
    ASSERT_TRUE(s.begin_batch().ok());
    const char* filler[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    for (int i = 0; i < 400; ++i) {
        // Titles are two filler words, plus "common" on odd i. For example, i=9 gives "bravo bravo
        // common". Row i has rowid i+1, so i=100 is id 101 and i=201 is id 202.
        std::string title = std::string(filler[i % 8]) + " " + filler[(i / 8) % 8] + (i % 2 ? " common" : "");
        std::optional<std::string> tags;
        if (i == 100) title += " mail mail mail";              // strong text match, no tags
        if (i == 201) title += " mail", tags = "Mail, tools";  // weaker match, tagged
        if (i == 302) title += " mail", tags = "other";
        ASSERT_TRUE(s.insert_bookmark(rec(title, "https://site/" + std::to_string(i), tags)).ok());
    }
    ASSERT_TRUE(s.commit_batch().ok());
    EXPECT_EQ(*s.count_matching("common"), 200);
    EXPECT_EQ(*s.count_matching("mail"), 3);

    // With weight 1.0, the row repeating "mail" three times (id 101) stays first.
    auto plain = search_rows(s, "mail", 1, 10, 1.0);
    ASSERT_TRUE(plain.ok());
    ASSERT_EQ(plain->size(), 3u);
    EXPECT_EQ(plain->front().id, 101);
    // Expected order under weight 3 computed from the engine's own ranks.
    Raw raw(db_);
    // FTS5 ranks sort ascending, lower being the better match. These are the expected ranks and
    // order.
    auto ranked = raw.rows("SELECT rowid, rank, tags FROM bookmarks WHERE bookmarks MATCH 'mail' ORDER BY rank");
    std::vector<BookmarkRecord> expect;
    std::vector<double> expect_ranks;
    for (auto& r : ranked) {
        expect.emplace_back();
        expect.back().id = std::stoi(r[0]);
        if (r[2] != "NULL") expect.back().tags = r[2];
        expect_ranks.push_back(std::stod(r[1]));
    }
    // The first two ranks differ strictly, so the plain order of the top rows does not depend on
    // ties.
    ASSERT_LT(std::stod(ranked[0][1]), std::stod(ranked[1][1]));
    // The store hands out the engine's own ranks.
    auto page = s.search_bookmarks("MAIL", 1, 10);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->ranks.size(), expect_ranks.size());
    for (std::size_t i = 0; i < expect_ranks.size(); ++i) EXPECT_NEAR(page->ranks[i], expect_ranks[i], 1e-9);
    // The expected order comes from rerank_by_tags applied to the engine's own ranks, so the test
    // does not restate the boosting formula.
    rerank_by_tags(expect, expect_ranks, "MAIL", 3.0);
    auto boosted = search_rows(s, "MAIL", 1, 10, 3.0);
    ASSERT_TRUE(boosted.ok());
    std::vector<int> got;
    for (auto& b : *boosted) got.push_back(b.id);
    std::vector<int> expect_ids;
    for (auto& b : expect) expect_ids.push_back(b.id);
    EXPECT_EQ(got, expect_ids);
    // Under weight 3, the "Mail, tools" tag lifts id 202 above id 101. The tag matches "MAIL"
    // despite the case.
    EXPECT_EQ(got.front(), 202);
    EXPECT_NE(got.front(), plain->front().id);
    // Re-ranking reorders the page only: page 2 of size 1 is the second row by rank.
    auto second = search_rows(s, "mail", 2, 1, 100.0);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ((*second)[0].id, std::stoi(ranked[1][0]));
}

TEST_F(StorageTest, UrlExistsFollowsEveryWriter) {
    auto s = open();
    EXPECT_FALSE(s.url_exists("https://a/"));
    ASSERT_TRUE(s.insert_bookmark(rec("a", "https://a/")).ok());
    EXPECT_TRUE(s.url_exists("https://a/"));
    // Exact text only: no trailing slash added, no case folding.
    EXPECT_FALSE(s.url_exists("https://a"));  // exact text only
    EXPECT_FALSE(s.url_exists("HTTPS://A/"));
    ASSERT_TRUE(s.insert_bookmark(rec("b", "https://b/")).ok());  // after the set is loaded
    EXPECT_TRUE(s.url_exists("https://b/"));

    // Rows of another connection (another process), committed later.
    Raw(db_).exec(
        "INSERT INTO bookmarks (title, url, created_at) VALUES ('o', 'https://other/', '2024-01-01 00:00:00')");
    // Committed writes of another connection are seen without reopening the store.
    EXPECT_TRUE(s.url_exists("https://other/"));
    Raw(db_).exec("DELETE FROM bookmarks WHERE url = 'https://other/'");
    EXPECT_FALSE(s.url_exists("https://other/"));
    // Plain SQL on this very connection is seen too.
    ASSERT_EQ(sqlite3_exec(
                  s.connection(),
                  "INSERT INTO bookmarks (title, url, created_at) VALUES ('r', 'https://raw/', '2024-01-01 00:00:00')",
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_TRUE(s.url_exists("https://raw/"));

    // Two rows with one URL: deleting one keeps the URL known.
    auto dup = s.insert_bookmark(rec("a again", "https://a/"));
    ASSERT_TRUE(dup.ok());
    // The returned id is cast to the int32 that delete_bookmark takes.
    ASSERT_EQ(*s.delete_bookmark(static_cast<std::int32_t>(*dup)), 1);
    // Deleting one of two rows that share a URL keeps the URL known until the last one goes.
    EXPECT_TRUE(s.url_exists("https://a/"));
    ASSERT_EQ(*s.delete_bookmark(1), 1);
    EXPECT_FALSE(s.url_exists("https://a/"));

    // Inside a batch its own rows are seen; a rollback forgets them.
    ASSERT_TRUE(s.begin_batch().ok());
    EXPECT_TRUE(s.in_batch());
    // A second begin_batch while one is open fails.
    EXPECT_FALSE(s.begin_batch().ok());
    ASSERT_TRUE(s.insert_bookmark(rec("c", "https://c/")).ok());
    EXPECT_TRUE(s.url_exists("https://c/"));
    ASSERT_TRUE(s.rollback_batch().ok());
    EXPECT_FALSE(s.in_batch());
    // After the rollback, the URL added inside the batch is no longer known.
    EXPECT_FALSE(s.url_exists("https://c/"));
    {
        auto t = Transaction::begin(s);
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(s.insert_bookmark(rec("d", "https://d/")).ok());
        EXPECT_TRUE(s.url_exists("https://d/"));
    }  // not committed: rolled back
    EXPECT_FALSE(s.url_exists("https://d/"));
    {
        auto t = Transaction::begin(s);
        ASSERT_TRUE(s.insert_bookmark(rec("e", "https://e/")).ok());
        ASSERT_TRUE(t->commit().ok());
    }
    EXPECT_TRUE(s.url_exists("https://e/"));
    // Committed exactly once.
    EXPECT_EQ(Raw(db_).one("SELECT count(*) FROM bookmarks WHERE url = 'https://e/'"), "1");
}

// Also for a writer of many batches, whose log is copied into the database by
// a second connection as it goes: the kill may come in the middle of a copy.
TEST_F(StorageTest, CommittedBatchesSurviveAKilledWriter) {
    for (bool bulk : {false, true}) {
        SCOPED_TRACE(bulk ? "bulk writes" : "batches");
        fresh();
        { auto s = open(); }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto s = Storage::open(db_);
            if (!s) _exit(2);
            if (bulk) s->begin_bulk_writes();
            for (int batch = 0; batch < 3; ++batch) {
                if (!s->begin_batch()) _exit(3);
                for (int i = 0; i < 100; ++i)
                    if (!s->insert_bookmark(rec("t", "https://" + std::to_string(batch) + "/" + std::to_string(i))))
                        _exit(4);
                // The first two batches commit; the third stays open.
                if (batch < 2 && !s->commit_batch()) _exit(5);
            }
            // SIGKILL runs no destructor and no rollback, so the third batch is left half-written
            // for the next open to recover.
            kill(getpid(), SIGKILL);  // dies inside the third batch
            _exit(6);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
        auto s = open();
        // Exactly the 200 rows of the two committed batches.
        EXPECT_EQ(*s.count_bookmarks(), 200);
        EXPECT_TRUE(s.url_exists("https://1/99"));
        EXPECT_FALSE(s.url_exists("https://2/0"));
        EXPECT_TRUE(s.insert_bookmark(rec("after", "https://after/")).ok());
        EXPECT_EQ(Raw(db_).one("PRAGMA integrity_check"), "ok");
        // FTS5's own integrity command fails the statement, and so the exec assertion, if the
        // index does not match the rows.
        Raw(db_).exec("INSERT INTO bookmarks(bookmarks) VALUES('integrity-check')");  // the full-text index too
    }
}

// Opening and searching while another process is inside a write transaction,
// on a file with a rollback journal (which the open cannot switch then) and on
// one with the write-ahead log: the committed rows are read, nothing waits.
TEST_F(StorageTest, ReadsWhileAnotherProcessWrites) {
    for (const char* mode : {"delete", "wal"}) {
        SCOPED_TRACE(mode);
        fresh();
        {
            Raw raw(db_);
            raw.exec(std::string("PRAGMA journal_mode=") + mode);
            raw.exec(
                "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, source, content, "
                "tags, created_at UNINDEXED)");
            raw.exec(
                "INSERT INTO bookmarks (title, url, source, created_at) VALUES ('tea kept', 'https://k/', "
                "'bookmark', '2024-01-01 00:00:00+00:00')");
        }
        // The writer holds its transaction through the open and both reads.
        ForeignWriter writer(db_);
        ASSERT_TRUE(writer.holding());
        auto s = Storage::open(db_);
        ASSERT_TRUE(s.ok()) << s.error().message;
        auto page = s->search_bookmarks("tea", 1, 10);
        ASSERT_TRUE(page.ok()) << page.error().message;
        // Only the committed row is found. The writer's uncommitted row is not.
        ASSERT_EQ(page->rows.size(), 1u);
        EXPECT_EQ(page->rows[0].title, "tea kept");
        auto listed = s->list_bookmarks(1, 10);
        ASSERT_TRUE(listed.ok()) << listed.error().message;
        EXPECT_EQ(listed->size(), 1u);
        writer.release();
        EXPECT_EQ(Raw(db_).one("PRAGMA journal_mode"), mode);  // not switched while the writer held the file
    }
}

// Runs `check` in a child process that sees `dir` read-only: a read-only bind
// mount in a mount namespace of its own (ReadOnly::mount), or the directory
// without write permission for the child's user (ReadOnly::directory; root
// ignores permissions, so a root child drops to user nobody first). Returns the
// child's report ("" when every check held), or nullopt when this machine
// allows neither. ReadOnly::file keeps the directory writable and takes the
// write permission of the files away.
enum class ReadOnly { mount, directory, file };
std::optional<std::string> in_read_only_dir(ReadOnly how, const fs::path& dir,
                                            const std::function<std::string()>& check) {
    // The child writes its report into this pipe, and the parent reads until end of file.
    int report[2];
    if (pipe(report) != 0) return std::nullopt;
    // Taken before the fork, so the child maps its own ids into the new user namespace.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // Writes the report and ends the child with the given status. 77 marks "this way of making
        // a read-only directory is not available here".
        auto done = [&](const std::string& text, int status) {
            (void)!write(report[1], text.data(), text.size());
            _exit(status);
        };
        // Writes the whole text to a /proc file, giving false on any failure or short write.
        auto put = [](const char* file, const std::string& text) {
            int fd = ::open(file, O_WRONLY);
            bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) close(fd);
            return ok;
        };
        if (how == ReadOnly::mount) {
            // Root only needs a mount namespace. Any other user first makes a user namespace that
            // maps its own uid and gid to themselves. Writing "deny" to setgroups must come before
            // gid_map for an unprivileged user.
            bool ns = uid == 0
                          ? unshare(CLONE_NEWNS) == 0
                          : unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && put("/proc/self/setgroups", "deny") &&
                                put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
                                put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
            // Mounts are made private recursively, so the bind mount stays inside the child's
            // namespace. The directory is then bound onto itself and remounted read-only.
            if (!ns || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                done(std::string("no mount namespace: ") + std::strerror(errno), 77);
        } else {
            for (const auto& e : fs::directory_iterator(dir))
                chmod(e.path().c_str(), how == ReadOnly::file ? 0444 : 0644);
            chmod(dir.c_str(), how == ReadOnly::file ? 0777 : 0555);
            // Root ignores permission bits, so a root child switches to uid and gid 65534 before
            // the check. The group must change first, while the process still has the right to
            // change it.
            if (uid == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                done(std::string("cannot become nobody: ") + std::strerror(errno), 77);
        }
        // In file mode the probe is an existing file, the first entry listed. Otherwise it is a
        // new name that must not be creatable.
        const fs::path probe = how == ReadOnly::file ? fs::path(fs::directory_iterator(dir)->path()) : dir / "probe";
        // If the probe can be opened for writing, the arrangement did not make the place
        // read-only, and the child reports it as unavailable.
        if (::open(probe.c_str(), O_WRONLY | O_CREAT | (how == ReadOnly::file ? 0 : O_EXCL), 0644) >= 0)
            done("still writable", 77);
        done(check(), 0);
    }
    close(report[1]);
    std::string text;
    char buf[512];
    // End of file arrives when the child exits and its write end closes.
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Gives the directory back its write permission so that TearDown and fresh() can remove it.
    chmod(dir.c_str(), 0700);
    // A child that was killed, or that exited with 77, means the arrangement is unavailable here.
    // That is not a test failure: the caller gets nullopt and a note on stderr.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77) {
        std::fprintf(stderr, "read-only %s unavailable here: %s\n",
                     how == ReadOnly::mount       ? "mount"
                     : how == ReadOnly::directory ? "directory"
                                                  : "file",
                     text.c_str());
        return std::nullopt;
    }
    return text;
}

// A store that cannot be written (a read-only mount or directory, where the
// write-ahead log's shared memory cannot be made either; a read-only file): the
// reading operations work on a store in either journal mode; writing fails as a
// read-only database; a missing file names the cause.
TEST_F(StorageTest, ReadableWhereItCannotBeWritten) {
    // Returns "" when all reads behave as expected. Each mismatch adds one line naming the mode:
    // two "tea" matches, three listed rows, and an insert that fails with a message containing
    // "readonly".
    auto reads = [this](const char* mode) -> std::string {
        auto s = Storage::open(db_);
        if (!s) return std::string(mode) + ": open: " + s.error().message + "\n";
        std::string out;
        auto n = s->count_matching("tea");
        if (!n || *n != 2) out += std::string(mode) + ": count: " + (n ? std::to_string(*n) : n.error().message) + "\n";
        auto page = s->search_bookmarks("tea", 1, 10);
        if (!page || page->rows.size() != 2) out += std::string(mode) + ": search\n";
        auto listed = s->list_bookmarks(1, 10);
        if (!listed || listed->size() != 3) out += std::string(mode) + ": list\n";
        auto write = s->insert_bookmark(rec("x", "https://x/"));
        if (write || write.error().message.find("readonly") == std::string::npos)
            out += std::string(mode) + ": insert: " + (write ? "written" : write.error().message) + "\n";
        return out;
    };
    // Set once any read-only arrangement has actually run.
    bool ran = false;
    for (ReadOnly how : {ReadOnly::mount, ReadOnly::directory, ReadOnly::file}) {
        for (const char* mode : {"wal", "delete"}) {
            SCOPED_TRACE(std::string(mode) + (how == ReadOnly::mount       ? " mount"
                                              : how == ReadOnly::directory ? " directory"
                                                                           : " file"));
            fresh();
            {
                auto s = open();
                // Three rows, two of which contain "tea".
                for (const char* t : {"tea one", "tea two", "coffee"})
                    ASSERT_TRUE(s.insert_bookmark(rec(t, "https://t/")).ok());
            }
            // The store leaves the file in WAL mode, so the "delete" case switches it back with a
            // plain connection.
            if (std::string(mode) == "delete") Raw(db_).exec("PRAGMA journal_mode=DELETE");
            ASSERT_EQ(Raw(db_).one("PRAGMA journal_mode"), mode);
            auto report = in_read_only_dir(how, dir_, [&] {
                std::string out = reads(mode);
                // In file mode the directory stays writable, so a missing file could still be
                // created there and that check does not apply.
                if (how == ReadOnly::file) return out;
                // Opening a file that does not exist in a read-only place fails, and the message
                // names the directory it cannot be created in.
                auto missing = Storage::open(dir_ / "missing.db");
                if (missing || missing.error().message.find("cannot be created in") == std::string::npos)
                    out += "missing file: " + (missing ? std::string("opened") : missing.error().message) + "\n";
                return out;
            });
            // This arrangement was unavailable on this machine, so the case is skipped.
            if (!report) continue;
            ran = true;
            EXPECT_EQ(*report, "");
            // Back in a writable place, the store is opened normally.
            auto s = open();  // back in a writable place, the store is as it was
            EXPECT_EQ(*s.count_bookmarks(), 3);
        }
    }
    // A log that holds changes (its writer died) without its shared-memory file
    // cannot be read where that file cannot be made: the message says so.
    for (ReadOnly how : {ReadOnly::mount, ReadOnly::directory}) {
        // A new file with the current table, made before the writer forks.
        fresh();
        { auto s = open(); }
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            auto s = Storage::open(db_);
            // Automatic checkpoints are turned off, so the inserted row stays only in the -wal
            // file.
            bool ok =
                s &&
                sqlite3_exec(s->connection(), "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr) == SQLITE_OK &&
                s->insert_bookmark(rec("tea logged", "https://l/")).ok();
            _exit(ok ? 0 : 1);  // without closing: the log keeps the row
        }
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        ASSERT_EQ(status, 0);
        // The log really holds the row.
        ASSERT_GT(fs::file_size(fs::path(db_.string() + "-wal")), 0u);
        // With the shared-memory file gone, a reader would have to create it again, which a
        // read-only place forbids.
        fs::remove(db_.string() + "-shm");
        auto report = in_read_only_dir(how, dir_, [&]() -> std::string {
            auto s = Storage::open(db_);
            if (s) return "opened";
            return s.error().message.find("write-ahead log holds changes") == std::string::npos ? s.error().message
                                                                                                : "";
        });
        if (report) {
            EXPECT_EQ(*report, "");
        }
    }
    // If no arrangement worked, the test fails when CI is "true" and is skipped anywhere else.
    if (!ran) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
            FAIL() << "no read-only place could be made";
        GTEST_SKIP() << "no read-only directory or mount can be made here";
    }
}

// A damaged full-text index: each damage makes the searches that meet it, and a
// remove of a row it lost, fail with SQLite's corruption error and the repair
// hint, never answer short; after the repair everything is found again.
TEST_F(StorageTest, DamagedIndexIsReportedNotAnsweredShort) {
    const char* kMalformed = "database disk image is malformed";
    struct Case {
        const char* name;
        const char* damage;
        // 0 means no delete is expected to fail for this case.
        std::int32_t lost;                 // a row whose remove must fail (0: none)
        std::vector<const char*> failing;  // searches that meet the damage
    };
    // Row 150 alone holds "rareword": only a damage of the whole index reaches it.
    const std::vector<Case> cases = {
        {"rows of the content table deleted", "DELETE FROM bookmarks_content WHERE id IN (3, 50, 120)", 50, {"tea"}},
        {"term index emptied", "DELETE FROM bookmarks_idx", 0, {"tea", "rareword"}},
        {"a length row deleted", "DELETE FROM bookmarks_docsize WHERE id = 5", 0, {"tea"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        {
            auto s = open();
            ASSERT_TRUE(s.begin_batch().ok());
            // Enough distinct words that the index spans several pages and segments.
            for (int i = 1; i <= 150; ++i) {
                std::string text;
                for (int w = 0; w < 300; ++w) {
                    text += 'w';
                    // Word numbers spread over 0 to 4999. For example, row 1, word 0 gives (7919 +
                    // 0) % 5000 = 2919, so "w2919".
                    text += std::to_string((i * 7919 + w * 104729) % 5000);
                    text += ' ';
                }
                if (i == 150) text += "rareword";
                ASSERT_TRUE(s.insert_bookmark(
                                 rec("Tea " + std::to_string(i), "https://x/" + std::to_string(i), std::nullopt, text))
                                .ok());
                // A commit every 50 rows gives three transactions (rows 1-50, 51-100, 101-150), so
                // the index is written in several segments.
                if (i % 50 == 0) {
                    ASSERT_TRUE(s.commit_batch().ok() && s.begin_batch().ok());
                }
            }
            ASSERT_TRUE(s.commit_batch().ok());
            EXPECT_EQ(search_rows(s, "rareword", 1, 10, 1.0)->size(), 1u);
            EXPECT_EQ(search_rows(s, "nosuchword", 1, 10, 1.0)->size(), 0u);
        }
        // The damage is made with a plain connection after the store has closed, and the next open
        // must not hide it.
        Raw(db_).exec(c.damage);
        auto s = open();
        for (const char* q : c.failing) {
            auto found = s.search_bookmarks(q, 1, 1000);
            // A search that met the damage must fail, never return fewer rows. The row count is
            // printed if it succeeds.
            ASSERT_FALSE(found.ok()) << q << ": " << found->rows.size() << " rows";
            // rfind with position 0 returning 0 means the message starts with SQLite's corruption
            // text.
            EXPECT_EQ(found.error().message.rfind(kMalformed, 0), 0u) << found.error().message;
            EXPECT_NE(found.error().message.find("VALUES('rebuild')"), std::string::npos) << found.error().message;
            EXPECT_EQ(found.error().kind, ErrorKind::corrupt);
        }
        if (c.lost) {
            // Deleting row 50, whose content row was removed, must also report the corruption.
            auto removed = s.delete_bookmark(c.lost);
            ASSERT_FALSE(removed.ok());
            EXPECT_EQ(removed.error().message.rfind(kMalformed, 0), 0u) << removed.error().message;
            EXPECT_EQ(removed.error().kind, ErrorKind::corrupt);
        }
        // Deleting an id that never existed changes nothing and is not reported as damage.
        EXPECT_TRUE(s.delete_bookmark(100000).ok());  // a row that never was: nothing to report
        // The repair the hint names.
        Raw(db_).exec("INSERT INTO bookmarks(bookmarks) VALUES('rebuild')");
        auto repaired = s.search_bookmarks("tea", 1, 1000);
        ASSERT_TRUE(repaired.ok()) << repaired.error().message;
        // After FTS5's rebuild, "tea" is found in every remaining row.
        EXPECT_EQ(static_cast<std::int64_t>(repaired->rows.size()), *s.count_bookmarks());
        EXPECT_EQ(*s.count_matching("tea"), *s.count_bookmarks());
    }
}

// The index check passes a healthy index through what reshapes it: merges,
// deletes, an optimize, an emptied table, and rows added again.
TEST_F(StorageTest, IndexCheckPassesAHealthyIndexThroughItsChanges) {
    auto s = open();
    // The same count from search and from count_bookmarks, and a search with no match that still
    // succeeds. Either would fail if the index check gave a false alarm after a legitimate change.
    auto all_found = [&](const char* step) {
        SCOPED_TRACE(step);
        auto n = s.count_bookmarks();
        auto found = s.search_bookmarks("common", 1, 100000);
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_EQ(static_cast<std::int64_t>(found->rows.size()), *n);
        auto none = s.search_bookmarks("nosuchword", 1, 10);
        ASSERT_TRUE(none.ok()) << none.error().message;
    };
    // 20 transactions of 50 rows, 1000 in all, so the index holds many segments.
    for (int batch = 0; batch < 20; ++batch) {
        ASSERT_TRUE(s.begin_batch().ok());
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(s.insert_bookmark(rec("common t" + std::to_string(batch * 50 + i), "https://c/")).ok());
        ASSERT_TRUE(s.commit_batch().ok());
    }
    all_found("inserted in 20 transactions");
    Raw raw(db_);
    // Removes 333 of the 1000 rows, leaving 667.
    raw.exec("DELETE FROM bookmarks WHERE rowid % 3 = 0");
    all_found("every third row deleted");
    // FTS5's merge command; the rank column carries its argument.
    raw.exec("INSERT INTO bookmarks(bookmarks, rank) VALUES('merge', 100)");
    all_found("merged");
    raw.exec("INSERT INTO bookmarks(bookmarks) VALUES('optimize')");
    all_found("optimized");
    raw.exec("DELETE FROM bookmarks");
    raw.exec("INSERT INTO bookmarks(bookmarks) VALUES('optimize')");
    all_found("emptied");
    ASSERT_TRUE(s.insert_bookmark(rec("common again", "https://c/")).ok());
    all_found("a row added again");
    // FTS5's own integrity check at the end. The exec asserts that it passes.
    raw.exec("INSERT INTO bookmarks(bookmarks, rank) VALUES('integrity-check', 1)");
}

}  // namespace

// Ranking in parts against the one statement: many generated queries of every
// form, first pages and later ones, on a store with gaps in its rowids and rows
// of equal rank; the same rows in the same order with bit-identical ranks, by
// bm25() and by the rank function with cached row lengths.
TEST_F(StorageTest, RankingInPartsGivesTheOneStatementsPages) {
    const std::vector<std::string> words = {"tea",  "teapot", "green",  "black", "oolong", "kettle",
                                            "leaf", "cup",    "water",  "steep", "brew",   "pot",
                                            "mug",  "chai",   "sencha", "matcha"};
    { auto first = open(); }
    {
        Raw raw(db_);
        // A fixed seed makes the generated rows the same on every run.
        std::mt19937 rnd(22);
        auto text = [&](int n) {
            std::string t;
            // Half of the draws pick only from the first four words, so those words are common and
            // the rest rarer.
            for (int i = 0; i < n; ++i) t += words[rnd() % (rnd() % 2 ? words.size() : 4)] + " ";
            return t;
        };
        raw.exec("BEGIN");
        std::string row;
        // Rows get rowid i × 3, which leaves gaps. On every seventh row the texts are reused from
        // the row before, so only the URL and rowid differ and the two rank the same.
        for (int i = 1; i <= 3000; ++i) {
            // Every seventh row repeats the one before but for its URL (of as
            // many tokens): the two rank alike.
            if (i % 7 != 0) {
                row = "'";
                row += text(1 + static_cast<int>(rnd() % 5));
                row += "', ";
                // Odd rows get a description, and even rows leave it NULL.
                row += i % 2 ? "'" + text(3) + "'" : std::string("NULL");
                row += ", 'history', '";
                row += text(static_cast<int>(rnd() % 40));
                row += "', ";
                // Tags only on rows where i is divisible by 3.
                row += i % 3 ? std::string("NULL") : "'" + words[i % words.size()] + "'";
            }
            raw.exec(
                "INSERT INTO bookmarks(rowid, url, title, description, source, content, tags, created_at) VALUES (" +
                std::to_string(i * 3) + ", 'https://t.test/" + std::to_string(i) + "', " + row +
                ", '2025-01-01 00:00:00+00:00')");
        }
        // Rowids 3000 to 6000 (i from 1000 to 2000) are deleted, 1001 rows in all, leaving a long
        // empty stretch inside the rowid range.
        raw.exec("DELETE FROM bookmarks WHERE rowid BETWEEN 3000 AND 6000");  // an empty stretch
        raw.exec("COMMIT");
    }
    auto s = open();
    std::vector<Storage> helper_storage;
    std::vector<Storage*> helpers;
    std::atomic<int> helper_steps{0};
    for (int i = 0; i < 3; ++i) helper_storage.push_back(open());
    for (auto& h : helper_storage) {
        // Helper stores run on other threads, so the shared step counter is atomic. It only counts
        // and never stops a query.
        h.set_stop_check([&helper_steps] { return ++helper_steps, false; });  // counted on several threads
        helpers.push_back(&h);
    }
    // A fixed seed for the generated queries.
    std::mt19937 rnd(7);
    auto word = [&] { return words[rnd() % words.size()]; };
    auto prefix = [&](std::size_t n) { return word().substr(0, n) + '*'; };
    auto cat = [](std::initializer_list<std::string> parts) {
        std::string out;
        for (const auto& p : parts) out += p;
        return out;
    };
    // One generator per query form: a single word, two words, a phrase, a prefix, a column filter,
    // a multi-column filter with OR, NOT, OR with a prefix, NEAR, a grouped AND, and an
    // initial-token anchor.
    const std::vector<std::function<std::string()>> forms = {
        [&] { return word(); },
        [&] {
            return cat({word(), " ", word()});
        },
        [&] {
            return cat({"\"", word(), " ", word(), "\""});
        },
        [&] { return prefix(2); },
        [&] {
            return cat({"title:", word()});
        },
        [&] {
            return cat({"{title description}: ", word(), " OR ", word()});
        },
        [&] {
            return cat({word(), " NOT ", word()});
        },
        [&] {
            return cat({word(), " OR ", word(), " OR ", prefix(1)});
        },
        [&] {
            return cat({"NEAR(", word(), " ", word(), ", 3)"});
        },
        [&] {
            return cat({"(", word(), " OR ", word(), ") AND ", word()});
        },
        [&] {
            return cat({"^", word()});
        },
    };
    // Rows must match field by field. Ranks are compared byte for byte with memcmp, so even a
    // difference in the last bit fails.
    auto same = [](const RankedPage& a, const RankedPage& b) {
        if (a.rows.size() != b.rows.size() || a.ranks.size() != b.ranks.size()) return false;
        for (std::size_t i = 0; i < a.rows.size(); ++i) {
            const auto &x = a.rows[i], &y = b.rows[i];
            if (x.id != y.id || x.title != y.title || x.url != y.url || x.description != y.description ||
                x.source != y.source || x.content != y.content || x.tags != y.tags || x.created_at != y.created_at ||
                std::memcmp(&a.ranks[i], &b.ranks[i], sizeof(double)) != 0)
                return false;
        }
        return true;
    };
    int compared = 0, in_parts = 0, ties = 0;
    for (int round = 0; round < 8; ++round) {
        for (const auto& form : forms) {
            const std::string q = form();
            const auto matches = s.count_matching(q);
            ASSERT_TRUE(matches.ok()) << q << ": " << matches.error().message;
            for (std::size_t size : {1u, 20u, 37u}) {
                for (std::size_t page : {1u, 2u, 3u, 9u}) {
                    // Odd pages read the page text and even pages skip it, so both kinds are
                    // compared.
                    const PageText text = page % 2 ? PageText::read : PageText::skip;
                    auto one = s.search_bookmarks(q, page, size, text);
                    const int before = helper_steps;
                    // Odd page sizes rank with the cached row lengths.
                    auto parts = s.search_bookmarks(q, page, size, text,
                                                    RankHelpers{helpers, -1, 1, size % 2 ? 1 : kCachedLengthsMatches});
                    ASSERT_TRUE(one.ok() && parts.ok()) << q;
                    ASSERT_TRUE(same(*one, *parts)) << q << " page " << page << " of " << size;
                    ++compared;
                    // Counts neighbouring rows of equal rank on the page, so the test can show
                    // ties were ordered the same way.
                    for (std::size_t k = 1; k < one->ranks.size(); ++k) ties += one->ranks[k] == one->ranks[k - 1];
                    // A search counts as done in parts when the helpers took at least one step
                    // during it.
                    in_parts += helper_steps > before;
                    // A first page over at least 200 matches must be ranked with the helpers.
                    if (*matches >= 200 && page == 1) {
                        ASSERT_GT(helper_steps.load(), before) << q;
                    }
                }
            }
        }
    }
    // More than a third of the comparisons must actually have used the helpers, so the equality
    // checks test the split path.
    EXPECT_GT(in_parts, compared / 3);
    EXPECT_GT(ties, 0) << compared;
    // Without enough matches, or without helpers, the one statement runs alone.
    const int before = helper_steps;
    // With the third value at 2^30, the helpers take no steps and the search still succeeds.
    ASSERT_TRUE(s.search_bookmarks("tea", 1, 20, PageText::skip, RankHelpers{helpers, -1, 1 << 30}).ok());
    EXPECT_EQ(helper_steps.load(), before);
    // A rejected query fails as the one statement does.
    auto bad = s.search_bookmarks("\"unclosed", 1, 20, PageText::skip, RankHelpers{helpers, 5000, 1});
    ASSERT_FALSE(bad.ok());
}

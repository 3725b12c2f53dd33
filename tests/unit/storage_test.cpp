// The bookmark store on real files: layouts of older versions, reading rows,
// paging, ranks and their re-ranking within a page, the URL check and batched
// writes.
#include "storage/storage.hpp"

#include "search/tag_rank.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <limits>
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
    explicit Raw(const fs::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db_), SQLITE_OK); }
    ~Raw() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* msg = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
    }
    // Rows of a query as text cells ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                row.emplace_back(sqlite3_column_type(s, i) == SQLITE_NULL ? "NULL" : std::string(t, sqlite3_column_bytes(s, i)));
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
};

// A page of found rows as the callers show it: the store's page, re-ranked by tags.
Result<std::vector<BookmarkRecord>> search_rows(Storage& s, std::string_view query, std::size_t page,
                                                std::size_t page_size, double tag_weight,
                                                PageText text = PageText::read) {
    auto r = s.search_bookmarks(query, page, page_size, text);
    if (!r) return r.error();
    rerank_by_tags(r->rows, r->ranks, query, tag_weight);
    return std::move(r->rows);
}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tw store a&b#c%XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        db_ = dir_ / "a&b#c%.db";
    }
    void TearDown() override { fs::remove_all(dir_); }

    Storage open() {
        auto s = Storage::open(db_);
        if (!s) ADD_FAILURE() << s.error().message;
        return std::move(s).value();
    }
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

    fs::path dir_, db_;
};

const std::vector<std::string> kEight = {"id", "title", "url", "description", "source", "content", "tags", "created_at"};

TEST_F(StorageTest, NewFileGetsTheTableAndReopeningChangesNothing) {
    {
        auto s = open();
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
    std::string uri = "file:";
    for (char c : uri_file.string()) {
        if (c == '%') uri += "%25";
        else if (c == '#') uri += "%23";
        else if (c == '?') uri += "%3F";
        else uri += c;
    }
    {
        auto s = Storage::open(uri + "?cache=private");
        ASSERT_TRUE(s.ok()) << s.error().message;
        ASSERT_TRUE(s->insert_bookmark(rec("via uri", "u")).ok());
    }
    EXPECT_EQ(Raw(uri_file).one("SELECT title FROM bookmarks"), "via uri");
    { auto s = open(); }
    EXPECT_TRUE(fs::exists(db_));

    // An empty name would be a temporary database that loses every row.
    auto empty = Storage::open(fs::path());
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "the database path is empty");
    auto nul = Storage::open(fs::path(std::string("bad\0name.db", 11)));
    EXPECT_FALSE(nul.ok());
    auto missing_dir = Storage::open(dir_ / "no such dir" / "x.db");
    ASSERT_FALSE(missing_dir.ok());
    EXPECT_NE(missing_dir.error().message.find("unable to open"), std::string::npos) << missing_dir.error().message;
}

// Old layouts, each with rows at rowids 3 and 9, and what must survive.
struct Layout {
    const char* name;
    const char* create;
    const char* insert;  // values for rowid 3 and 9
    std::vector<std::string> expect3;  // id,title,url,description,source,content,tags,created_at of rowid 3
    bool ordinary;
};

TEST_F(StorageTest, MigratesEveryOldLayoutKeepingRowids) {
    const std::vector<Layout> layouts = {
        {"oldest", "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, created_at UNINDEXED)",
         "INSERT INTO bookmarks (rowid, id, title, url, description, created_at) VALUES "
         "(3, 30, 'T <b>\"3\"', 'https://a/3', 'd3', '2023-01-02 03:04:05+00:00'), (9, 90, 'T9', 'https://a/9', NULL, '2023-01-02T03:04:05Z')",
         {"30", "T <b>\"3\"", "https://a/3", "d3", "NULL", "NULL", "NULL", "2023-01-02 03:04:05+00:00"}, false},
        {"content only", "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, content, created_at UNINDEXED)",
         "INSERT INTO bookmarks (rowid, id, title, url, description, content, created_at) VALUES "
         "(3, 30, 'T3', 'https://a/3', 'd3', '# body', '2023-01-02 03:04:05+00:00'), (9, 90, 'T9', 'https://a/9', NULL, NULL, '2023-01-02 03:04:05')",
         {"30", "T3", "https://a/3", "d3", "NULL", "# body", "NULL", "2023-01-02 03:04:05+00:00"}, false},
        {"content and tags", "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, content, tags, created_at UNINDEXED)",
         "INSERT INTO bookmarks (rowid, id, title, url, description, content, tags, created_at) VALUES "
         "(3, 30, 'T3', 'https://a/3', 'd3', '# body', 'mail, tools', '2023-01-02 03:04:05+00:00'), (9, 90, 'T9', 'https://a/9', NULL, NULL, NULL, '2023-01-02 03:04:05')",
         {"30", "T3", "https://a/3", "d3", "NULL", "# body", "mail, tools", "2023-01-02 03:04:05+00:00"}, false},
        {"source without content", "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, source, created_at UNINDEXED)",
         "INSERT INTO bookmarks (rowid, id, title, url, description, source, created_at) VALUES "
         "(3, 30, 'T3', 'https://a/3', 'd3', 'history', '2023-01-02 03:04:05+00:00'), (9, 90, 'T9', 'https://a/9', NULL, NULL, '2023-01-02 03:04:05')",
         {"30", "T3", "https://a/3", "d3", "history", "NULL", "NULL", "2023-01-02 03:04:05+00:00"}, false},
        {"source and content without tags", "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, source, content, created_at UNINDEXED)",
         "INSERT INTO bookmarks (rowid, id, title, url, description, source, content, created_at) VALUES "
         "(3, 30, 'T3', 'https://a/3', 'd3', 'history', '# body', '2023-01-02 03:04:05+00:00'), (9, 90, 'T9', 'https://a/9', NULL, NULL, NULL, '2023-01-02 03:04:05')",
         {"30", "T3", "https://a/3", "d3", "history", "# body", "NULL", "2023-01-02 03:04:05+00:00"}, false},
        {"ordinary table", "CREATE TABLE bookmarks (id, title, url, description, created_at)",
         "INSERT INTO bookmarks (rowid, id, title, url, description, created_at) VALUES "
         "(3, 30, 'T3', 'https://a/3', 'd3', '2023-01-02 03:04:05+00:00'), (9, 90, 'T9', 'https://a/9', NULL, '2023-01-02 03:04:05')",
         {"30", "T3", "https://a/3", "d3", "NULL", "NULL", "NULL", "2023-01-02 03:04:05+00:00"}, true},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.name);
        fs::remove(db_);
        {
            Raw raw(db_);
            raw.exec(l.create);
            raw.exec(l.insert);
        }
        auto s = open();
        auto cols = columns();
        for (const auto& c : kEight) EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << c;
        Raw raw(db_);
        auto rows = raw.rows("SELECT rowid, id, title, url, description, source, content, tags, created_at FROM bookmarks ORDER BY rowid");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0][0], "3");
        EXPECT_EQ(rows[1][0], "9");
        EXPECT_EQ(std::vector<std::string>(rows[0].begin() + 1, rows[0].end()), l.expect3);
        EXPECT_EQ(raw.one("SELECT type FROM sqlite_master WHERE name = 'bookmarks'"), "table");
        EXPECT_EQ(raw.one("SELECT sql LIKE 'CREATE VIRTUAL%' FROM sqlite_master WHERE name = 'bookmarks'"), l.ordinary ? "0" : "1");
        EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'bookmarks_backup'"), "0");
        // Rows carried over keep their source ("bookmark" when they had none), ids and times.
        auto list = s.list_bookmarks(1, 10);
        ASSERT_TRUE(list.ok()) << list.error().message;
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[0].id, 3);
        EXPECT_EQ((*list)[0].source, l.expect3[4] == "NULL" ? "bookmark" : l.expect3[4]);
        EXPECT_EQ((*list)[1].created_at, sys_days{2023y / 1 / 2} + 3h + 4min + 5s);
        if (!l.ordinary) {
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
int deny_insert(void*, int action, const char* a1, const char*, const char*, const char*) {
    return action == SQLITE_INSERT && a1 && std::string(a1) == "bookmarks" ? SQLITE_DENY : SQLITE_OK;
}
int install_denier(sqlite3* db, char**, const sqlite3_api_routines*) {
    if (g_deny_insert) sqlite3_set_authorizer(db, deny_insert, nullptr);
    return SQLITE_OK;
}

TEST_F(StorageTest, FailedRebuildLeavesTheOldTableAndRows) {
    {
        Raw raw(db_);
        raw.exec("CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, created_at UNINDEXED)");
        raw.exec("INSERT INTO bookmarks (rowid, title, url, created_at) VALUES (5, 'keep me', 'https://k/', '2020-01-01 00:00:00+00:00')");
    }
    g_deny_insert = true;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_denier));
    auto failed = Storage::open(db_);
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(install_denier));
    g_deny_insert = false;
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("not authorized"), std::string::npos) << failed.error().message;
    {
        Raw raw(db_);
        EXPECT_EQ(raw.one("SELECT title FROM bookmarks WHERE rowid = 5"), "keep me");
        EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'bookmarks_backup'"), "0");
    }
    EXPECT_EQ(columns().size(), 5u);
    auto s = open();  // a later open migrates normally
    EXPECT_EQ(columns(), kEight);
    EXPECT_EQ(s.list_bookmarks(1, 10)->at(0).title, "keep me");
}

TEST_F(StorageTest, ConcurrentOpensMigrateOnce) {
    {
        Raw raw(db_);
        raw.exec("CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, created_at UNINDEXED)");
        for (int i = 1; i <= 200; ++i)
            raw.exec("INSERT INTO bookmarks (title, url, created_at) VALUES ('t" + std::to_string(i) + "', 'u', '2020-01-01 00:00:00')");
    }
    std::vector<std::thread> threads;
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
    const std::string backup_a =
        "CREATE TABLE bookmarks_backup (rowid, id, title, url, description, created_at);"
        "INSERT INTO bookmarks_backup VALUES (4, NULL, 'four', 'https://4/', 'd', '2021-05-06 07:08:09+00:00'),"
        " (8, NULL, 'eight', 'https://8/', NULL, '2021-05-06 07:08:09+00:00');";
    const std::string fts8 =
        "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, source, content, tags, created_at UNINDEXED);";
    struct Case {
        const char* name;
        std::string setup;
        std::vector<std::string> expect;  // "rowid title" in rowid order
    };
    const std::vector<Case> cases = {
        {"main table dropped", backup_a, {"4 four", "8 eight"}},
        {"main table created, copy not done", backup_a + fts8, {"4 four", "8 eight"}},
        {"copy done, backup not dropped",
         backup_a + fts8 + "INSERT INTO bookmarks (rowid, title, url, created_at) SELECT rowid, title, url, created_at FROM bookmarks_backup;",
         {"4 four", "8 eight"}},
        {"backup taken, old table still there",
         backup_a + "CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, created_at UNINDEXED);"
                    "INSERT INTO bookmarks (rowid, title, url, created_at) SELECT rowid, title, url, created_at FROM bookmarks_backup;",
         {"4 four", "8 eight"}},
        {"new rows written over the empty table",
         backup_a + fts8 + "INSERT INTO bookmarks (rowid, title, url, created_at) VALUES (4, 'later', 'https://l/', '2022-01-01 00:00:00+00:00');",
         {"4 later", "8 eight", "9 four"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(db_);
        Raw(db_).exec(c.setup);
        auto s = open();
        Raw raw(db_);
        EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name = 'bookmarks_backup'"), "0");
        std::vector<std::string> got;
        for (auto& r : raw.rows("SELECT rowid, title FROM bookmarks ORDER BY rowid")) got.push_back(r[0] + " " + r[1]);
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(columns(), kEight);
        auto list = s.list_bookmarks(1, 10);
        ASSERT_TRUE(list.ok()) << list.error().message;
    }
}

TEST_F(StorageTest, InsertStampsTheTimeAndIgnoresIdAndCreatedAt) {
    auto s = open();
    auto r = rec("<b>\"Quoted\" & 'single'</b>", "https://ex.ample/a?b=c&d=%20#frag", "mail, tools");
    r.id = 777;
    r.created_at = sys_days{1999y / 1 / 1};
    r.description = "desc";
    r.source = "history";
    const auto before = system_clock::now();
    auto id = s.insert_bookmark(r);
    const auto after = system_clock::now();
    ASSERT_TRUE(id.ok());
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
    EXPECT_EQ(text.size() >= 25 && text.substr(text.size() - 6) == "+00:00" && text[10] == ' ', true) << text;
    EXPECT_EQ(Raw(db_).one("SELECT id IS NULL FROM bookmarks"), "1");

    EXPECT_EQ(*s.update_content(*id, std::string("# Page\n\ntext"), std::nullopt), 1);
    auto updated = s.list_bookmarks(1, 1);
    EXPECT_EQ((*updated)[0].content, "# Page\n\ntext");
    EXPECT_EQ((*updated)[0].tags, std::nullopt);
    EXPECT_EQ(*s.update_content(99, std::nullopt, std::nullopt), 0);
    EXPECT_EQ(*s.delete_bookmark(42), 0);
    EXPECT_EQ(*s.delete_bookmark(1), 1);
    EXPECT_EQ(*s.count_bookmarks(), 0);
}

TEST_F(StorageTest, HostileTextsRoundTrip) {
    auto s = open();
    const std::vector<std::string> titles = {
        std::string("nul\0inside", 10), "\xff\xfe not utf-8 \xc3", "emoji \xF0\x9F\x98\x80 ünïcödé", "'; DROP TABLE bookmarks; --",
        "\x1b[31mred\x1b[0m\r\nforged", "\"unbalanced"};
    for (const auto& t : titles) ASSERT_TRUE(s.insert_bookmark(rec(t, "u:" + t, t)).ok());
    auto list = s.list_bookmarks(1, 100);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), titles.size());
    for (std::size_t i = 0; i < titles.size(); ++i) {
        EXPECT_EQ((*list)[i].title, titles[i]);
        EXPECT_EQ((*list)[i].url, "u:" + titles[i]);
        EXPECT_EQ((*list)[i].tags, titles[i]);
        EXPECT_TRUE(s.url_exists("u:" + titles[i]));
    }
    EXPECT_FALSE(s.url_exists("u:nul"));
    EXPECT_EQ(*s.count_matching("DROP"), 1);
}

TEST_F(StorageTest, PageTextIsCopiedOnlyWhenAskedFor) {
    auto s = open();
    ASSERT_TRUE(s.insert_bookmark(rec("Tea", "https://tea.test/", "drinks", "# Tea\n\nGreen tea leaves")).ok());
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
    BookmarkRecord full = rec(std::string(300, 'T'), "https://full.test/" + std::string(200, 'u'), "a, b", "page");
    full.description = "described";
    full.source = "history";
    ASSERT_TRUE(s.insert_bookmark(full).ok());
    ASSERT_TRUE(s.insert_bookmark(rec("", "u")).ok());
    Raw(db_).exec("INSERT INTO bookmarks (title, url, source, created_at) VALUES ('old', 'v', NULL, '2024-01-01 00:00:00')");
    for (PageText text : {PageText::read, PageText::skip}) {
        std::vector<BookmarkRecord> seen;
        ASSERT_TRUE(s.visit_bookmarks(1, 10, text, [&](const BookmarkRecord& r) { seen.push_back(r); }).ok());
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].title, full.title);
        EXPECT_EQ(seen[0].description, "described");
        EXPECT_EQ(seen[0].source, "history");
        EXPECT_EQ(seen[0].content.has_value(), text == PageText::read);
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
    EXPECT_EQ(visited, 3);
}

TEST_F(StorageTest, PagingEdges) {
    auto s = open();
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(s.insert_bookmark(rec("common t" + std::to_string(i), "u" + std::to_string(i))).ok());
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
    const std::vector<Case> cases = {
        {1, 2, {1, 2}}, {0, 2, {1, 2}}, {3, 2, {5}}, {4, 2, {}}, {1, 0, {}}, {2, 0, {}},
        {1, kMax, {1, 2, 3, 4, 5}},                        // no negative LIMIT
        {kMax, 2, {}}, {kMax, kMax, {}}, {2, kMax, {}},     // offsets beyond int64: empty page
        {(std::size_t{1} << 62) + 1, 2, {}},                // offset exactly 2^63
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + " x " + std::to_string(c.size));
        EXPECT_EQ(ids(s.list_bookmarks(c.page, c.size)), c.expect);
        EXPECT_EQ(ids(search_rows(s, "common", c.page, c.size, 1.0)).size(), c.expect.size());
    }
}

TEST_F(StorageTest, CreatedAtTextForms) {
    const sys_seconds base = sys_days{2024y / 2 / 29} + 23h + 59min + 58s;
    struct Case {
        const char* text;
        std::optional<Timestamp> expect;
    };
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

    EXPECT_EQ(format_created_at(base), "2024-02-29 23:59:58+00:00");
    EXPECT_EQ(format_created_at(base + 500ms), "2024-02-29 23:59:58.500+00:00");
    EXPECT_EQ(format_created_at(base + 1us), "2024-02-29 23:59:58.000001+00:00");
    EXPECT_EQ(format_created_at(base + 123456789ns), "2024-02-29 23:59:58.123456789+00:00");
    EXPECT_EQ(format_created_at(base + 500ns), "2024-02-29 23:59:58.000000500+00:00");
    EXPECT_EQ(format_created_at(sys_days{1601y / 1 / 1} + 123450us), "1601-01-01 00:00:00.123450+00:00");
    const Timestamp early = Timestamp::from_parts(sys_days{1601y / 1 / 1}, 7ns);
    EXPECT_EQ(format_created_at(early), "1601-01-01 00:00:00.000000007+00:00");
    for (Timestamp t : std::vector<Timestamp>{base, base + 1ms, base + 999999us, base + 1ns, sys_days{1601y / 1 / 1}, early})
        EXPECT_EQ(parse_created_at(format_created_at(t)), t);
}

TEST_F(StorageTest, UnreadableRowsFailListButAreSkippedBySearch) {
    auto s = open();
    ASSERT_TRUE(s.insert_bookmark(rec("good word", "https://g/")).ok());
    const std::vector<std::string> bad = {
        "INSERT INTO bookmarks (title, url, created_at) VALUES ('bad word', 'u', 20240101)",
        "INSERT INTO bookmarks (title, url, created_at) VALUES ('bad word', 'u', 'yesterday')",
        "INSERT INTO bookmarks (title, url, created_at) VALUES (NULL, 'word', '2024-01-01 00:00:00')",
        "INSERT INTO bookmarks (title, url, tags, created_at) VALUES ('bad word', 'u', 7, '2024-01-01 00:00:00')",
        "INSERT INTO bookmarks (rowid, title, url, created_at) VALUES (2147483648, 'bad word', 'u', '2024-01-01 00:00:00')",
    };
    for (const auto& sql : bad) {
        SCOPED_TRACE(sql);
        Raw(db_).exec(sql);
        auto list = s.list_bookmarks(1, 10);
        EXPECT_FALSE(list.ok());
        auto found = search_rows(s, "word", 1, 10, 3.0);
        ASSERT_TRUE(found.ok());
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ((*found)[0].title, "good word");
        Raw(db_).exec("DELETE FROM bookmarks WHERE rowid <> 1");
    }
    // A NULL source is read as "bookmark".
    Raw(db_).exec("INSERT INTO bookmarks (title, url, source, created_at) VALUES ('old word', 'u', NULL, '2024-01-01 00:00:00')");
    auto list = s.list_bookmarks(1, 10);
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list->at(1).source, "bookmark");
    EXPECT_EQ(search_rows(s, "old", 1, 10, 1.0)->size(), 1u);
}

TEST_F(StorageTest, RejectedQueriesFail) {
    auto s = open();
    ASSERT_TRUE(s.insert_bookmark(rec("a", "b")).ok());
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

// An OR of many prefix terms: each row costs the engine work for every term.
std::string many_prefixes(int n) {
    std::string q;
    for (int i = 0; i < n; ++i) {
        if (i) q += " OR ";
        q += std::string{char('a' + i % 26), char('a' + i / 26 % 26)} + "*";
    }
    return q;
}

TEST_F(StorageTest, StopCheckEndsARunningQueryAsAFailure) {
    auto s = open();
    {
        auto t = Transaction::begin(s);
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(s.insert_bookmark(rec("tea " + std::to_string(i) + " ab cd ef", "https://t/" + std::to_string(i))).ok());
        ASSERT_TRUE(t->commit().ok());
    }
    const std::string q = many_prefixes(60);
    int asked = 0;
    s.set_stop_check([&] { return ++asked >= 3; });
    auto rows = search_rows(s, q, 1, 10, 3.0);
    ASSERT_FALSE(rows.ok());
    EXPECT_NE(rows.error().message.find("interrupt"), std::string::npos) << rows.error().message;
    EXPECT_EQ(asked, 3);
    asked = 0;
    EXPECT_FALSE(s.count_matching(q).ok());
    EXPECT_EQ(asked, 3);

    // A check that never stops changes nothing; without a check all runs too.
    s.set_stop_check([&] { return ++asked, false; });
    EXPECT_EQ(*s.count_matching(q), 300);
    EXPECT_GT(asked, 3);
    s.set_stop_check({});
    EXPECT_EQ(search_rows(s, q, 1, 1000, 3.0)->size(), 300u);
}

TEST_F(StorageTest, RollbackJournalFileTurnsToWalAndReadersPassAWriter) {
    {
        Raw old(db_);  // as an older version left it: rollback journal
        old.exec("CREATE VIRTUAL TABLE bookmarks USING fts5(id UNINDEXED, title, url, description, source, content, "
                 "tags, created_at UNINDEXED)");
        old.exec("INSERT INTO bookmarks (title, url, source, created_at) VALUES ('kept tea', 'https://k/', 'bookmark', "
                 "'2024-01-01 00:00:00+00:00')");
        EXPECT_EQ(old.one("PRAGMA journal_mode"), "delete");
    }
    auto s = open();
    EXPECT_EQ(Raw(db_).one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(*s.count_matching("tea"), 1);

    // A writer holding its lock (another process's import) does not stop a
    // reader: it sees the last committed rows.
    Raw writer(db_);
    writer.exec("BEGIN EXCLUSIVE");
    writer.exec("INSERT INTO bookmarks (title, url, created_at) VALUES ('new tea', 'https://n/', '2024-01-01 00:00:00')");
    auto during = s.count_matching("tea");
    ASSERT_TRUE(during.ok()) << during.error().message;
    EXPECT_EQ(*during, 1);
    writer.exec("COMMIT");
    EXPECT_EQ(*s.count_matching("tea"), 2);
    // A plain connection, as older copies of the program open the file, reads
    // and writes it too.
    writer.exec("INSERT INTO bookmarks (title, url, created_at) VALUES ('old tea', 'https://o/', '2024-01-01 00:00:00')");
    EXPECT_EQ(*s.count_matching("tea"), 3);
}

// Realistic ranking: 400 rows of a word mix where "common" is in every other row
// (IDF near zero) and "mail" in a handful.
TEST_F(StorageTest, SearchRanksAndRerankWithinThePage) {
    auto s = open();
    ASSERT_TRUE(s.begin_batch().ok());
    const char* filler[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    for (int i = 0; i < 400; ++i) {
        std::string title = std::string(filler[i % 8]) + " " + filler[(i / 8) % 8] + (i % 2 ? " common" : "");
        std::optional<std::string> tags;
        if (i == 100) title += " mail mail mail";             // strong text match, no tags
        if (i == 201) title += " mail", tags = "Mail, tools";  // weaker match, tagged
        if (i == 302) title += " mail", tags = "other";
        ASSERT_TRUE(s.insert_bookmark(rec(title, "https://site/" + std::to_string(i), tags)).ok());
    }
    ASSERT_TRUE(s.commit_batch().ok());
    EXPECT_EQ(*s.count_matching("common"), 200);
    EXPECT_EQ(*s.count_matching("mail"), 3);

    auto plain = search_rows(s, "mail", 1, 10, 1.0);
    ASSERT_TRUE(plain.ok());
    ASSERT_EQ(plain->size(), 3u);
    EXPECT_EQ(plain->front().id, 101);
    // Expected order under weight 3 computed from the engine's own ranks.
    Raw raw(db_);
    auto ranked = raw.rows("SELECT rowid, rank, tags FROM bookmarks WHERE bookmarks MATCH 'mail' ORDER BY rank");
    std::vector<BookmarkRecord> expect;
    std::vector<double> expect_ranks;
    for (auto& r : ranked) {
        expect.emplace_back();
        expect.back().id = std::stoi(r[0]);
        if (r[2] != "NULL") expect.back().tags = r[2];
        expect_ranks.push_back(std::stod(r[1]));
    }
    ASSERT_LT(std::stod(ranked[0][1]), std::stod(ranked[1][1]));
    // The store hands out the engine's own ranks.
    auto page = s.search_bookmarks("MAIL", 1, 10);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->ranks.size(), expect_ranks.size());
    for (std::size_t i = 0; i < expect_ranks.size(); ++i) EXPECT_NEAR(page->ranks[i], expect_ranks[i], 1e-9);
    rerank_by_tags(expect, expect_ranks, "MAIL", 3.0);
    auto boosted = search_rows(s, "MAIL", 1, 10, 3.0);
    ASSERT_TRUE(boosted.ok());
    std::vector<int> got;
    for (auto& b : *boosted) got.push_back(b.id);
    std::vector<int> expect_ids;
    for (auto& b : expect) expect_ids.push_back(b.id);
    EXPECT_EQ(got, expect_ids);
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
    EXPECT_FALSE(s.url_exists("https://a"));    // exact text only
    EXPECT_FALSE(s.url_exists("HTTPS://A/"));
    ASSERT_TRUE(s.insert_bookmark(rec("b", "https://b/")).ok());  // after the set is loaded
    EXPECT_TRUE(s.url_exists("https://b/"));

    // Rows of another connection (another process), committed later.
    Raw(db_).exec("INSERT INTO bookmarks (title, url, created_at) VALUES ('o', 'https://other/', '2024-01-01 00:00:00')");
    EXPECT_TRUE(s.url_exists("https://other/"));
    Raw(db_).exec("DELETE FROM bookmarks WHERE url = 'https://other/'");
    EXPECT_FALSE(s.url_exists("https://other/"));
    // Plain SQL on this very connection is seen too.
    ASSERT_EQ(sqlite3_exec(s.connection(), "INSERT INTO bookmarks (title, url, created_at) VALUES ('r', 'https://raw/', '2024-01-01 00:00:00')",
                           nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(s.url_exists("https://raw/"));

    // Two rows with one URL: deleting one keeps the URL known.
    auto dup = s.insert_bookmark(rec("a again", "https://a/"));
    ASSERT_TRUE(dup.ok());
    ASSERT_EQ(*s.delete_bookmark(static_cast<std::int32_t>(*dup)), 1);
    EXPECT_TRUE(s.url_exists("https://a/"));
    ASSERT_EQ(*s.delete_bookmark(1), 1);
    EXPECT_FALSE(s.url_exists("https://a/"));

    // Inside a batch its own rows are seen; a rollback forgets them.
    ASSERT_TRUE(s.begin_batch().ok());
    EXPECT_TRUE(s.in_batch());
    EXPECT_FALSE(s.begin_batch().ok());
    ASSERT_TRUE(s.insert_bookmark(rec("c", "https://c/")).ok());
    EXPECT_TRUE(s.url_exists("https://c/"));
    ASSERT_TRUE(s.rollback_batch().ok());
    EXPECT_FALSE(s.in_batch());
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
    EXPECT_EQ(Raw(db_).one("SELECT count(*) FROM bookmarks WHERE url = 'https://e/'"), "1");
}

TEST_F(StorageTest, CommittedBatchesSurviveAKilledWriter) {
    { auto s = open(); }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto s = Storage::open(db_);
        if (!s) _exit(2);
        for (int batch = 0; batch < 3; ++batch) {
            if (!s->begin_batch()) _exit(3);
            for (int i = 0; i < 100; ++i)
                if (!s->insert_bookmark(rec("t", "https://" + std::to_string(batch) + "/" + std::to_string(i)))) _exit(4);
            if (batch < 2 && !s->commit_batch()) _exit(5);
        }
        kill(getpid(), SIGKILL);  // dies inside the third batch
        _exit(6);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
    auto s = open();
    EXPECT_EQ(*s.count_bookmarks(), 200);
    EXPECT_TRUE(s.url_exists("https://1/99"));
    EXPECT_FALSE(s.url_exists("https://2/0"));
    EXPECT_TRUE(s.insert_bookmark(rec("after", "https://after/")).ok());
}

}  // namespace

// Ranking in parts against the one statement: many generated queries of every
// form, first pages and later ones, on a store with gaps in its rowids and rows
// of equal rank; the same rows in the same order with bit-identical ranks, by
// bm25() and by the rank function with cached row lengths.
TEST_F(StorageTest, RankingInPartsGivesTheOneStatementsPages) {
    const std::vector<std::string> words = {"tea", "teapot", "green", "black", "oolong", "kettle", "leaf", "cup",
                                            "water", "steep", "brew", "pot", "mug", "chai", "sencha", "matcha"};
    { auto first = open(); }
    {
        Raw raw(db_);
        std::mt19937 rnd(22);
        auto text = [&](int n) {
            std::string t;
            for (int i = 0; i < n; ++i) t += words[rnd() % (rnd() % 2 ? words.size() : 4)] + " ";
            return t;
        };
        raw.exec("BEGIN");
        std::string row;
        for (int i = 1; i <= 3000; ++i) {
            // Every seventh row repeats the one before but for its URL (of as
            // many tokens): the two rank alike.
            if (i % 7 != 0) {
                row = "'" + text(1 + static_cast<int>(rnd() % 5)) + "', " + (i % 2 ? "'" + text(3) + "'" : "NULL") +
                      ", 'history', '" + text(static_cast<int>(rnd() % 40)) + "', " +
                      (i % 3 ? "NULL" : "'" + words[i % words.size()] + "'");
            }
            raw.exec("INSERT INTO bookmarks(rowid, url, title, description, source, content, tags, created_at) VALUES (" +
                     std::to_string(i * 3) + ", 'https://t.test/" + std::to_string(i) + "', " + row +
                     ", '2025-01-01 00:00:00+00:00')");
        }
        raw.exec("DELETE FROM bookmarks WHERE rowid BETWEEN 3000 AND 6000");  // an empty stretch
        raw.exec("COMMIT");
    }
    auto s = open();
    std::vector<Storage> helper_storage;
    std::vector<Storage*> helpers;
    int helper_steps = 0;
    for (int i = 0; i < 3; ++i) helper_storage.push_back(open());
    for (auto& h : helper_storage) {
        h.set_stop_check([&helper_steps] { return ++helper_steps, false; });  // counted on several threads: a hint only
        helpers.push_back(&h);
    }
    std::mt19937 rnd(7);
    auto word = [&] { return words[rnd() % words.size()]; };
    auto prefix = [&](std::size_t n) { return word().substr(0, n) + '*'; };
    auto cat = [](std::initializer_list<std::string> parts) {
        std::string out;
        for (const auto& p : parts) out += p;
        return out;
    };
    const std::vector<std::function<std::string()>> forms = {
        [&] { return word(); },
        [&] { return cat({word(), " ", word()}); },
        [&] { return cat({"\"", word(), " ", word(), "\""}); },
        [&] { return prefix(2); },
        [&] { return cat({"title:", word()}); },
        [&] { return cat({"{title description}: ", word(), " OR ", word()}); },
        [&] { return cat({word(), " NOT ", word()}); },
        [&] { return cat({word(), " OR ", word(), " OR ", prefix(1)}); },
        [&] { return cat({"NEAR(", word(), " ", word(), ", 3)"}); },
        [&] { return cat({"(", word(), " OR ", word(), ") AND ", word()}); },
        [&] { return cat({"^", word()}); },
    };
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
                    const PageText text = page % 2 ? PageText::read : PageText::skip;
                    auto one = s.search_bookmarks(q, page, size, text);
                    const int before = helper_steps;
                    // Odd page sizes rank with the cached row lengths.
                    auto parts = s.search_bookmarks(q, page, size, text,
                                                    RankHelpers{helpers, -1, 1, size % 2 ? 1 : kCachedLengthsMatches});
                    ASSERT_TRUE(one.ok() && parts.ok()) << q;
                    ASSERT_TRUE(same(*one, *parts)) << q << " page " << page << " of " << size;
                    ++compared;
                    for (std::size_t k = 1; k < one->ranks.size(); ++k) ties += one->ranks[k] == one->ranks[k - 1];
                    in_parts += helper_steps > before;
                    if (*matches >= 200 && page == 1) {
                        ASSERT_GT(helper_steps, before) << q;
                    }
                }
            }
        }
    }
    EXPECT_GT(in_parts, compared / 3);
    EXPECT_GT(ties, 0) << compared;
    // Without enough matches, or without helpers, the one statement runs alone.
    const int before = helper_steps;
    ASSERT_TRUE(s.search_bookmarks("tea", 1, 20, PageText::skip, RankHelpers{helpers, -1, 1 << 30}).ok());
    EXPECT_EQ(helper_steps, before);
    // A rejected query fails as the one statement does.
    auto bad = s.search_bookmarks("\"unclosed", 1, 20, PageText::skip, RankHelpers{helpers, 5000, 1});
    ASSERT_FALSE(bad.ok());
}

/*
 * Tests the browser importers end to end: text quoting for messages, parsing of Chrome Bookmarks
 * JSON, WebKit time conversion, profile discovery for Chrome, Chromium, Firefox and Zen, and
 * reading places.sqlite and History through private temporary copies. The fixture points HOME and
 * TMPDIR at fresh directories for each test. This confines profile discovery to files the test
 * writes, and lets leftovers() show whether every temporary copy was deleted. Further tests cover
 * the sweep of stale copies, refusal of non-regular files, views and virtual tables, query budgets
 * and the global stop flag.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "importer/browser_importer.hpp"
#include "importer/chrome.hpp"
#include "importer/db_copy.hpp"
#include "importer/gecko.hpp"
#include "importer/sqlite_rows.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// A temporary HOME and TMPDIR for one test, with a hostile name.
class ImporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name holds a space, '&', '#' and '%', so every path the importers print or
        // open has characters that need quoting. The pid and test name keep each test's directory
        // apart.
        root_ = fs::temp_directory_path() / ("tw-imp a&b#c%" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run that had the same pid and test name, so the
        // checks on leftovers() start from an empty TMPDIR.
        fs::remove_all(root_);
        home_ = root_ / "home";
        tmp_ = root_ / "tmp";
        fs::create_directories(home_);
        fs::create_directories(tmp_);
        // The old values are saved as optionals so TearDown can tell a variable that was unset
        // from one that was set to an empty string.
        old_home_ = getenv_or("HOME");
        old_tmp_ = getenv_or("TMPDIR");
        old_xdg_ = getenv_or("XDG_CONFIG_HOME");
        setenv("HOME", home_.c_str(), 1);
        setenv("TMPDIR", tmp_.c_str(), 1);
        // With XDG_CONFIG_HOME unset, Firefox discovery falls back to HOME/.config.
        // GeckoProfilesOfCurrentFirefoxAndZen sets the variable itself to test the other case.
        unsetenv("XDG_CONFIG_HOME");
    }
    // The environment is restored before the tree is removed, so HOME and TMPDIR never name a
    // deleted directory once the test ends.
    void TearDown() override {
        restore("HOME", old_home_);
        restore("TMPDIR", old_tmp_);
        restore("XDG_CONFIG_HOME", old_xdg_);
        fs::remove_all(root_);
    }
    static std::optional<std::string> getenv_or(const char* n) {
        const char* v = std::getenv(n);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    // Unsets the variable when it had no value before the test, rather than setting it to an empty
    // string.
    static void restore(const char* n, const std::optional<std::string>& v) {
        if (v)
            setenv(n, v->c_str(), 1);
        else
            unsetenv(n);
    }
    // Creates missing parent directories first. Binary mode writes the bytes exactly as given.
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions that
    // return void. sqlite3_open creates the file if it is missing.
    static sqlite3* open_db(const fs::path& p) {
        fs::create_directories(p.parent_path());
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
        return db;
    }
    // A failed ASSERT here returns only from this helper, not from the calling test. The message
    // carries SQLite's error text and the SQL that failed.
    static void exec(sqlite3* db, const std::string& sql) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << "\n" << sql;
    }
    // Lists the names directly inside TMPDIR. The tests expect this to be empty after each import,
    // which shows that every copy and its -wal or -shm files were deleted.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
        return out;
    }
    // Drops the sub-second part of created_at and counts seconds from the Unix epoch. For example,
    // WebKit time 11644473700000000 gives 100.
    static std::int64_t unix_secs(const BookmarkRecord& r) {
        return std::chrono::duration_cast<std::chrono::seconds>(r.created_at.whole_seconds().time_since_epoch())
            .count();
    }

    fs::path root_, home_, tmp_;
    std::optional<std::string> old_home_, old_tmp_, old_xdg_;
};

// The three Gecko tables, with just the columns the tests fill. The importers read these as a real
// profile.
constexpr const char* kGeckoSchema =
    "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR,"
    " description TEXT, hidden INTEGER DEFAULT 0, last_visit_date INTEGER);"
    "CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER, parent INTEGER,"
    " title LONGVARCHAR, dateAdded INTEGER);"
    "CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, place_id INTEGER, visit_date INTEGER);";

}  // namespace

// The entries handed on ("url id") and the count told, which may come from
// another thread than the entries.
struct CountingSink : RecordSink {
    // Records the total the reader announces. The tests compare it with the number of entries
    // actually handed on.
    void expect(std::uint64_t n) override { expected = n; }
    // Returns true for every batch and keeps one "url id" string per record, so the tests can
    // check both order and numbering.
    bool take(std::vector<BookmarkRecord>& b) override {
        for (auto& r : b) seen.push_back(r.url + " " + std::to_string(r.id));
        return true;
    }
    std::atomic<std::uint64_t> expected{0};
    std::vector<std::string> seen;
};

// quoted_text wraps the text in double quotes and escapes quote, backslash, \n, \r and \t.
TEST(QuotedPath, Escapes) {
    EXPECT_EQ(quoted_path("/home/u/.mozilla/firefox/ab.default"), "\"/home/u/.mozilla/firefox/ab.default\"");
    EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quoted_text("l1\nl2\r\t"), "\"l1\\nl2\\r\\t\"");
    EXPECT_EQ(quoted_text(std::string("x\x01y\x7f", 4)), "\"x\\u{1}y\\u{7f}\"");
    // Bytes that are not valid UTF-8 become \x escapes in uppercase hex, one per byte.
    EXPECT_EQ(quoted_text("bad\xff\xfe"), "\"bad\\xFF\\xFE\"");
    // Valid multi-byte UTF-8 passes through unchanged.
    EXPECT_EQ(quoted_text("caf\xc3\xa9 Profile 1"), "\"caf\xc3\xa9 Profile 1\"");
    // U+2028 is valid UTF-8, yet it is escaped, because it would break the line it is printed on.
    EXPECT_EQ(quoted_text("\xe2\x80\xa8"), "\"\\u{2028}\"");
}

TEST(ChromeBookmarks, DepthFirstWalkAndTimes) {
    const char* json = R"J({
      "checksum": "x", "version": 1,
      "roots": {
        "bookmark_bar": {"children": [
          {"type": "url", "name": "A <b>", "url": "https://a.example/", "date_added": "11644473600000000"},
          {"type": "folder", "name": "F", "children": [
             {"type": "url", "name": "Inner", "url": "https://inner.example/", "date_added": "11644473601000000"},
             {"type": "separator", "name": "", "children": [{"type": "url", "name": "hidden", "url": "https://no/"}]}
          ]},
          {"type": "url", "name": "B", "url": "https://b.example/", "date_added": "0"},
          {"type": "url", "name": "no url"}
        ], "name": "Bookmarks bar"},
        "other": {"children": [{"type": "url", "name": "O", "url": "https://o.example/", "date_added": "abc"}]},
        "synced": {"children": [{"type": "url", "name": "S", "url": "javascript:alert(1)"}]}
      }
    })J";
    // Dates are WebKit microseconds since 1601-01-01. 11644473600000000 is the Unix epoch.
    auto r = parse_chrome_bookmarks(json);
    ASSERT_TRUE(r) << r.error();
    // Five records. The separator's children are not walked, and "no url" has no url field, so it
    // is dropped. bookmark_bar gives A, Inner and B, other gives O, and synced gives S.
    ASSERT_EQ(r->size(), 5u);
    const auto& v = *r;
    EXPECT_EQ(v[0].title, "A <b>");
    EXPECT_EQ(v[1].title, "Inner");
    EXPECT_EQ(v[2].title, "B");
    EXPECT_EQ(v[3].title, "O");
    // The scheme is not filtered: a javascript: URL is kept as it is.
    EXPECT_EQ(v[4].url, "javascript:alert(1)");
    EXPECT_EQ(v[0].id, 1);
    EXPECT_EQ(v[2].id, 3);
    EXPECT_EQ(v[3].id, 1);  // the counter restarts for each root
    auto secs = [](const BookmarkRecord& b) {
        return std::chrono::duration_cast<std::chrono::seconds>(b.created_at.whole_seconds().time_since_epoch())
            .count();
    };
    // 11644473601000000 is one second after the epoch, so Inner gives 1.
    EXPECT_EQ(secs(v[0]), 0);
    EXPECT_EQ(secs(v[1]), 1);
    EXPECT_EQ(secs(v[2]), -11644473600LL);  // 1601-01-01
    // "abc" does not parse as a number, so the time falls back to the Unix epoch, not to 1601.
    EXPECT_EQ(secs(v[3]), 0);
    // S has no date_added at all, and it also gets 0.
    EXPECT_EQ(secs(v[4]), 0);
    for (const auto& b : v) EXPECT_EQ(b.source, "bookmark");
}

TEST(ChromeBookmarks, WalkOrderWhateverTheOrderOfMembers) {
    // Roots in another order, "children" before "type" (as Chrome writes them), a
    // "url" node and a separator whose children hold a folder: those are not walked.
    const char* json = R"J({"roots": {
      "synced": {"children": [{"type": "url", "name": "S", "url": "https://s/"}]},
      "other": {"children": []},
      "bookmark_bar": {"name": "bar", "children": [
        {"children": [
           {"children": [{"name": "deep", "url": "https://deep/", "type": "url"}], "name": "F2", "type": "folder"},
           {"name": "in F1", "type": "url", "url": "https://f1/"}
         ], "name": "F1", "type": "folder"},
        {"children": [{"type": "folder", "name": "x", "children": [{"type": "url", "name": "no", "url": "https://no/"}]}],
         "name": "U", "type": "url", "url": "https://u/"},
        {"children": [{"type": "url", "name": "no", "url": "https://no2/"}], "name": "", "type": "separator"},
        {"type": "url", "name": "last", "url": "https://last/", "children": null}
      ]}}})J";
    CountingSink sink;
    // bookmark_bar's ids run 1 to 4 in depth-first order: deep (inside F2, inside F1), in F1, U,
    // last. The children of url node U and of the separator are skipped. The roots come out in the
    // fixed order bookmark_bar, other, synced, so S comes last and its id starts again at 1.
    ASSERT_TRUE(read_chrome_bookmarks(json, sink));
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"https://deep/ 1", "https://f1/ 2", "https://u/ 3",
                                                   "https://last/ 4", "https://s/ 1"}));
    // The announced total matches what was handed on: five.
    EXPECT_EQ(sink.expected, sink.seen.size());
}

TEST(ChromeBookmarks, StrictModelErrors) {
    struct Case {
        const char* json;
        const char* starts;
    };
    const Case cases[] = {
        {R"({"roots": {"bookmark_bar": {"children": []}, "other": {"children": []}}})",
         "missing field `synced` at line 1"},
        {R"({"roots": {"bookmark_bar": {"children": [{"type": 5, "name": "x"}]}, "other": {"children": []}, "synced": {"children": []}}})",
         "invalid type: integer `5`, expected a string at line 1"},
        {R"({"roots": {"bookmark_bar": {"children": [{"name": "x"}]}, "other": {"children": []}, "synced": {"children": []}}})",
         "missing field `type`"},
        {R"({"roots": {"bookmark_bar": {"children": [{"type": "url", "type": "folder", "name": "x"}]}, "other": {"children": []}, "synced": {"children": []}}})",
         "duplicate field `type`"},
        {R"({"roots": 3})", "invalid type: integer `3`, expected struct ChromeRoots"},
        {"[1,2", "EOF while parsing a list"},
        {"", "EOF while parsing a value"},
        {"{\"roots\": {}}\n  x", "trailing characters at line 2 column"},
        {"{\n\"roots\": nul}", "expected ident at line 2"},
    };
    // rfind(prefix, 0) == 0 is a starts-with check. Only the start of each message is fixed,
    // because positions may follow it.
    for (const auto& c : cases) {
        auto r = parse_chrome_bookmarks(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << r.error();
    }
    // Deep nesting is an error, not a stack overflow.
    std::string deep(100000, '[');
    // 100000 unclosed '[' must give an error, not recurse until the stack runs out.
    EXPECT_FALSE(parse_chrome_bookmarks(deep));
}

TEST(WebkitTime, Conversion) {
    // Exactly the Unix epoch gives the default Timestamp.
    EXPECT_EQ(webkit_time_to_datetime(11644473600000000LL), Timestamp{});
    // 999999 extra microseconds still compare equal to Timestamp{}.
    EXPECT_EQ(webkit_time_to_datetime(11644473600999999LL), Timestamp{});
    // INT64_MAX microseconds cannot be represented, so the result is empty.
    EXPECT_FALSE(webkit_time_to_datetime(INT64_MAX));
}

TEST_F(ImporterTest, ChromeProfilesAndHistory) {
    const fs::path chrome = home_ / ".config/google-chrome";
    const fs::path chromium = home_ / ".config/chromium";
    write(chrome / "Profile 3/Bookmarks", "{}");
    write(chrome / "Guest Profile/Bookmarks", "{}");
    write(chrome / "System Profile/Bookmarks", "{}");
    fs::create_directories(chrome / "Default");  // no Bookmarks: not a profile
    write(chrome / "Default/History", "");
    write(chromium / "Default/Bookmarks", "{}");
    // A profile is a directory that holds a Bookmarks file. Guest Profile and System Profile are
    // skipped even though they have one. google-chrome is listed before chromium.
    auto profiles = ChromeImporter().discover_profiles();
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0], chrome / "Profile 3");
    EXPECT_EQ(profiles[1], chromium / "Default");

    sqlite3* db = open_db(chromium / "Default/History");
    exec(db,
         "CREATE TABLE urls (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR,"
         " visit_count INTEGER, hidden INTEGER DEFAULT 0, last_visit_time INTEGER);"
         "INSERT INTO urls VALUES (1, 'https://old.example/', 'Old', 1, 0, 11644473600000000);"
         "INSERT INTO urls VALUES (2, 'https://new.example/', NULL, 1, 0, 11644473700000000);"
         "INSERT INTO urls VALUES (3, 'https://hidden.example/', 'H', 1, 1, 11644473800000000);");
    sqlite3_close(db);
    // The hidden row (id 3) is left out. The first result is the row with the later visit time,
    // 11644473700000000, which is 100 seconds after the epoch.
    auto h = ChromeImporter().import_history(chromium / "Default");
    ASSERT_TRUE(h) << h.error();
    ASSERT_EQ(h->size(), 2u);
    EXPECT_EQ((*h)[0].url, "https://new.example/");
    // A NULL title reads as an empty string.
    EXPECT_EQ((*h)[0].title, "");
    EXPECT_EQ(unix_secs((*h)[0]), 100);
    EXPECT_EQ((*h)[1].source, "history");
    // The History copy was deleted once the import returned.
    EXPECT_TRUE(leftovers().empty());
    {
        CountingSink sink;
        // The streaming form of the same read announces 2 and hands on both rows.
        ASSERT_TRUE(ChromeImporter().read_history(chromium / "Default", sink));
        EXPECT_EQ(sink.seen.size(), 2u);
        EXPECT_EQ(sink.expected, 2u);
    }

    // One NULL url fails the whole history of the profile.
    db = open_db(chromium / "Default/History");
    exec(db, "INSERT INTO urls VALUES (4, NULL, 'n', 1, 0, 11644473900000000);");
    sqlite3_close(db);
    auto bad = ChromeImporter().import_history(chromium / "Default");
    ASSERT_FALSE(bad);
    // The row error names the NULL value, and the whole read fails rather than skipping that row.
    EXPECT_NE(bad.error().find("Null"), std::string::npos) << bad.error();
    EXPECT_TRUE(leftovers().empty());
    {
        // Nothing is handed on or counted before the bad row is found, also
        // when it is the last one read.
        db = open_db(chromium / "Default/History");
        // Time 0 sorts row 4 after the others, so the good rows are read first, yet still nothing
        // reaches the sink.
        exec(db, "UPDATE urls SET last_visit_time = 0 WHERE id = 4;");
        sqlite3_close(db);
        CountingSink sink;
        EXPECT_FALSE(ChromeImporter().read_history(chromium / "Default", sink));
        EXPECT_TRUE(sink.seen.empty());
        EXPECT_EQ(sink.expected, 0u);
    }

    // Default holds History but no Bookmarks. The error quotes the profile path.
    auto missing = ChromeImporter().import_bookmarks(chrome / "Default");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Bookmarks file not found in \"" + (chrome / "Default").string() + "\"");
    // Profile 3 holds Bookmarks but no History file.
    auto nohist = ChromeImporter().import_history(chrome / "Profile 3");
    ASSERT_FALSE(nohist);
    EXPECT_EQ(nohist.error(), "History not found in \"" + (chrome / "Profile 3").string() + "\"");
}

TEST_F(ImporterTest, GeckoBookmarksAndHistory) {
    const fs::path profile = home_ / ".mozilla/firefox/x1.default-release";
    // A directory without places.sqlite beside the profile must not be listed as a profile.
    fs::create_directories(home_ / ".mozilla/firefox/Crash Reports");
    sqlite3* db = open_db(profile / "places.sqlite");
    exec(db, kGeckoSchema);
    exec(db,
         "INSERT INTO moz_places VALUES (1, 'https://a.example/', 'Page A', '', 0, 2000000);"
         "INSERT INTO moz_places VALUES (2, 'https://b.example/', NULL, 'About B', 0, NULL);"
         "INSERT INTO moz_places VALUES (3, 'place:sort=8', NULL, NULL, 0, NULL);"
         "INSERT INTO moz_places VALUES (4, 'https://hidden.example/', 'h', NULL, 1, 9000000);"
         "INSERT INTO moz_bookmarks VALUES (10, 1, 1, 0, NULL, 5000000);"  // own title NULL: page's
         "INSERT INTO moz_bookmarks VALUES (11, 1, 2, 0, NULL, 6999999);"  // both NULL: empty
         "INSERT INTO moz_bookmarks VALUES (12, 1, 3, 0, 'Saved query', 1000000);"
         "INSERT INTO moz_bookmarks VALUES (13, 2, NULL, 0, 'Folder', 1000000);"
         "INSERT INTO moz_bookmarks VALUES (14, 3, NULL, 0, NULL, 1000000);"
         "INSERT INTO moz_historyvisits VALUES (1, 1, 1); INSERT INTO moz_historyvisits VALUES (2, 1, 2);"
         "INSERT INTO moz_historyvisits VALUES (3, 2, 3); INSERT INTO moz_historyvisits VALUES (4, 4, 4);");
    sqlite3_close(db);

    // Only x1.default-release holds places.sqlite, so only it is found.
    auto profiles = FirefoxImporter().discover_profiles();
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0], profile);

    auto b = import_gecko_bookmarks(profile);
    ASSERT_TRUE(b) << b.error();
    // Only type 1 rows are bookmarks. Folder 13 and separator 14 are dropped, leaving places 1, 2
    // and 3.
    ASSERT_EQ(b->size(), 3u);
    EXPECT_EQ((*b)[0].title, "Page A");
    EXPECT_FALSE((*b)[0].description);  // empty description: none
    EXPECT_EQ((*b)[1].title, "");
    EXPECT_EQ(*(*b)[1].description, "About B");
    // dateAdded is in Unix microseconds. 6999999 is cut down to 6 seconds, not rounded up.
    EXPECT_EQ(unix_secs((*b)[1]), 6);
    // place: query URLs are kept like any other URL.
    EXPECT_EQ((*b)[2].url, "place:sort=8");

    auto h = import_gecko_history(profile);
    ASSERT_TRUE(h) << h.error();
    // Place 3 has no visits, so it is not listed. Places with visits are the ones listed.
    ASSERT_EQ(h->size(), 2u);  // visited twice, listed once; hidden left out
    EXPECT_EQ((*h)[0].url, "https://a.example/");
    EXPECT_EQ((*h)[0].source, "history");
    // Place b.example has a NULL last_visit_date, so it comes after a.example with time 0.
    EXPECT_EQ(unix_secs((*h)[1]), 0);  // no last visit date
    EXPECT_TRUE(leftovers().empty());

    // The error names places.sqlite and quotes the directory it looked in.
    auto missing = import_gecko_bookmarks(home_ / ".mozilla/firefox/Crash Reports");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "places.sqlite not found in \"" + (home_ / ".mozilla/firefox/Crash Reports").string() + "\"");
}

TEST_F(ImporterTest, GeckoProfilesOfCurrentFirefoxAndZen) {
    write(home_ / ".config/mozilla/firefox/new.default/places.sqlite", "");
    write(home_ / ".mozilla/firefox/old.default/places.sqlite", "");
    write(home_ / ".zen/any name/places.sqlite", "");
    // The ~/.mozilla/firefox profiles come first, then those under the config directory.
    auto ff = FirefoxImporter().discover_profiles();
    ASSERT_EQ(ff.size(), 2u);
    EXPECT_EQ(ff[0], home_ / ".mozilla/firefox/old.default");
    EXPECT_EQ(ff[1], home_ / ".config/mozilla/firefox/new.default");
    setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
    write(root_ / "xdg/mozilla/firefox/x.default/places.sqlite", "");
    // With XDG_CONFIG_HOME set, its mozilla/firefox replaces ~/.config/mozilla/firefox, so the
    // count stays 2.
    ff = FirefoxImporter().discover_profiles();
    ASSERT_EQ(ff.size(), 2u);
    EXPECT_EQ(ff[1], root_ / "xdg/mozilla/firefox/x.default");
    // Zen takes any directory under ~/.zen that holds places.sqlite, whatever its name.
    auto zen = ZenImporter().discover_profiles();
    ASSERT_EQ(zen.size(), 1u);
    EXPECT_EQ(zen[0].filename(), "any name");
}

TEST_F(ImporterTest, WalRowsAreImportedAndCopyIsPrivate) {
    const fs::path profile = home_ / ".mozilla/firefox/wal.default";
    sqlite3* db = open_db(profile / "places.sqlite");
    // Autocheckpoint is off, so committed rows stay in the -wal file and never reach the main
    // file.
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    exec(db, kGeckoSchema);
    exec(db,
         "INSERT INTO moz_places VALUES (1, 'https://wal.example/', 'Only in WAL', NULL, 0, 1000000);"
         "INSERT INTO moz_bookmarks VALUES (1, 1, 1, 0, NULL, 1000000);");
    // The writer stays open, as a running browser would: the rows live in the -wal file.
    ASSERT_TRUE(fs::exists(profile / "places.sqlite-wal"));
    // The source is made readable by all, so the 0600 mode below shows the copy does not take the
    // source's permissions.
    fs::permissions(profile / "places.sqlite", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    auto copy = open_places_copy(profile);
    ASSERT_TRUE(copy) << copy.error();
    struct stat st {};
    ASSERT_EQ(::stat(copy->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string name = copy->path().filename().string();
    EXPECT_EQ(name.rfind(".tmp", 0), 0u);
    // The name is ".tmp", six more characters, then ".places.sqlite". The sweep test relies on
    // this shape.
    EXPECT_EQ(name.size(), 4 + 6 + std::string(".places.sqlite").size());
    { auto moved = std::move(*copy); }
    EXPECT_TRUE(leftovers().empty());

    // The bookmark exists only in the -wal file, so finding it shows the copy includes the WAL.
    auto b = import_gecko_bookmarks(profile);
    ASSERT_TRUE(b) << b.error();
    ASSERT_EQ(b->size(), 1u);
    EXPECT_EQ((*b)[0].title, "Only in WAL");
    sqlite3_close(db);
    // The streamed leftovers()[0] is evaluated only when the check fails, and then the list is not
    // empty.
    EXPECT_TRUE(leftovers().empty()) << leftovers()[0];
}

TEST_F(ImporterTest, StaleCopiesOfGoneProcessesAreSwept) {
    const fs::path profile = home_ / ".mozilla/firefox/sweep.default";
    sqlite3* src = open_db(profile / "places.sqlite");
    exec(src, kGeckoSchema);
    sqlite3_close(src);
    auto make = [&](const std::string& name, bool old) {
        write(tmp_ / name, "copy");
        fs::permissions(tmp_ / name, fs::perms::owner_read | fs::perms::owner_write);
        if (old) fs::last_write_time(tmp_ / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    };
    // The sweep matches copy names of this shape, with an optional -wal or -shm suffix, that are
    // old and not locked.
    make(".tmpAbC123.places.sqlite", true);  // left by a killed import
    make(".tmpAbC123.places.sqlite-wal", true);
    make(".tmpOrphan.places.sqlite-shm", true);  // its copy already deleted
    make(".tmpLive01.places.sqlite", true);      // held by a running import
    // Newer than the age the sweep waits for, so it survives even though it is not locked.
    make(".tmpFresh1.places.sqlite", false);     // only just created, not locked yet
    make(".tmpAbC123.History", true);            // another kind of copy: not this sweep's
    // Seven characters after ".tmp" instead of six, so it does not match.
    make(".tmpToolong1.places.sqlite", true);    // not a name the copies take
    int held = ::open((tmp_ / ".tmpLive01.places.sqlite").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // An exclusive flock stands in for a running import that holds its copy.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    auto copy = open_places_copy(profile);
    ASSERT_TRUE(copy) << copy.error();
    struct stat st {};
    ASSERT_EQ(::stat(copy->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string mine = copy->path().filename().string();
    auto left = leftovers();
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{".tmpAbC123.History", ".tmpFresh1.places.sqlite", ".tmpLive01.places.sqlite",
                                      ".tmpToolong1.places.sqlite", mine};
    std::sort(expected.begin(), expected.end());
    // Opening a copy swept away the two AbC123 files and the orphan -shm. The other four named
    // files and the new copy remain.
    EXPECT_EQ(left, expected);

    // A copy in use is never swept, however old: this one, while its import runs.
    fs::last_write_time(copy->path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    sweep_stale_copies(tmp_, "places.sqlite");
    EXPECT_TRUE(fs::exists(copy->path()));
    ::close(held);
    // With the lock released, the old Live01 copy now counts as stale and is removed.
    sweep_stale_copies(tmp_, "places.sqlite");
    EXPECT_FALSE(fs::exists(tmp_ / ".tmpLive01.places.sqlite"));
    EXPECT_TRUE(fs::exists(copy->path()));
}

TEST_F(ImporterTest, CopyFailuresLeaveNothing) {
    write(home_ / "p/places.sqlite", "this is not a database, just text long enough to matter.............");
    // Text is not a database, so the copy fails, and its partial file must not stay behind.
    auto r = open_places_copy(home_ / "p");
    ASSERT_FALSE(r);
    EXPECT_TRUE(leftovers().empty());
    fs::create_directories(home_ / "q/places.sqlite");  // a directory, not a file
    EXPECT_FALSE(open_places_copy(home_ / "q"));
    EXPECT_TRUE(leftovers().empty());

    // A relative TMPDIR is taken from the working directory.
    write(home_ / "r/places.sqlite", "");
    auto cwd = fs::current_path();
    // The working directory becomes root_, so TMPDIR "tmp" resolves to root_/tmp, which is tmp_.
    fs::current_path(root_);
    setenv("TMPDIR", "tmp", 1);
    auto ok = open_places_copy(home_ / "r");
    // The directory is restored before the ASSERT, so a failure cannot leave later tests in root_.
    fs::current_path(cwd);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->path().parent_path(), root_ / "tmp");
}

TEST_F(ImporterTest, HotJournalIsRolledBackInTheCopy) {
    const fs::path profile = home_ / ".mozilla/firefox/journal.default";
    sqlite3* db = open_db(profile / "places.sqlite");
    exec(db, "PRAGMA journal_mode=DELETE;");
    exec(db, kGeckoSchema);
    exec(db,
         "INSERT INTO moz_places VALUES (1, 'https://committed.example/', 'Committed', NULL, 0, 1000000);"
         "INSERT INTO moz_bookmarks VALUES (1, 1, 1, 0, NULL, 1000000);");
    // A writer in the middle of a transaction too big for its cache: its pages
    // spill into the main file and their committed form waits in the -journal.
    exec(db,
         "PRAGMA cache_size=1; BEGIN;"
         "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
         " INSERT INTO moz_places SELECT i, 'https://open.example/' || i, printf('%.500c', 'x'), NULL, 0, 1"
         " FROM n;"
         "INSERT INTO moz_bookmarks SELECT id, 1, id, 0, NULL, 1000000 FROM moz_places WHERE id > 1;");
    ASSERT_TRUE(fs::exists(profile / "places.sqlite-journal"));

    auto b = import_gecko_bookmarks(profile);
    ASSERT_TRUE(b) << b.error();
    // The hot journal was rolled back in the copy, so only the committed bookmark is seen.
    ASSERT_EQ(b->size(), 1u);
    EXPECT_EQ((*b)[0].title, "Committed");
    // The writer is rolled back and closed only after the import, so the journal is hot throughout
    // the read.
    exec(db, "ROLLBACK");
    sqlite3_close(db);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ImporterTest, OnlyRegularFilesAreRead) {
    // Each is refused before it is opened: a FIFO would wait for a writer for ever,
    // /dev/zero never ends.
    enum Kind { Fifo, Directory, Device };
    struct Case {
        const char* file;
        Kind kind;
    };
    // Two of the four names are Chrome files and places.sqlite is Gecko's. Each case gets its own
    // profile directory.
    const Case cases[] = {
        {"places.sqlite", Fifo},  {"History", Fifo},     {"Bookmarks", Fifo}, {"places.sqlite", Directory},
        {"Bookmarks", Directory}, {"Bookmarks", Device}, {"History", Device},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path profile = home_ / "p" / std::to_string(++n);
        fs::create_directories(profile);
        const fs::path file = profile / c.file;
        if (c.kind == Fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else if (c.kind == Directory) {
            fs::create_directories(file);
        } else {
            // The symlink is followed, so the check sees the device at its target, not the link.
            fs::create_symlink("/dev/zero", file);
        }
        const std::string f = c.file;
        ChromeImporter chrome;
        auto r = f == "places.sqlite" ? import_gecko_bookmarks(profile)
                 : f == "History"     ? chrome.import_history(profile)
                                      : chrome.import_bookmarks(profile);
        ASSERT_FALSE(r) << f;
        // Bookmarks errors are prefixed with "failed to read" and the quoted path. The SQLite
        // files give the bare message.
        if (f == "Bookmarks")
            EXPECT_EQ(r.error(),
                      std::string("failed to read ") + quoted_path(file) + ": the source path is not a regular file");
        else
            EXPECT_EQ(r.error(), "the source path is not a regular file");
        // A refused file must leave no copy in TMPDIR.
        EXPECT_TRUE(leftovers().empty()) << f;
    }
}

TEST_F(ImporterTest, ViewsAndVirtualTablesAreNotRead) {
    // An endless recursive view would run for ever and fill the disk with its sort.
    constexpr const char* kEndless =
        " AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i AS id, 1 AS type, i AS fk,"
        " 0 AS parent, 'x' AS title, i AS dateAdded, i AS place_id, 'https://v.example/' || i AS url, 0 AS hidden,"
        " i AS last_visit_time, i AS visit_date FROM n";
    struct Case {
        const char* file;
        const char* schema;
        bool history;
        const char* error;
    };
    const Case cases[] = {
        {"places.sqlite",
         "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url, title, description, hidden, last_visit_date);"
         "CREATE VIEW moz_bookmarks",
         false, "moz_bookmarks is not a plain table"},
        {"places.sqlite",
         "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url, title, description, hidden, last_visit_date);"
         "CREATE VIEW MOZ_HISTORYVISITS",
         true, "moz_historyvisits is not a plain table"},
        {"History", "CREATE VIEW urls", true, "urls is not a plain table"},
        {"History", "CREATE VIRTUAL TABLE urls USING fts5(id, url, title, last_visit_time, hidden)", true,
         "urls is not a plain table"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path profile = home_ / "v" / std::to_string(++n);
        sqlite3* db = open_db(profile / c.file);
        std::string schema = c.schema;
        // Schemas that end in ')' are full table statements. The others are "CREATE VIEW name",
        // which need this body.
        if (schema.back() != ')') schema += kEndless;  // a view's body
        exec(db, schema);
        sqlite3_close(db);
        ChromeImporter chrome;
        auto r = std::string(c.file) == "History" ? chrome.import_history(profile)
                 : c.history                      ? import_gecko_history(profile)
                                                  : import_gecko_bookmarks(profile);
        ASSERT_FALSE(r) << c.schema;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(ImporterTest, QueriesStopAtTheirBudget) {
    const fs::path profile = home_ / "budget";
    sqlite3* db = open_db(profile / "places.sqlite");
    exec(db, kGeckoSchema);
    sqlite3_close(db);
    auto copy = open_places_copy(profile);
    ASSERT_TRUE(copy) << copy.error();
    // The mapper never runs, because neither query yields a row before its budget stops it.
    auto never = [](sqlite3_stmt*) -> Result<BookmarkRecord, importer_detail::RowError> { return BookmarkRecord{}; };
    constexpr const char* kEndlessCount =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
    constexpr const char* kEndlessSort =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT printf('%.100c', 'x') || i FROM n"
        " ORDER BY 1";
    importer_detail::QueryBudget quick;
    quick.time = std::chrono::milliseconds(50);
    // count(*) over an endless recursion never returns, so only the 50 ms budget ends it.
    auto slow = importer_detail::collect_rows(copy->db(), kEndlessCount, never, quick);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "query stopped: it ran longer than 50 ms");
    // A sort spills to a temporary file (unlinked at once) instead of growing the
    // heap: its time budget stops it, not the memory one, and nothing is left.
    importer_detail::QueryBudget small;
    small.time = std::chrono::milliseconds(300);
    // 16 << 20 is 16 MiB of heap.
    small.heap_bytes = 16 << 20;
    auto big = importer_detail::collect_rows(copy->db(), kEndlessSort, never, small);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "query stopped: it ran longer than 300 ms");
    // One entry: the still-open copy. The sort's spill file is gone.
    EXPECT_TRUE(leftovers().size() == 1);  // the open copy, no temporary file of the sort
}

TEST_F(ImporterTest, StopFlagEndsCopiesReadsAndQueries) {
    const fs::path profile = home_ / "stop";
    sqlite3* db = open_db(profile / "places.sqlite");
    exec(db, kGeckoSchema);
    sqlite3_close(db);
    auto copy = open_places_copy(profile);
    ASSERT_TRUE(copy) << copy.error();
    std::string json = R"({"roots": {"bookmark_bar": {"children": [)";
    // 70001 entries make a large document. It is parsed first with no flag set, which shows it is
    // valid and that the later failure comes from the flag.
    for (int i = 0; i < 70000; ++i) json += R"({"type": "url", "name": "n", "url": "https://x/"},)";
    json +=
        R"({"type": "url", "name": "n", "url": "https://x/"}]}, "other": {"children": []}, "synced": {"children": []}}})";
    ASSERT_TRUE(parse_chrome_bookmarks(json));

    // Any non-zero value stops work. SIGINT's number is used as a signal handler would set it.
    std::atomic<int> flag{SIGINT};
    set_import_stop_flag(&flag);
    auto count = importer_detail::collect_rows(
        copy->db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n",
        [](sqlite3_stmt*) -> Result<BookmarkRecord, importer_detail::RowError> { return BookmarkRecord{}; });
    auto again = open_places_copy(profile);
    auto parsed = parse_chrome_bookmarks(json);
    // The flag is cleared before any ASSERT, so a failed check cannot leave it set for the tests
    // that follow.
    set_import_stop_flag(nullptr);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), "interrupted");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "interrupted");
    ASSERT_FALSE(parsed);
    // The JSON error reports where parsing stopped.
    EXPECT_EQ(parsed.error().rfind("interrupted at line 1 column ", 0), 0u) << parsed.error();
    // The refused second copy left no file behind.
    EXPECT_EQ(leftovers().size(), 1u);  // only the copy still open
}

TEST(ImporterChoice, BySourceText) {
    // The source text must match exactly, in lowercase.
    EXPECT_EQ(importer_for("firefox")->name(), "Firefox");
    EXPECT_EQ(importer_for("zen")->name(), "Zen");
    EXPECT_EQ(importer_for("chrome")->name(), "Chrome/Chromium");
    EXPECT_EQ(importer_for("chromium")->name(), "Chrome/Chromium");
    // Case and surrounding spaces are not forgiven, so these give null.
    EXPECT_EQ(importer_for("Firefox"), nullptr);
    EXPECT_EQ(importer_for(" zen"), nullptr);
}

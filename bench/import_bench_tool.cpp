// Generated browser profiles for the import benchmark, the sqlite3 shell's side of
// it, and the insert pass timed on its own.
//
//   import_bench_tool gen chrome|firefox PROFILE_DIR N [BASE_URL]
//       write PROFILE_DIR/History (Chrome) or PROFILE_DIR/places.sqlite (Firefox)
//       with N visited URLs under BASE_URL (default https://site<k>.example)
//   import_bench_tool shell-sql chrome|firefox PROFILE_DIR OUT
//       the shell's script: ATTACH the browser file, INSERT ... SELECT into the
//       store's table, in one transaction
//   import_bench_tool store DB
//       an empty store as the program creates it (its table, write-ahead logging)
//   import_bench_tool run chrome|firefox PROFILE_DIR DB
//       the insert pass into DB (read through the temporary copy, streamed in
//       batches); prints its time, the counts and the peak resident memory
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/import_command.hpp"
#include "app/progress.hpp"
#include "importer/chrome.hpp"
#include "importer/gecko.hpp"
#include "storage/storage.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The row generator picks from this list with rng() % 16, so it must keep exactly 16 words.
constexpr const char* kWords[] = {"rust",    "sqlite", "search", "index",   "network", "async", "kernel", "browser",
                                  "history", "docs",   "guide",  "release", "notes",   "api",   "design", "page"};

struct Row {
    std::string url, title;
};

// The i-th generated entry: about 70 bytes of URL (one in seven with a fragment)
// and a three-word title.
Row row(std::mt19937_64& rng, long i, const std::string& base) {
    // With no base, each row gets one of 5000 generated hosts; a given base is used unchanged for
    // every row.
    std::string b = base.empty() ? "https://site" + std::to_string(rng() % 5000) + ".example" : base;
    // i in the path makes every URL distinct; rows where i is divisible by 7 get a #section
    // fragment.
    std::string url = b + "/" + kWords[rng() % 16] + "/" + std::to_string(i) + "?ref=" + kWords[rng() % 16] +
                      (i % 7 == 0 ? "#section" : "");
    std::string title = std::string(kWords[rng() % 16]) + " " + kWords[rng() % 16] + " " + std::to_string(i);
    return {url, title};
}

// Any failure prints sqlite's message and exits the process with status 1, so callers never
// continue after an error.
void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", err ? err : "sqlite error");
        std::exit(1);
    }
}

// Removes an existing file first, so the result holds exactly N rows with ids 1 to N.
int gen(const std::string& browser, const fs::path& profile, long n, const std::string& base) {
    const bool chrome = browser == "chrome";
    fs::create_directories(profile);
    const fs::path file = profile / (chrome ? "History" : "places.sqlite");
    fs::remove(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The browsers' own layouts, with the indexes they keep.
    exec(db, chrome ? "CREATE TABLE urls (id INTEGER PRIMARY KEY AUTOINCREMENT, url LONGVARCHAR, title LONGVARCHAR,"
                      " visit_count INTEGER DEFAULT 0 NOT NULL, typed_count INTEGER DEFAULT 0 NOT NULL,"
                      " last_visit_time INTEGER NOT NULL, hidden INTEGER DEFAULT 0 NOT NULL);"
                      "CREATE INDEX urls_url_index ON urls (url);"
                    : "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR,"
                      " rev_host LONGVARCHAR, visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL,"
                      " typed INTEGER DEFAULT 0 NOT NULL, frecency INTEGER DEFAULT -1 NOT NULL,"
                      " last_visit_date INTEGER, guid TEXT, description TEXT);"
                      "CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, from_visit INTEGER, place_id INTEGER,"
                      " visit_date INTEGER, visit_type INTEGER, session INTEGER);"
                      "CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT NULL,"
                      " parent INTEGER, position INTEGER, title LONGVARCHAR, dateAdded INTEGER,"
                      " lastModified INTEGER);"
                      "CREATE INDEX moz_places_lastvisitdateindex ON moz_places (last_visit_date);"
                      "CREATE INDEX moz_historyvisits_placedateindex ON moz_historyvisits (place_id, visit_date);");
    // All rows go in one transaction, committed after the loop.
    exec(db, "BEGIN");
    sqlite3_stmt* place = nullptr;
    sqlite3_stmt* visit = nullptr;
    sqlite3_prepare_v2(db,
                       chrome ? "INSERT INTO urls (id, url, title, visit_count, last_visit_time) VALUES (?, ?, ?, 1, ?)"
                              : "INSERT INTO moz_places (id, url, title, visit_count, last_visit_date) "
                                "VALUES (?, ?, ?, 1, ?)",
                       -1, &place, nullptr);
    // Only the non-chrome layout gets one visit row per place; shell_sql joins places to visits,
    // so a place without a visit would be left out.
    if (!chrome)
        sqlite3_prepare_v2(db, "INSERT INTO moz_historyvisits (place_id, visit_date, visit_type) VALUES (?, ?, 1)", -1,
                           &visit, nullptr);
    // A fixed seed, so the same N and base give the same profile every time.
    std::mt19937_64 rng(42);
    for (long i = 1; i <= n; ++i) {
        Row r = row(rng, i, base);
        // Times grow by 1,000,000 per row from a per-browser start, so later rows are newer and
        // ordering by visit time descending reverses the generation order.
        const sqlite3_int64 t = chrome ? 13300000000000000LL + i * 1000000LL : 1700000000000000LL + i * 1000000LL;
        sqlite3_bind_int64(place, 1, i);
        sqlite3_bind_text(place, 2, r.url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(place, 3, r.title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(place, 4, t);
        sqlite3_step(place);
        sqlite3_reset(place);
        if (visit) {
            sqlite3_bind_int64(visit, 1, i);
            sqlite3_bind_int64(visit, 2, t);
            sqlite3_step(visit);
            sqlite3_reset(visit);
        }
    }
    sqlite3_finalize(place);
    sqlite3_finalize(visit);
    exec(db, "COMMIT");
    sqlite3_close(db);
    return 0;
}

// The same rows the import stores, by the shell alone: the browser's query as
// the source of one INSERT ... SELECT, the time of the insert as created_at.
int shell_sql(const std::string& browser, const fs::path& profile, const fs::path& out_path) {
    const bool chrome = browser == "chrome";
    // Made absolute so the ATTACH in the script finds the file whatever the shell's working
    // directory is.
    const fs::path file = fs::absolute(profile / (chrome ? "History" : "places.sqlite"));
    std::ofstream out(out_path);
    out << "CREATE VIRTUAL TABLE IF NOT EXISTS bookmarks USING fts5(\n    id UNINDEXED, title, url, description, "
           "source, content, tags, created_at UNINDEXED\n);\n";
    // ?mode=ro asks for the browser file to be opened read-only.
    out << "ATTACH 'file:" << file.native() << "?mode=ro' AS src;\nBEGIN;\n";
    out << "INSERT INTO bookmarks (title, url, description, source, content, tags, created_at)\n";
    // Hidden entries are left out, a missing title becomes an empty string, and created_at is the
    // insert time with fractional seconds and a +00:00 suffix.
    if (chrome)
        out << "SELECT COALESCE(title, ''), url, NULL, 'history', NULL, NULL, strftime('%Y-%m-%d %H:%M:%f+00:00')\n"
               "FROM src.urls WHERE hidden = 0 ORDER BY last_visit_time DESC;\n";
    else
        out << "SELECT t, u, NULLIF(d, ''), 'history', NULL, NULL, strftime('%Y-%m-%d %H:%M:%f+00:00') FROM (\n"
               "SELECT DISTINCT p.id, COALESCE(p.title, '') AS t, p.url AS u, p.description AS d,\n"
               "       CAST(COALESCE(p.last_visit_date, 0) AS INTEGER) / 1000000\n"
               "FROM src.moz_places p JOIN src.moz_historyvisits v ON p.id = v.place_id\n"
               "WHERE p.hidden = 0 ORDER BY p.last_visit_date DESC);\n";
    out << "COMMIT;\n";
    return 0;
}

// The clock runs from opening the store through reading the profile and pass.finish(), so all
// three are in the reported time.
int run(const std::string& browser, const fs::path& profile, const fs::path& db_path) {
    auto t0 = Clock::now();
    auto db = Storage::open(db_path);
    if (!db) return std::fprintf(stderr, "%s\n", db.error().message.c_str()), 1;
    // Drawing is off so the summary line is the only output.
    ProgressBar bar(0, /*draw=*/false);
    InsertPass pass(*db, {}, bar);
    auto read = browser == "chrome" ? read_into(pass, ChromeImporter(), profile, false)
                                    : read_into(pass, FirefoxImporter(), profile, false);
    if (!read) return std::fprintf(stderr, "%s\n", read.error().c_str()), 1;
    pass.finish();
    auto t1 = Clock::now();
    // ru_maxrss counts kilobytes on Linux, hence the division by 1024 to print megabytes.
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("entries %llu: insert pass %.1f ms (%llu inserted, %llu skipped, %llu jobs), peak RSS %.1f MB\n",
                static_cast<unsigned long long>(pass.entries),
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                static_cast<unsigned long long>(pass.inserted), static_cast<unsigned long long>(pass.skipped),
                static_cast<unsigned long long>(pass.jobs.size()), ru.ru_maxrss / 1024.0);
    // The summary is printed even when the pass recorded an error; the exit status of 1 is what
    // reports the failure.
    return pass.error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    // Store mode needs no browser argument: opening the store creates it, and the tool exits.
    if (mode == "store" && argc == 3) {
        auto db = Storage::open(argv[2]);
        if (!db) return std::fprintf(stderr, "%s\n", db.error().message.c_str()), 1;
        return 0;
    }
    std::string browser = argc > 2 ? argv[2] : "";
    // Each mode checks its own argument count; any other combination falls through to the usage
    // text and exit status 2.
    if (browser == "chrome" || browser == "firefox") {
        if (mode == "gen" && (argc == 5 || argc == 6))
            return gen(browser, argv[3], std::stol(argv[4]), argc == 6 ? argv[5] : "");
        if (mode == "shell-sql" && argc == 5) return shell_sql(browser, argv[3], argv[4]);
        if (mode == "run" && argc == 5) return run(browser, argv[3], argv[4]);
    }
    std::fprintf(stderr,
                 "usage: import_bench_tool gen chrome|firefox PROFILE N [BASE_URL]\n"
                 "       import_bench_tool shell-sql chrome|firefox PROFILE OUT\n"
                 "       import_bench_tool run chrome|firefox PROFILE DB\n"
                 "       import_bench_tool store DB\n");
    return 2;
}

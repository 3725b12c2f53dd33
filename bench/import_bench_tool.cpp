// The import's insert pass over a generated Chrome History, timed on its own.
//
//   import_bench_tool gen PROFILE_DIR [N]   write PROFILE_DIR/History with N visited URLs
//   import_bench_tool sql PROFILE_DIR OUT   the same rows as one sqlite3-shell transaction
//   import_bench_tool run PROFILE_DIR DB    read the history (temporary copy), normalise,
//                                           run the insert pass into DB; prints the times
//                                           and the peak resident memory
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
#include "storage/storage.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int gen(const fs::path& profile, long n) {
    fs::create_directories(profile);
    fs::remove(profile / "History");
    sqlite3* db = nullptr;
    sqlite3_open((profile / "History").c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE urls (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, visit_count "
                 "INTEGER, hidden INTEGER DEFAULT 0, last_visit_time INTEGER); BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO urls VALUES (?, ?, ?, 1, 0, ?)", -1, &st, nullptr);
    std::mt19937_64 rng(42);
    static const char* words[] = {"rust", "sqlite", "search", "index", "network", "async", "kernel", "browser",
                                  "history", "docs", "guide", "release", "notes", "api", "design", "page"};
    for (long i = 1; i <= n; ++i) {
        std::string host = "site" + std::to_string(rng() % 5000) + ".example";
        std::string url = "https://" + host + "/" + words[rng() % 16] + "/" + std::to_string(i) + "?ref=" +
                          words[rng() % 16] + (i % 7 == 0 ? "#section" : "");
        std::string title = std::string(words[rng() % 16]) + " " + words[rng() % 16] + " " + std::to_string(i);
        sqlite3_bind_int64(st, 1, i);
        sqlite3_bind_text(st, 2, url.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 4, 13300000000000000LL + i * 1000000LL);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "''";
        else out += c;
    }
    return out + "'";
}

int sql(const fs::path& profile, const fs::path& out_path) {
    auto entries = ChromeImporter().import_history(profile);
    if (!entries) return std::fprintf(stderr, "%s\n", entries.error().c_str()), 1;
    normalise_urls(*entries);
    std::ofstream out(out_path);
    out << "CREATE VIRTUAL TABLE IF NOT EXISTS bookmarks USING fts5(\n    id UNINDEXED, title, url, description, "
           "source, content, tags, created_at UNINDEXED\n);\nBEGIN;\n";
    for (const auto& e : *entries)
        out << "INSERT INTO bookmarks (title, url, description, source, content, tags, created_at) VALUES ("
            << sql_text(e.title) << ", " << sql_text(e.url) << ", NULL, 'history', NULL, NULL, "
            << sql_text(format_created_at(e.created_at)) << ");\n";
    out << "COMMIT;\n";
    return 0;
}

int run(const fs::path& profile, const fs::path& db_path) {
    auto t0 = Clock::now();
    auto entries = ChromeImporter().import_history(profile);
    if (!entries) return std::fprintf(stderr, "%s\n", entries.error().c_str()), 1;
    auto parses = normalise_urls(*entries);
    auto t1 = Clock::now();
    auto db = Storage::open(db_path);
    if (!db) return std::fprintf(stderr, "%s\n", db.error().message.c_str()), 1;
    ProgressBar bar(entries->size(), /*draw=*/false);
    auto t2 = Clock::now();
    InsertPass pass = insert_entries(*db, *entries, parses, {}, bar);
    auto t3 = Clock::now();
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("entries %zu: read+normalise %.1f ms, insert pass %.1f ms (%llu inserted, %llu skipped), "
                "peak RSS %.1f MB\n",
                entries->size(), ms(t1 - t0), ms(t3 - t2), static_cast<unsigned long long>(pass.inserted),
                static_cast<unsigned long long>(pass.skipped), ru.ru_maxrss / 1024.0);
    return pass.error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "gen" && argc >= 3) return gen(argv[2], argc > 3 ? std::stol(argv[3]) : 100000);
    if (mode == "sql" && argc == 4) return sql(argv[2], argv[3]);
    if (mode == "run" && argc == 4) return run(argv[2], argv[3]);
    std::fprintf(stderr, "usage: import_bench_tool gen PROFILE [N] | sql PROFILE OUT | run PROFILE DB\n");
    return 2;
}

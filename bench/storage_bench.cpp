// The store's hot paths on a 100,000-row table: the URL check of an import's
// insert pass (URL set against the plain COUNT statement, which scans the whole
// table), batched inserts, and one page of a full-text search.
#include "search/tag_rank.hpp"
#include "storage/storage.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

constexpr int kRows = 100000;

// Hosts cycle over 997 names while the path carries i itself, so every i gives its own URL: i =
// 1000 gives host3 with path /page/1000.
std::string url_of(int i) { return "https://host" + std::to_string(i % 997) + ".example/page/" + std::to_string(i); }

// mkdtemp replaces the XXXXXX suffix and creates the directory; without it nothing can be written,
// so the run aborts.
fs::path make_dir() {
    std::string tmpl = (fs::temp_directory_path() / "tw-storage-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

// Removes the shared database's directory when the run ends.
struct DirCleanup {
    fs::path dir;
    ~DirCleanup() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};
// A global whose destructor runs at process exit, after all benchmarks, deleting the shared
// database's directory.
DirCleanup g_cleanup;

// One database of kRows rows, built once for the whole run.
const fs::path& shared_db() {
    // Built on the first call by an immediately invoked lambda; the 100,000 inserts go in one
    // batch, and any failure aborts since every benchmark depends on this file.
    static const fs::path path = [] {
        g_cleanup.dir = make_dir();
        fs::path p = g_cleanup.dir / "bookmarks.db";
        auto s = Storage::open(p);
        if (!s) std::abort();
        if (!s->begin_batch()) std::abort();
        for (int i = 0; i < kRows; ++i) {
            BookmarkRecord r;
            // Odd rows carry "common" (50,000 rows), and rows at multiples of 1000 carry "rare"
            // (100 rows); two of every three rows also get tags.
            r.title = "Page number " + std::to_string(i) + (i % 2 ? " common" : "") + (i % 1000 == 0 ? " rare" : "");
            r.url = url_of(i);
            r.tags = i % 3 ? std::optional<std::string>("common, tools") : std::nullopt;
            if (!s->insert_bookmark(r)) std::abort();
        }
        if (!s->commit_batch()) std::abort();
        return p;
    }();
    return path;
}

void BM_UrlExistsSet(benchmark::State& state) {
    auto s = Storage::open(shared_db());
    s->url_exists("warm-up");  // loads the URL set
    int i = 0;
    for (auto _ : state) {
        // Odd i looks up a URL that is in the table, even i the same URL with "/new" appended,
        // which is not, so hits and misses alternate.
        bool hit = s->url_exists(i % 2 ? url_of(i % kRows) : url_of(i % kRows) + "/new");
        benchmark::DoNotOptimize(hit);
        ++i;
    }
}
BENCHMARK(BM_UrlExistsSet);

void BM_UrlExistsStatement(benchmark::State& state) {
    auto s = Storage::open(shared_db());
    int i = 0;
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        // Preparing and finalizing inside the loop puts statement compilation into each timed
        // lookup.
        sqlite3_prepare_v2(s->connection(), "SELECT COUNT(*) FROM bookmarks WHERE url = ?", -1, &st, nullptr);
        std::string u = url_of(i++ % kRows);
        sqlite3_bind_text(st, 1, u.data(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
    }
}
// A fixed 20 iterations, since each lookup is a COUNT over the whole table.
BENCHMARK(BM_UrlExistsStatement)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_UrlSetLoad(benchmark::State& state) {
    for (auto _ : state) {
        // Each pass opens a fresh store and makes its first url_exists call, so the time covers
        // the open plus the URL set load.
        auto s = Storage::open(shared_db());
        benchmark::DoNotOptimize(s->url_exists("https://nowhere/"));
    }
}
BENCHMARK(BM_UrlSetLoad)->Unit(benchmark::kMillisecond);

// Inserts of an import's insert pass (check, insert, commit every 2000 rows).
void BM_InsertPass(benchmark::State& state) {
    const fs::path dir = make_dir();
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass writes a new file, so each one starts from an empty table; opening it is
        // excluded from the timing.
        fs::path p = dir / ("pass" + std::to_string(run++) + ".db");
        auto s = Storage::open(p);
        state.ResumeTiming();
        bool ok = true;
        for (int i = 0; i < 10000; ++i) {
            // Batches begin at i = 0, 2000, 4000 and so on and commit at 1999, 3999 and so on:
            // five batches of 2000 for 10,000 rows.
            if (i % 2000 == 0) ok = s->begin_batch().ok() && ok;
            BookmarkRecord r;
            r.title = "Entry " + std::to_string(i);
            r.url = url_of(i);
            r.source = "history";
            // The file is new and url_of gives distinct URLs for 0 to 9999, so each check misses
            // and every row is inserted; `&& ok` keeps any failure from being overwritten.
            if (!s->url_exists(r.url)) ok = s->insert_bookmark(r).ok() && ok;
            if (i % 2000 == 1999) ok = s->commit_batch().ok() && ok;
        }
        if (!ok) state.SkipWithError("a storage call failed");
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    // The per-pass files pile up during the run and are removed together here.
    fs::remove_all(dir);
}
BENCHMARK(BM_InsertPass)->Unit(benchmark::kMillisecond);

void BM_SearchPage(benchmark::State& state, const char* word) {
    auto s = Storage::open(shared_db());
    for (auto _ : state) {
        auto r = s->search_bookmarks(word, 1, 20);
        // The tag rerank with weight 3.0 runs inside the timed loop, so it counts in each page's
        // time.
        if (r) rerank_by_tags(r->rows, r->ranks, word, 3.0);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK_CAPTURE(BM_SearchPage, common, "common")->Unit(benchmark::kMillisecond);
// "common" matches 50,000 rows and "rare" 100, hence milliseconds for one and microseconds for the
// other.
BENCHMARK_CAPTURE(BM_SearchPage, rare, "rare")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The in-process reference for the server's /api/search: the count statement
// and the ranked-page statement that the server runs for `?q=WORD`, run warm in
// one process, on a connection opened like the server's (Storage::open with
// kServerStorage: the same memory map, busy timeout and journal mode).
//
//   search_ref_tool DB WORD [--page-size N] [--runs N] [--warmup N]
//
// One request is the count and one page (rows 1..N, default 20: the server's
// default page size), read column by column as the store reads them for the
// page (no page text). Prints, per request, the median and 90th percentile of
//   statements  both statements prepared once and stepped here
//   store       Storage::count_matching and Storage::search_bookmarks
// Opening the file may switch it to write-ahead logging, as the server does:
// run it on a copy of a file that must stay as it is.
#include "storage/storage.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace tarnwick;

namespace {

using Clock = std::chrono::steady_clock;

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: search_ref_tool DB WORD [--page-size N] [--runs N] [--warmup N]\n"
                 "Runs, per request, on a connection opened like the server's (mmap_size %lld):\n"
                 "  %s\n    with ?1 = WORD\n  %s\n    with ?1 = WORD, ?2 = page size, ?3 = 0\n",
                 static_cast<long long>(kServerStorage.mmap_size), kCountMatchingStatement, kSearchStatement);
}

struct Figures {
    double p50, p90;
};

Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

// Steps a statement to its end; returns the rows seen, or -1 on a failure.
long step_all(sqlite3_stmt* s, bool page) {
    long rows = 0;
    int rc;
    std::size_t bytes = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        ++rows;
        if (!page) continue;
        // What the store reads of a page row: every column but the page text.
        for (int c : {1, 2, 3, 4, 6, 7}) {
            if (sqlite3_column_type(s, c) == SQLITE_TEXT) {
                sqlite3_column_text(s, c);
                bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
            }
        }
        (void)sqlite3_column_int64(s, 0);
        (void)sqlite3_column_double(s, 8);
    }
    sqlite3_reset(s);
    if (page && rows > 0 && bytes == 0) return -1;  // rows without their columns: not a fair request
    return rc == SQLITE_DONE ? rows : -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> pos;
    int page_size = 20, runs = 200, warmup = 20;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto number = [&](int& out) {
            if (i + 1 >= argc) {
                usage(stderr);
                std::exit(2);
            }
            out = std::atoi(argv[++i]);
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--page-size") {
            number(page_size);
        } else if (a == "--runs") {
            number(runs);
        } else if (a == "--warmup") {
            number(warmup);
        } else {
            pos.push_back(a);
        }
    }
    if (pos.size() != 2 || page_size < 1 || runs < 1 || warmup < 0) {
        usage(stderr);
        return 2;
    }
    const std::string& word = pos[1];
    auto storage = Storage::open(pos[0], kServerStorage);
    if (!storage) {
        std::fprintf(stderr, "search_ref_tool: %s\n", storage.error().message.c_str());
        return 1;
    }
    sqlite3* db = storage->connection();
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* ranked = nullptr;
    if (sqlite3_prepare_v3(db, kCountMatchingStatement, -1, SQLITE_PREPARE_PERSISTENT, &count, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v3(db, kSearchStatement, -1, SQLITE_PREPARE_PERSISTENT, &ranked, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "search_ref_tool: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    long total = 0, page_rows = 0;
    auto statements = [&] {
        sqlite3_bind_text(count, 1, word.c_str(), -1, SQLITE_STATIC);
        total = -1;
        if (sqlite3_step(count) == SQLITE_ROW) total = static_cast<long>(sqlite3_column_int64(count, 0));
        sqlite3_reset(count);
        sqlite3_bind_text(ranked, 1, word.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int(ranked, 2, page_size);
        sqlite3_bind_int(ranked, 3, 0);
        page_rows = step_all(ranked, true);
        return total >= 0 && page_rows >= 0;
    };
    auto store = [&] {
        auto n = storage->count_matching(word);
        auto page = storage->search_bookmarks(word, 1, static_cast<std::size_t>(page_size), PageText::skip);
        return n && page && *n == total && static_cast<long>(page->rows.size()) == page_rows;
    };
    auto timed = [&](auto&& one) {
        std::vector<double> ms;
        for (int i = 0; i < warmup + runs; ++i) {
            const auto t0 = Clock::now();
            if (!one()) {
                std::fprintf(stderr, "search_ref_tool: a request failed: %s\n", sqlite3_errmsg(db));
                std::exit(1);
            }
            if (i >= warmup) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        return figures(std::move(ms));
    };
    const Figures a = timed(statements);
    const Figures b = timed(store);
    std::printf("word %s: %ld rows match, %ld on the page\n", word.c_str(), total, page_rows);
    std::printf("statements  p50_ms %.3f  p90_ms %.3f  (%d requests)\n", a.p50, a.p90, runs);
    std::printf("store       p50_ms %.3f  p90_ms %.3f  (%d requests)\n", b.p50, b.p90, runs);
    sqlite3_finalize(count);
    sqlite3_finalize(ranked);
    return 0;
}

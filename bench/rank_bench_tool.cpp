// Ranking one query's matches by the one statement against ranking it in parts
// on several connections (Storage::search_bookmarks with RankHelpers), in
// alternating rounds in one process, on connections opened like the server's.
//
//   rank_bench_tool DB QUERY [--parts N] [--page-size N] [--page N] [--runs N] [--rounds N]
//                   [--concurrent N] [--cache-kib N] [--memstatus] [--lengths-from N]
//
// Each round times --runs searches (default 5) of each side, the side that goes
// first alternating, and prints both medians and their ratio parts/one; the
// last line has the medians over the rounds of both and of the per-round ratio.
// The count is not timed (the server has it before it ranks). Every page of the
// parts is checked against the one statement's: the same rows, the same ranks.
//   --parts N        connections ranking at once (default 4, the server's share)
//   --concurrent N   N searches at once, each on connections of its own
//   --cache-kib N    page cache of each connection (default: the server's)
//   --memstatus      leaves SQLite's memory statistics on (what the store turns off)
//   --lengths-from N the parts rank with cached row lengths from N matches on
//                    (default: the store's kCachedLengthsMatches)
// Run it pinned (taskset) like the other benches; it opens the file for
// writing, as the server does.
#include "storage/storage.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace tarnwick;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool same(const RankedPage& a, const RankedPage& b) {
    if (a.rows.size() != b.rows.size()) return false;
    for (std::size_t i = 0; i < a.rows.size(); ++i) {
        if (a.rows[i].id != b.rows[i].id || std::memcmp(&a.ranks[i], &b.ranks[i], sizeof(double)) != 0) return false;
    }
    return true;
}

// One searcher: a connection and the helpers it ranks with.
struct Searcher {
    std::vector<std::unique_ptr<Storage>> conns;
    std::vector<Storage*> helpers;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> pos;
    int parts = 4, page_size = 20, page = 1, runs = 5, rounds = 5, concurrent = 1;
    long long cache_kib = kServerStorage.cache_kib;
    long long lengths_from = kCachedLengthsMatches;
    bool memstatus = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto number = [&]() -> long long {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "rank_bench_tool: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return std::atoll(argv[++i]);
        };
        if (a == "--parts")
            parts = static_cast<int>(number());
        else if (a == "--page-size")
            page_size = static_cast<int>(number());
        else if (a == "--page")
            page = static_cast<int>(number());
        else if (a == "--runs")
            runs = static_cast<int>(number());
        else if (a == "--rounds")
            rounds = static_cast<int>(number());
        else if (a == "--concurrent")
            concurrent = static_cast<int>(number());
        else if (a == "--cache-kib")
            cache_kib = number();
        else if (a == "--memstatus")
            memstatus = true;
        else if (a == "--lengths-from")
            lengths_from = number();
        else
            pos.push_back(a);
    }
    if (pos.size() != 2 || parts < 1 || page_size < 1 || page < 1 || runs < 1 || rounds < 1 || concurrent < 1) {
        std::fprintf(stderr,
                     "usage: rank_bench_tool DB QUERY [--parts N] [--page-size N] [--page N] [--runs N] "
                     "[--rounds N] [--concurrent N] [--cache-kib N] [--memstatus] [--lengths-from N]\n");
        return 2;
    }
    if (memstatus) {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
        sqlite3_initialize();  // the store's own setting comes too late now
    }
    StorageOptions options = kServerStorage;
    options.cache_kib = cache_kib;
    std::vector<Searcher> searchers(static_cast<std::size_t>(concurrent));
    for (auto& s : searchers) {
        for (int i = 0; i < parts; ++i) {
            auto st = Storage::open(pos[0], options);
            if (!st) {
                std::fprintf(stderr, "rank_bench_tool: %s\n", st.error().message.c_str());
                return 1;
            }
            s.conns.push_back(std::make_unique<Storage>(std::move(*st)));
            if (i > 0) s.helpers.push_back(s.conns.back().get());
        }
    }
    const std::string& query = pos[1];
    auto matches = searchers[0].conns[0]->count_matching(query);
    if (!matches) {
        std::fprintf(stderr, "rank_bench_tool: %s\n", matches.error().message.c_str());
        return 1;
    }
    const auto p = static_cast<std::size_t>(page), size = static_cast<std::size_t>(page_size);
    auto reference = searchers[0].conns[0]->search_bookmarks(query, p, size, PageText::skip);
    if (!reference) return 1;
    // Runs `runs` searches on every searcher at once; the median time of one.
    auto side = [&](bool in_parts) {
        std::vector<std::vector<double>> ms(searchers.size());
        std::vector<std::thread> threads;
        bool ok = true;
        for (std::size_t k = 0; k < searchers.size(); ++k) {
            threads.emplace_back([&, k] {
                Searcher& s = searchers[k];
                for (int r = 0; r < runs; ++r) {
                    const auto t0 = Clock::now();
                    auto got = in_parts
                                   ? s.conns[0]->search_bookmarks(query, p, size, PageText::skip,
                                                                  RankHelpers{s.helpers, *matches, 1, lengths_from})
                                   : s.conns[0]->search_bookmarks(query, p, size, PageText::skip);
                    ms[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    if (!got || !same(*got, *reference)) ok = false;
                }
            });
        }
        for (auto& t : threads) t.join();
        if (!ok) {
            std::fprintf(stderr, "rank_bench_tool: a page differs from the one statement's\n");
            std::exit(1);
        }
        std::vector<double> all;
        for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
        return median(all);
    };
    std::printf("query %s: %lld matches, page %d of %d (%zu rows), %d parts%s, %d at once, cache %lld KiB%s\n",
                query.c_str(), static_cast<long long>(*matches), page, page_size, reference->rows.size(), parts,
                *matches >= lengths_from ? " with cached lengths" : "", concurrent, cache_kib,
                memstatus ? ", memory statistics on" : "");
    std::vector<double> ones, inparts, ratios;
    side(true);  // warm-up
    side(false);
    for (int k = 0; k < rounds; ++k) {
        double one, in;
        if (k % 2 == 0) {
            one = side(false);
            in = side(true);
        } else {
            in = side(true);
            one = side(false);
        }
        ones.push_back(one);
        inparts.push_back(in);
        ratios.push_back(in / one);
        std::printf("  round %d: one statement %8.1f ms   in parts %8.1f ms   ratio %.2f\n", k + 1, one, in, in / one);
    }
    std::printf("  median: one statement %.1f ms, in parts %.1f ms, ratio %.2f\n", median(ones), median(inparts),
                median(ratios));
    return 0;
}

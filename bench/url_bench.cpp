// URL parsing: this parser against libcurl's curl_url_set on the same 10,000
// history-like URLs, in one run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/url.hpp"

namespace {

// A fixed pseudo-random sequence, so every run parses the same list.
struct Lcg {
    // A fixed seed, so the list is identical from run to run.
    std::uint64_t s = 0x2545F4914F6CDD1Dull;
    std::uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Returns bits 33 to 63 of the state: 31 bits, so each value is below 2^31.
        return static_cast<std::uint32_t>(s >> 33);
    }
    template <typename T, std::size_t N>
    const T& pick(const T (&a)[N]) {
        // next() % N picks an index in 0..N-1 of the array whose size the template deduces.
        return a[next() % N];
    }
};

// Builds 10,000 URLs from the tables below by a fixed sequence of next() calls; adding or
// reordering a call changes every URL after it.
std::vector<std::string> history_urls() {
    static const char* const hosts[] = {
        "www.example.com",
        "news.ycombinator.com",
        "en.wikipedia.org",
        "github.com",
        "docs.python.org",
        "stackoverflow.com",
        "developer.mozilla.org",
        "mail.google.com",
        "www.youtube.com",
        "old.reddit.com",
        "crates.io",
        "bbc.co.uk",
        "192.168.1.20",
        "LOCALHOST",
        "blog.some-site.net",
        "cdn.jsdelivr.net",
        "[::1]",
        "Shop.Example.ORG",
    };
    static const char* const words[] = {
        "wiki",       "questions", "issues",   "pull",  "blob", "main",    "src",  "docs", "3",     "library",
        "index.html", "watch",     "r",        "cpp",   "2024", "article", "..",   ".",    "a%20b", "caf%C3%A9",
        "search",     "users",     "settings", "en-US", "Web",  "API",     "item", "v1",
    };
    static const char* const keys[] = {"q", "id", "page", "utm_source", "v", "sort", "lang", "ref", "t"};
    static const char* const values[] = {"rust+async", "12345", "2",    "newsletter", "dQw4w9WgXcQ", "desc",
                                         "en",         "hn",    "1h2m", "a%26b",      "%E2%9C%93"};
    static const char* const fragments[] = {"top", "section-2", "L10-L20", "comments", "history"};
    Lcg r;
    std::vector<std::string> out;
    out.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        // One URL in five uses http, the rest https.
        std::string u = (r.next() % 5 == 0) ? "http://" : "https://";
        // About one in 40 carries user info before the host.
        if (r.next() % 40 == 0) u += "user:pass@";
        u += r.pick(hosts);
        // About one in 15 gets a port, half of those 8080 and half 443; the second next() is drawn
        // only when a port is added.
        if (r.next() % 15 == 0) u += r.next() % 2 ? ":8080" : ":443";
        // Zero to five segments; the words include ".", "..", and percent-escapes, so a parser
        // meets dot segments and encoded bytes.
        const unsigned segments = r.next() % 6;
        for (unsigned s = 0; s < segments; ++s) {
            u += '/';
            u += r.pick(words);
        }
        if (segments == 0 || r.next() % 4 == 0) u += '/';
        // Half the URLs get a query of one to four key=value pairs, the first led by '?' and the
        // rest by '&'.
        if (r.next() % 2 == 0) {
            const unsigned params = 1 + r.next() % 4;
            for (unsigned p = 0; p < params; ++p) {
                u += p == 0 ? '?' : '&';
                u += r.pick(keys);
                u += '=';
                u += r.pick(values);
            }
        }
        // About one URL in six ends with a fragment.
        if (r.next() % 6 == 0) {
            u += '#';
            u += r.pick(fragments);
        }
        out.push_back(std::move(u));
    }
    return out;
}

const std::vector<std::string>& urls() {
    // Built once and shared, so all three parsers run on the same list.
    static const std::vector<std::string> list = history_urls();
    return list;
}

void BM_tarnwick_parse_url(benchmark::State& state) {
    const auto& list = urls();
    std::size_t ok = 0;
    for (auto _ : state) {
        for (const auto& u : list) {
            auto r = tarnwick::parse_url(u);
            // ok sums successful parses over all passes; divided by the iterations below, it gives
            // parses per 10,000-URL pass, which shows whether the two parsers reject the same
            // URLs.
            ok += r.ok();
            benchmark::DoNotOptimize(r);
        }
    }
    // Items are URLs, iterations times 10,000, so the rates compare with the curl cases directly.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
    state.counters["parsed"] = static_cast<double>(ok) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_tarnwick_parse_url)->Unit(benchmark::kMillisecond);

// One handle reused for the whole list (the cheaper way to call it).
void BM_curl_url_set(benchmark::State& state) {
    const auto& list = urls();
    // One handle before the loop; each curl_url_set replaces the URL it held.
    CURLU* h = curl_url();
    std::size_t ok = 0;
    for (auto _ : state) {
        for (const auto& u : list) {
            const CURLUcode rc = curl_url_set(h, CURLUPART_URL, u.c_str(), 0);
            ok += rc == CURLUE_OK;
            benchmark::DoNotOptimize(rc);
        }
    }
    curl_url_cleanup(h);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
    state.counters["parsed"] = static_cast<double>(ok) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_curl_url_set)->Unit(benchmark::kMillisecond);

// A new handle per URL, like a parse into a fresh value.
void BM_curl_url_set_fresh_handle(benchmark::State& state) {
    const auto& list = urls();
    std::size_t ok = 0;
    for (auto _ : state) {
        for (const auto& u : list) {
            // Handle allocation and cleanup are timed with each parse.
            CURLU* h = curl_url();
            ok += curl_url_set(h, CURLUPART_URL, u.c_str(), 0) == CURLUE_OK;
            curl_url_cleanup(h);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
    state.counters["parsed"] = static_cast<double>(ok) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_curl_url_set_fresh_handle)->Unit(benchmark::kMillisecond);

// One long hostile URL ("a/../../" repeated up to a megabyte): the fitted
// complexity shows the growth, the times the figure for a megabyte.
void BM_tarnwick_parse_long_url(benchmark::State& state) {
    std::string u = "http://example.com/";
    while (u.size() < static_cast<std::size_t>(state.range(0))) u += "a/../../";
    for (auto _ : state) {
        auto r = tarnwick::parse_url(u);
        benchmark::DoNotOptimize(r);
    }
    // Bytes use the built length, which can exceed the requested range by up to seven.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * u.size()));
    // The complexity fit uses the requested range, not the built length.
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_tarnwick_parse_long_url)
    ->RangeMultiplier(8)
    ->Range(1 << 14, 1 << 20)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Fan-out wall time with five slow engines, and the Generic engine's parse and
// select step on a large results page.
#include <fmt/format.h>
#include "../tests/unit/fake_engine_server.hpp"

#include "search/engines.hpp"
#include "search/fanout.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

using namespace tarnwick;
using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using testing_support::RecordedRequest;

namespace {

// Keeps the per-engine log lines out of the report.
struct QuietStdout {
    // saved is initialized before the constructor body runs, so it holds a duplicate of the real
    // stdout taken before descriptor 1 is redirected, and the destructor restores descriptor 1
    // from it.
    int saved = ::dup(1);
    QuietStdout() {
        // Points descriptor 1 at /dev/null; the temporary descriptor is closed once dup2 has
        // copied it, leaving descriptor 1 as the only holder of the null device.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        ::dup2(saved, 1);
        ::close(saved);
    }
};

// Appends numbered result blocks until the page reaches target_bytes, so the page ends past the
// target by at most one block plus the closing tags; hosts cycle through 97 site names.
std::string results_page(std::size_t target_bytes) {
    std::string page =
        "<!doctype html><html><head><title>Results</title><style>.r{color:red}</style></head><body>"
        "<header><nav><a href=\"/\">Home</a><a href=\"/about\">About us</a></nav></header>"
        "<main><div id=\"results\">";
    for (int i = 0; page.size() < target_bytes; ++i) {
        page += "<div class=\"result\"><h3><a href=\"https://site" + std::to_string(i % 97) + ".example/page/" +
                std::to_string(i) + "?q=tea&amp;ref=" + std::to_string(i) + "\">Result <b>number</b> " +
                std::to_string(i) +
                " about green tea</a></h3><p class=\"snippet\">Green tea is made from the "
                "leaves of <em>Camellia sinensis</em> that have not undergone withering and oxidation &mdash; "
                "entry " +
                std::to_string(i) + ".</p><span class=\"meta\">2024-01-01 &middot; 3 min</span></div>\n";
    }
    page += "</div></main><footer><a href=\"https://footer.example\">Footer link</a></footer></body></html>";
    return page;
}

void BM_FanOutFiveEnginesAt50ms(benchmark::State& state) {
    // Every request, whatever its path, gets the same two-link page after a 50 ms delay; the check
    // in the loop relies on two results per engine.
    FakeHttpServer server([](const RecordedRequest&) {
        return FakeReply{200, "text/html",
                         "<div id=r><a href=\"https://a.example/1\">First hit</a>"
                         "<a href=\"https://a.example/2\">Second hit</a></div>",
                         std::chrono::milliseconds(50)};
    });
    // Five engines E0 to E4, each with its own path /e0 to /e4 on the one fake server, all
    // selecting #r.
    std::vector<EngineConfig> engines;
    for (int i = 0; i < 5; ++i)
        engines.push_back(
            {GenericEngine{fmt::format("E{}", i), server.base_url() + "/e" + std::to_string(i) + "?q={}", "#r", {}}});
    // Lives until the function returns, so log lines written during the timed loop go to
    // /dev/null.
    QuietStdout quiet;
    std::size_t merged = 0;
    for (auto _ : state) {
        auto out = testing_support::run_blocking(search_external(std::nullopt, "green tea", "bench", engines));
        merged = interleave_results(out.lists).size();
        // Five answering engines with two links each give 10 merged results; anything else marks
        // the run as failed instead of timing a partial fan-out.
        if (out.answered != 5 || merged != 10) state.SkipWithError("an engine failed");
    }
    state.counters["results"] = static_cast<double>(merged);
}
// A fixed 20 iterations measured in real time, because each iteration mostly waits on the server's
// delays rather than using CPU.
BENCHMARK(BM_FanOutFiveEnginesAt50ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_GenericParseAndSelect500KB(benchmark::State& state) {
    // Built once outside the loop so only extraction is timed.
    const std::string page = results_page(500 * 1024);
    GenericSettings settings{"Bench", "", "main #results, .missing"};
    for (auto _ : state) {
        auto r = extract_generic_results(page, settings);
        if (!r || r->size() != 10) state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(r);
    }
    // Throughput is the page size times the number of iterations.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
    state.counters["page_kb"] = static_cast<double>(page.size()) / 1024.0;
}
BENCHMARK(BM_GenericParseAndSelect500KB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

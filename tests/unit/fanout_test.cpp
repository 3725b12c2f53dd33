// The fan-out: engine order, merging, limits, notations and the agent text.
#include "fake_engine_server.hpp"

#include "search/duration.hpp"
#include "net/async_http.hpp"
#include "search/fanout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <limits>
#include <regex>

using namespace tarnwick;
using namespace std::chrono_literals;
using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using testing_support::RecordedRequest;

namespace {

// Serves "/{name}?d={delay ms}&n={count}" with n links titled "{name}{i}".
FakeReply scripted(const RecordedRequest& req) {
    std::smatch m;
    static const std::regex re(R"(^/(\w+)\?d=(\d+)&n=(\d+))");
    if (!std::regex_search(req.target, m, re)) return {404, "text/html", "", {}};
    std::string body = "<div id=r>";
    for (int i = 1; i <= std::stoi(m[3]); ++i)
        body += "<a href=\"https://" + m[1].str() + ".example/" + std::to_string(i) + "\">" + m[1].str() + ".r" +
                std::to_string(i) + "</a>";
    body += "</div>";
    return {200, "text/html", body, std::chrono::milliseconds(std::stoi(m[2]))};
}

EngineConfig generic(const FakeHttpServer& s, std::string name, int delay_ms, int count) {
    return {GenericEngine{
        name,
        s.base_url() + "/" + name + "?d=" + std::to_string(delay_ms) + "&n=" + std::to_string(count) + "&q={}",
        "#r",
        {}}};
}

ExternalSearchResult fan_out(std::vector<EngineConfig> engines, std::optional<std::size_t> position = std::nullopt) {
    return testing_support::run_blocking(search_external(position, "q", "tw-test", std::move(engines)));
}

std::vector<std::string> titles(const std::vector<ExternalResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.title);
    return out;
}

// "external NAME ..." lines of the captured log, in order.
std::vector<std::string> external_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t e = out.find('\n', pos);
        if (e == std::string::npos) e = out.size();
        std::string line = out.substr(pos, e - pos);
        if (auto at = line.find("external "); at != std::string::npos) lines.push_back(line.substr(at));
        pos = e + 1;
    }
    return lines;
}

// The [elapsed] of a log line in milliseconds (-1 when there is none).
double elapsed_ms(const std::string& line) {
    std::smatch m;
    static const std::regex re(R"(\[(\d+\.\d\d)(s|ms|µs|ns)\])");
    if (!std::regex_search(line, m, re)) return -1;
    double v = std::stod(m[1]);
    std::string unit = m[2];
    return unit == "s" ? v * 1000 : unit == "ms" ? v : unit == "µs" ? v / 1000 : v / 1e6;
}

}  // namespace

TEST(FanOut, ReverseFinishingOrderStillLogsAndMergesInEngineOrder) {
    // Every reply waits until all three requests have arrived: one engine after
    // the other would leave the first waiting for good (a gate timeout).
    FakeHttpServer server([](const RecordedRequest& req) {
        FakeReply r = scripted(req);
        r.hold = true;
        return r;
    });
    server.open_gate_after(3);
    ::testing::internal::CaptureStdout();
    auto out = fan_out({generic(server, "A", 400, 3), generic(server, "B", 200, 1), generic(server, "C", 0, 2)});
    auto lines = external_lines(::testing::internal::GetCapturedStdout());

    EXPECT_EQ(out.answered, 3u);
    EXPECT_EQ(titles(interleave_results(out.lists)),
              (std::vector<std::string>{"A.r1", "B.r1", "C.r1", "A.r2", "C.r2", "A.r3"}));
    EXPECT_EQ(server.gate_timeouts(), 0);  // parallel
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("external A (3 results) [")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("external B (1 results) [")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("external C (2 results) [")) << lines[2];
    // Each line carries its own engine's time, not the time it waited to be collected.
    EXPECT_GE(elapsed_ms(lines[0]), 400);
    EXPECT_GE(elapsed_ms(lines[1]), 200);
    EXPECT_LT(elapsed_ms(lines[1]), elapsed_ms(lines[0]));
    EXPECT_LT(elapsed_ms(lines[2]), elapsed_ms(lines[1]));
}

TEST(FanOut, FailedEngineIsLoggedAndLeftOutButCounted) {
    FakeHttpServer server(scripted);
    EngineConfig broken{GenericEngine{"B", server.base_url() + "/B?d=0&n=2", "#nothing-here", {}}};
    EngineConfig empty = generic(server, "E", 0, 0);
    ::testing::internal::CaptureStdout();
    auto out = fan_out({generic(server, "A", 30, 3), broken, generic(server, "C", 0, 2), empty});
    auto lines = external_lines(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(out.answered, 4u);
    ASSERT_EQ(out.lists.size(), 2u);
    EXPECT_EQ(titles(interleave_results(out.lists)),
              (std::vector<std::string>{"A.r1", "C.r1", "A.r2", "C.r2", "A.r3"}));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(external B \(error\) \[.*\]: no container matched)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(external E \(error\) \[.*\]: no results found)"))) << lines[3];
}

TEST(FanOut, PositionSelectsOneEngineOrNone) {
    FakeHttpServer server(scripted);
    std::vector<EngineConfig> engines = {generic(server, "A", 0, 1), generic(server, "B", 0, 2)};
    ::testing::internal::CaptureStdout();
    auto only_b = fan_out(engines, 1);
    auto beyond = fan_out(engines, 2);
    auto none = fan_out({});
    auto lines = external_lines(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(only_b.answered, 1u);
    ASSERT_EQ(only_b.lists.size(), 1u);
    EXPECT_EQ(titles(only_b.lists[0]), (std::vector<std::string>{"B.r1", "B.r2"}));
    EXPECT_EQ(beyond.answered, 0u);
    EXPECT_TRUE(beyond.lists.empty());
    EXPECT_EQ(none.answered, 0u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FanOut, TimeLimits) {
    // S answers only once the fan-out is over: it must not wait for that reply.
    FakeHttpServer server([](const RecordedRequest& req) {
        FakeReply r = scripted(req);
        r.hold = req.target.starts_with("/S?");
        return r;
    });
    EngineConfig slow = generic(server, "S", 0, 1);
    slow.common().timeout_secs = 0.25f;
    EngineConfig instant = generic(server, "Z", 0, 1);
    instant.common().timeout_secs = 0.0f;
    ::testing::internal::CaptureStdout();
    auto out = fan_out({slow, instant, generic(server, "F", 0, 1)});
    server.open_gate();
    auto lines = external_lines(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(out.answered, 3u);
    EXPECT_EQ(out.lists.size(), 1u);
    EXPECT_EQ(server.gate_timeouts(), 0);  // the fan-out ended before S's reply went out
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(external S \(error\) \[.*\]: timed out after 250ms)")))
        << lines[0];
    EXPECT_GE(elapsed_ms(lines[0]), 250);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(external Z \(error\) \[.*\]: timed out after 0ns)")))
        << lines[1];
}

TEST(FanOut, TaskOutlivingItsRequestRunsOnSilently) {
    namespace asio = boost::asio;
    // L's reply is held until the request has given up, then comes 300 ms later.
    FakeHttpServer server([](const RecordedRequest& req) {
        FakeReply r = scripted(req);
        r.hold = true;
        return r;
    });
    std::vector<EngineConfig> engines = {generic(server, "L", 300, 1)};
    asio::io_context io;
    bool caller_finished = false;
    // The request gives up after 50 ms: its wait is cancelled.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer give_up(io, 50ms);
            auto [order, e1, result, e2] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(io, search_external(std::nullopt, "q", "tw", engines), asio::deferred),
                    give_up.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            EXPECT_EQ(order[0], 1u);
            EXPECT_TRUE(e1);  // the collector was cancelled
            caller_finished = true;
            server.open_gate();
        },
        asio::detached);
    ::testing::internal::CaptureStdout();
    auto started = std::chrono::steady_clock::now();
    io.run();  // returns only when the engine task has ended
    auto ran = std::chrono::steady_clock::now() - started;
    auto lines = external_lines(::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(caller_finished);
    EXPECT_GE(ran, 280ms);  // not cancelled with its request
    EXPECT_EQ(server.replies_sent(), 1);
    EXPECT_EQ(server.gate_timeouts(), 0);
    EXPECT_TRUE(lines.empty()) << lines[0];
}

TEST(FanOut, InterleaveEdgeCases) {
    EXPECT_TRUE(interleave_results({}).empty());
    EXPECT_TRUE(interleave_results({{}, {}}).empty());
    ExternalResult x{"x", "u", std::nullopt, "e"};
    std::vector<std::vector<ExternalResult>> lists = {{}, {x}};
    auto merged = interleave_results(lists);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(lists[1].size(), 1u);  // input untouched
}

TEST(DurationNotation, TwoDecimalsAndExact) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string two, exact;
    };
    std::vector<Case> cases = {
        {0ns, "0.00ns", "0ns"},
        {7ns, "7.00ns", "7ns"},
        {999ns, "999.00ns", "999ns"},
        {1000ns, "1.00µs", "1µs"},
        {850000ns, "850.00µs", "850µs"},
        {1005ns, "1.01µs", "1.005µs"},  // half up
        {1004ns, "1.00µs", "1.004µs"},
        {312'456'789ns, "312.46ms", "312.456789ms"},
        {999'996'000ns, "1000.00ms", "999.996ms"},  // the carry stays in ms
        {999'999'999ns, "1000.00ms", "999.999999ms"},
        {1s, "1.00s", "1s"},
        {2500ms, "2.50s", "2.5s"},
        {5s, "5.00s", "5s"},
        {1'000'000'001ns, "1.00s", "1.000000001s"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "9223372036.85s", "9223372036.854775807s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_duration_two_decimals(c.d), c.two) << c.d.count();
        EXPECT_EQ(format_duration_exact(c.d), c.exact) << c.d.count();
    }
}

TEST(EngineTimeout, ConversionAndFallbacks) {
    auto limit = [](std::optional<float> secs) {
        EngineConfig e{WikipediaEngine{}};
        e.common().timeout_secs = secs;
        return engine_timeout(e).count();
    };
    EXPECT_EQ(limit(std::nullopt), 5'000'000'000);
    EXPECT_EQ(limit(2.5f), 2'500'000'000);
    EXPECT_EQ(limit(0.0f), 0);
    EXPECT_EQ(limit(-0.0f), 0);
    EXPECT_EQ(limit(0.1f), 100'000'001);       // the float's exact value, rounded
    EXPECT_EQ(limit(1.0f / 1024), 976'562);    // 976562.5: tie to even
    EXPECT_EQ(limit(3.0f / 1024), 2'929'688);  // 2929687.5: tie to even
    EXPECT_EQ(limit(1e-10f), 0);               // below half a nanosecond
    EXPECT_EQ(limit(-1.0f), 5'000'000'000);
    EXPECT_EQ(limit(std::nanf("")), 5'000'000'000);
    EXPECT_EQ(limit(std::numeric_limits<float>::infinity()), 5'000'000'000);
    EXPECT_EQ(limit(18446744073709551616.0f), 5'000'000'000);           // 2^64 s
    EXPECT_EQ(limit(1e18f), std::numeric_limits<std::int64_t>::max());  // saturates
}

TEST(RequestUserAgent, PrintableAsciiOnly) {
    EXPECT_EQ(request_user_agent("Mozilla/5.0 (X11; Linux) \"x\"\t~"), "Mozilla/5.0 (X11; Linux) \"x\"\t~");
    EXPECT_EQ(request_user_agent("  padded  "), "  padded  ");
    EXPECT_EQ(request_user_agent("caf\xC3\xA9"), "tarnwick/0.7.1");
    EXPECT_EQ(request_user_agent("a\x7F"), "tarnwick/0.7.1");
    EXPECT_EQ(request_user_agent("a\r\nX-Injected: 1"), "tarnwick/0.7.1");
    EXPECT_EQ(request_user_agent(std::nullopt), "tarnwick/0.7.1");
}

TEST(FanOut, AgentTextReachesEveryEngine) {
    FakeHttpServer server(scripted);
    ::testing::internal::CaptureStdout();
    testing_support::run_blocking(
        search_external(std::nullopt, "q", "Agent/1 <b>", {generic(server, "A", 0, 1), generic(server, "B", 0, 1)}));
    ::testing::internal::GetCapturedStdout();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) EXPECT_EQ(r.header("user-agent"), "Agent/1 <b>");
}

TEST(FanOut, EmptyAgentTextIsSentEmpty) {
    FakeHttpServer server(scripted);
    ::testing::internal::CaptureStdout();
    testing_support::run_blocking(
        search_external(std::nullopt, "q", request_user_agent(""), {generic(server, "A", 0, 1)}));
    ::testing::internal::GetCapturedStdout();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].has_header("user-agent"));
    EXPECT_EQ(reqs[0].header("user-agent"), "");
}

TEST(FanOut, OversizedRepliesFailTheirEngineAtTheBodyCap) {
    // Endless bodies (HTML and JSON) and one just over the cap with a length:
    // each engine fails on its own while the others answer, and reading stops at
    // the cap (plus what socket buffers hold), not at the server's 1 GiB.
    std::string tags;
    for (int i = 0; i < 8192; ++i) tags += "<div>";
    const std::string over(net::kDefaultMaxBodyBytes + 1, ' ');
    auto endless = [](std::string type, std::string body) {
        FakeReply r{200, std::move(type), std::move(body)};
        r.endless = true;
        return r;
    };
    FakeHttpServer server([&](const RecordedRequest& req) {
        if (req.target.starts_with("/endless-html")) return endless("text/html", tags);
        if (req.target.starts_with("/search")) return endless("application/json", "[[[[");
        if (req.target.starts_with("/over")) return FakeReply{200, "text/html", over};
        return scripted(req);
    });
    EngineConfig endless_html{GenericEngine{"H", server.base_url() + "/endless-html?q={}", "#r", {}}};
    EngineConfig endless_json{SearXngEngine{server.base_url(), {}}};
    EngineConfig over_cap{GenericEngine{"O", server.base_url() + "/over?q={}", "#r", {}}};
    // Reaching the cap must not race the time limit on a slow (sanitized, loaded) run.
    for (EngineConfig* e : {&endless_html, &endless_json, &over_cap}) e->common().timeout_secs = 300.0f;
    ::testing::internal::CaptureStdout();
    auto out = fan_out({endless_html, endless_json, over_cap, generic(server, "A", 0, 2)});
    auto lines = external_lines(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(titles(interleave_results(out.lists)), (std::vector<std::string>{"A.r1", "A.r2"}));
    ASSERT_EQ(lines.size(), 4u);
    const std::string too_big = "read body failed: response body larger than 4194304 bytes";
    EXPECT_TRUE(lines[0].starts_with("external H (error) [") && lines[0].ends_with("]: " + too_big)) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("]: searxng " + too_big)) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("external O (error) [") && lines[2].ends_with("]: " + too_big)) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("external A (2 results) [")) << lines[3];
    EXPECT_LT(server.body_bytes_sent(), 64ll << 20);
}

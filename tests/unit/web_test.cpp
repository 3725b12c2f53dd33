// Unit tests of the web module's pieces that need no server: JSON forms, the
// frame channel, the Host check.
#include "web/api_types.hpp"
#include "web/event_stream.hpp"
#include "web/handlers.hpp"
#include "storage/storage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <filesystem>
#include <string>

using namespace tarnwick;
using namespace tarnwick::web;
namespace asio = boost::asio;

namespace {

Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long us) {
    using namespace std::chrono;
    const sys_days date{year{y} / month{mo} / std::chrono::day{d}};
    return Timestamp{duration_cast<microseconds>(date.time_since_epoch()) + hours{h} + minutes{mi} + seconds{s} +
                     microseconds{us}};
}

}  // namespace

TEST(WebJson, CreatedAtForms) {
    EXPECT_EQ(created_at_json(at(2025, 3, 1, 9, 5, 0, 0)), "2025-03-01T09:05:00Z");
    EXPECT_EQ(created_at_json(at(2025, 3, 1, 9, 5, 0, 250000)), "2025-03-01T09:05:00.250Z");
    EXPECT_EQ(created_at_json(at(2025, 3, 1, 9, 5, 0, 250125)), "2025-03-01T09:05:00.250125Z");
    // Browser history reaches back before 1970 (and before the nanosecond clock range).
    EXPECT_EQ(created_at_json(at(1601, 1, 1, 0, 0, 0, 1)), "1601-01-01T00:00:00.000001Z");
    EXPECT_EQ(created_at_json(at(1969, 12, 31, 23, 59, 59, 999000)), "1969-12-31T23:59:59.999Z");
    const auto nine = [](Timestamp t, std::chrono::nanoseconds ns) { return Timestamp::from_parts(t.whole_seconds(), ns); };
    EXPECT_EQ(created_at_json(nine(at(2025, 3, 1, 9, 5, 0, 0), std::chrono::nanoseconds{123456789})),
              "2025-03-01T09:05:00.123456789Z");
    EXPECT_EQ(created_at_json(nine(at(2025, 3, 1, 9, 5, 0, 0), std::chrono::nanoseconds{500})),
              "2025-03-01T09:05:00.000000500Z");
    EXPECT_EQ(created_at_json(nine(at(1601, 1, 1, 0, 0, 0, 0), std::chrono::nanoseconds{1})),
              "1601-01-01T00:00:00.000000001Z");
}

TEST(WebJson, ItemKeyOrderAndNulls) {
    BookmarkResult b;
    b.id = 7;
    b.title = "<b>\"Tea\" & 'co'</b>";
    b.url = "https://example.org/?a=1&b=2";
    b.source = "history";
    b.created_at = at(2025, 3, 1, 9, 5, 0, 0);
    EXPECT_EQ(dump_compact(to_json(SearchApiResult{b})),
              R"({"type":"bookmark","id":7,"title":"<b>\"Tea\" & 'co'</b>","url":"https://example.org/?a=1&b=2",)"
              R"("description":null,"source":"history","tags":null,"created_at":"2025-03-01T09:05:00Z"})");
    ExternalResult e{"T", "https://x.test/", std::string("d\nline"), "wikipedia.en"};
    EXPECT_EQ(dump_compact(to_json(SearchApiResult{e})),
              R"({"type":"external","title":"T","url":"https://x.test/","description":"d\nline","engine":"wikipedia.en"})");
}

TEST(WebJson, DocumentsAndInvalidUtf8) {
    SearchDocument doc;
    doc.query = "tea\xff";
    doc.page = 2;
    doc.page_size = 20;
    doc.total_results = 41;
    doc.total_pages = total_pages_for(41, 20);
    doc.page_time_ms = std::numeric_limits<double>::infinity();
    EXPECT_EQ(dump_compact(search_document_json(doc)),
              "{\"query\":\"tea\xef\xbf\xbd\",\"page\":2,\"page_size\":20,\"total_results\":41,\"total_pages\":3,"
              "\"page_time_ms\":null,\"results\":[]}");
    EXPECT_EQ(dump_compact(bang_document_json("!w tea", "tea", "https://w.test/?q=tea")),
              R"({"type":"bang","trigger":"!w tea","query":"tea","redirect_url":"https://w.test/?q=tea"})");
    EXPECT_EQ(total_pages_for(0, 20), 0u);
    EXPECT_EQ(total_pages_for(40, 20), 2u);
    EXPECT_EQ(total_pages_for(1, 1), 1u);
}

TEST(WebEvents, FrameFormsAndSingleBodies) {
    EXPECT_EQ(format_sse_event("done", "{}"), "event: done\ndata: {}\n\n");
    asio::io_context ioc;
    std::vector<std::string> pieces;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            auto bang = bang_event_stream("tea", "https://w.test/?q=tea", "!w tea");
            while (auto p = co_await bang->next()) pieces.push_back(*p);
            auto done = done_event_stream();
            while (auto p = co_await done->next()) pieces.push_back(*p);
        },
        asio::detached);
    ioc.run();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0],
              "event: bang\ndata: {\"query\":\"tea\",\"redirect_url\":\"https://w.test/?q=tea\",\"trigger\":\"!w tea\"}\n\n");
    EXPECT_EQ(pieces[1], "event: done\ndata: {}\n\n");
}

// Frames queued before the last sender goes away are all delivered, in order,
// and the body then ends; a sender beyond the capacity waits for the reader.
TEST(WebEvents, ChannelDrainsAfterLastSenderAndAppliesBackPressure) {
    asio::io_context ioc;
    auto ch = make_frame_channel(ioc.get_executor(), 2);
    std::vector<std::string> got;
    int sent = 0;
    asio::co_spawn(
        ioc,
        [&, tx = std::move(ch.sender)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < 5; ++i) {
                EXPECT_TRUE(co_await tx.send(std::to_string(i)));
                ++sent;
            }
        },
        asio::detached);
    ioc.run_one();  // the producer fills the channel and waits
    ioc.poll();
    EXPECT_EQ(sent, 2);
    asio::co_spawn(
        ioc,
        [&, rx = ch.receiver]() -> asio::awaitable<void> {
            while (auto f = co_await rx->next()) got.push_back(*f);
        },
        asio::detached);
    ioc.run();
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// A waiting receiver wakes when the last sender is dropped without sending.
TEST(WebEvents, WaitingReceiverEndsWhenSendersVanish) {
    asio::io_context ioc;
    auto ch = make_frame_channel(ioc.get_executor());
    bool ended = false;
    asio::co_spawn(
        ioc,
        [&, rx = ch.receiver]() -> asio::awaitable<void> {
            auto f = co_await rx->next();
            ended = !f.has_value();
        },
        asio::detached);
    ch.receiver.reset();
    ioc.poll();
    EXPECT_FALSE(ended);
    FrameSender copy = ch.sender;
    ch.sender.reset();
    ioc.poll();
    EXPECT_FALSE(ended);  // one sender is still there
    copy.reset();
    ioc.run();
    EXPECT_TRUE(ended);
}

// Once the receiver is gone every send fails at once, also one that was waiting.
TEST(WebEvents, SendsFailOnceTheReceiverIsGone) {
    asio::io_context ioc;
    auto ch = make_frame_channel(ioc.get_executor(), 1);
    std::vector<bool> results;
    asio::co_spawn(
        ioc,
        [&, tx = ch.sender]() mutable -> asio::awaitable<void> {
            results.push_back(co_await tx.send("a"));
            results.push_back(co_await tx.send("b"));  // waits: the channel is full
            results.push_back(co_await tx.send("c"));
        },
        asio::detached);
    ioc.poll();
    EXPECT_EQ(results.size(), 1u);
    ch.receiver.reset();
    ioc.run();
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
}

TEST(WebHost, LoopbackNames) {
    for (const char* ok : {"localhost", "LocalHost:8080", "127.0.0.1", "127.0.0.1:1", "[::1]", "[::1]:8080", "localhost:"}) {
        EXPECT_TRUE(is_loopback_host(ok)) << ok;
    }
    for (const char* bad : {"evil.test", "evil.test:8080", "localhost.evil.test", "127.0.0.2", "[::2]:80", "[::1]x",
                            "127.0.0.1:80:80", "localhost:8o", "", "0.0.0.0", "127.0.0.1.nip.io"}) {
        EXPECT_FALSE(is_loopback_host(bad)) << bad;
    }
}

TEST(WebCrossSite, OnlyThisServersOwnPagesAndNonBrowserClients) {
    struct Case {
        std::optional<std::string_view> fetch_site, origin, host;
        bool cross;
    };
    const std::optional<std::string_view> none;
    const Case cases[] = {
        {none, none, "127.0.0.1:8080", false},  // curl, scripts
        {none, none, none, false},
        {"none", none, "localhost:8080", false},         // the address bar, a bookmark
        {"same-origin", none, "localhost:8080", false},  // the page's own form and stream
        {"same-origin", "http://localhost:8080", "LocalHost:8080", false},
        {none, "http://127.0.0.1", "127.0.0.1:80", false},
        {none, "HTTP://[::1]:8080", "[::1]:8080", false},
        {"cross-site", none, "localhost:8080", true},
        {"same-site", none, "localhost:8080", true},  // another port of this machine
        {"Same-Origin", none, "localhost:8080", true},
        {"", none, "localhost:8080", true},  // the header repeated
        {none, "http://evil.example", "localhost:8080", true},
        {"none", "http://evil.example", "localhost:8080", true},
        {none, "null", "localhost:8080", true},
        {none, "", "localhost:8080", true},
        {none, "http://localhost:8080", "127.0.0.1:8080", true},
        {none, "http://localhost:8081", "localhost:8080", true},
        {none, "http://localhost", "localhost:8080", true},
        {none, "https://localhost:8080", "localhost:8080", true},
        {none, "http://localhost:8080/", "localhost:8080", true},
        {none, "http://[::1]", "[::1]:8080", true},
        {none, "http://localhost:8080", none, true},
    };
    for (const Case& c : cases) {
        Request r;
        r.fetch_site = c.fetch_site;
        r.origin = c.origin;
        r.host = c.host;
        EXPECT_EQ(is_cross_site(r), c.cross) << c.fetch_site.value_or("-") << " " << c.origin.value_or("-") << " "
                                             << c.host.value_or("-");
    }
}

TEST(WebRoutes, TableOrder) {
    std::vector<std::string> names, paths;
    for (const auto& r : route_table()) {
        names.emplace_back(r.name);
        paths.emplace_back(r.path);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"index", "search", "api_search", "search_stream", "opensearch"}));
    EXPECT_EQ(paths, (std::vector<std::string>{"/", "/search", "/api/search", "/api/search/stream", "/opensearch.xml"}));
}

namespace {

// The server's connection on a temporary file of 200 rows.
struct PoolFixture {
    PoolFixture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tw pool a&b#c%XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        auto s = Storage::open(dir / "a&b#c%.db");
        EXPECT_TRUE(s.ok());
        for (int i = 0; i < 200; ++i) {
            BookmarkRecord r;
            r.title = "tea " + std::to_string(i) + " ab cd";
            r.url = "https://t/" + std::to_string(i);
            EXPECT_TRUE(s->insert_bookmark(r).ok());
        }
        pool = std::make_shared<DbPool>(std::make_unique<Storage>(std::move(*s)));
    }
    ~PoolFixture() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::shared_ptr<DbPool> pool;
};

std::string many_prefixes(int n) {
    std::string q;
    for (int i = 0; i < n; ++i) q += (i ? " OR " : "") + std::string{char('a' + i % 26), char('a' + i / 26 % 26)} + "*";
    return q;
}

}  // namespace

TEST(WebDbPool, LimitedCallsStopForTheirClientTheDeadlineAndTheServer) {
    PoolFixture f;
    const std::string costly = many_prefixes(60);
    using Clock = DbPool::Clock;

    // A call that got the connection after its request's deadline still runs a
    // cheap query.
    {
        auto c = f.pool->conn({Clock::now() - std::chrono::hours(1), {}});
        EXPECT_FALSE(c.stopped());
        EXPECT_EQ(*c->count_matching("tea"), 200);
    }
    // The client goes away while the query runs: it stops, and the next call
    // on the connection runs unhindered.
    {
        int asked = 0;
        auto c = f.pool->conn({Clock::time_point::max(), [&] { return ++asked > 2; }});
        EXPECT_FALSE(c.stopped());
        EXPECT_FALSE(c->count_matching(costly).ok());
        EXPECT_TRUE(c.stopped());
    }
    EXPECT_EQ(*f.pool->conn()->count_matching(costly), 200);
    // A forced stop: later limited calls do not start.
    f.pool->stop();
    EXPECT_TRUE(f.pool->conn({Clock::time_point::max(), {}}).stopped());
}

TEST(WebDbPool, AThreadDoesNotQueueBehindAConnectionInUse) {
    PoolFixture f;
    auto created = DbPool::create(f.dir / "a&b#c%.db", 2);
    ASSERT_TRUE(created.ok()) << created.error().message;
    auto pool = *created;
    ASSERT_EQ(pool->size(), 2u);
    const DbPool::QueryLimits open{DbPool::Clock::time_point::max(), {}};
    // One call holds a connection (a slow query, say) while another thread
    // searches: it gets the other connection and its answer.
    std::optional<DbPool::Guard> held(pool->conn(open));
    auto other = std::async(std::launch::async, [&] { return *pool->conn(open)->count_matching("tea"); });
    const bool answered = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    held.reset();
    ASSERT_TRUE(answered);
    EXPECT_EQ(other.get(), 200);
    // Both connections see a row written through either of them.
    BookmarkRecord r;
    r.title = "tea <b>new</b> \"q\"";
    r.url = "https://t/new?a=1&b=2";
    ASSERT_TRUE(pool->conn()->insert_bookmark(r).ok());
    auto a = pool->conn(open);
    auto b = std::async(std::launch::async, [&] { return *pool->conn(open)->count_matching("tea"); });
    EXPECT_EQ(*a->count_matching("tea"), 201);
    EXPECT_EQ(b.get(), 201);
}

// The set-up failures come back as the whole line the program stops with,
// before any listener is bound; the process goes on.
TEST(WebServer, SetUpFailuresAreReturned) {
    PoolFixture f;
    struct Case {
        std::filesystem::path db;
        std::size_t workers, page_size;
        std::string starts_with;
    };
    const Case cases[] = {
        {f.dir / "no" / "such" / "a&b#c%.db", 2, 20, "Failed to initialize database: "},
        {f.dir / "a&b#c%.db", 0, 20, "workers must be greater than 0"},
        {f.dir / "a&b#c%.db", 2, 0, "page_size must be greater than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.starts_with);
        ServerConfig config;
        config.bind_address = "127.0.0.1";
        config.port = 0;
        config.workers = c.workers;
        config.page_size = c.page_size;
        auto r = run_server(config, c.db, std::make_shared<SharedEngines>(std::vector<EngineConfig>{}), {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message.rfind(c.starts_with, 0), 0u) << r.error().message;
        if (c.workers == 0 || c.page_size == 0) {
            EXPECT_EQ(r.error().message, c.starts_with);
        }
    }
}

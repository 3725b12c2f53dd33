// Unit tests of the web module's pieces that need no server: JSON forms, the
// frame channel, the Host check.
#include "web/api_types.hpp"
#include "web/event_stream.hpp"
#include "web/handlers.hpp"
#include "web/local_search.hpp"
#include "web/result_cache.hpp"
#include "web/server.hpp"
#include "storage/query_bounds.hpp"
#include "storage/storage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    const auto nine = [](Timestamp t, std::chrono::nanoseconds ns) {
        return Timestamp::from_parts(t.whole_seconds(), ns);
    };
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
    EXPECT_EQ(
        dump_compact(to_json(SearchApiResult{e})),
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
    EXPECT_EQ(
        pieces[0],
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
    for (const char* ok :
         {"localhost", "LocalHost:8080", "127.0.0.1", "127.0.0.1:1", "[::1]", "[::1]:8080", "localhost:"}) {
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
        EXPECT_EQ(is_cross_site(r), c.cross)
            << c.fetch_site.value_or("-") << " " << c.origin.value_or("-") << " " << c.host.value_or("-");
    }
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

// A NEAR group as large as the bounds let through: every row costs the engine
// work for each pair of its phrases.
std::string largest_near_group() {
    std::string q = "NEAR(";
    for (std::size_t i = 0; i < kQueryBounds.near_phrases; ++i) q += "tea ";
    return q + ")";
}

}  // namespace

TEST(WebDbPool, LimitedCallsStopForTheirClientTheDeadlineAndTheServer) {
    PoolFixture f;
    const std::string costly = largest_near_group();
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

TEST(WebDbPool, FinishLeavesAStuckJobRunningAndEndsTheThreadsOnceItIsDone) {
    PoolFixture f;
    std::size_t busy = 9;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    f.pool->post([&started, released] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    EXPECT_FALSE(f.pool->finish(std::chrono::milliseconds(1), busy));
    EXPECT_EQ(busy, 1u);
    release.set_value();
    EXPECT_TRUE(f.pool->finish(std::chrono::hours(1), busy));
    EXPECT_EQ(busy, 0u);
    // Later jobs run on the caller's thread.
    bool ran = false;
    f.pool->post([&ran] { ran = true; });
    EXPECT_TRUE(ran);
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
TEST(WebRoutes, FiveGetPathsEachToItsHandler) {
    // The loop outlives the pool: a store thread may still be inside its post to
    // the loop when the last handler has run, until the pool joins it.
    asio::io_context ioc(1);
    PoolFixture f;
    AppData app;
    app.db = f.pool;
    app.engines = std::make_shared<SharedEngines>(std::vector<EngineConfig>{});
    ServerConfig config;
    config.bind_address = "127.0.0.1";
    config.page_size = 20;
    config.workers = 1;
    config.port = 8080;
    app.config = std::make_shared<const ServerConfig>(config);
    app.shortcuts = std::make_shared<const ShortcutTable>();
    struct Case {
        std::string_view method, target;
        std::optional<std::string_view> fetch_site;
        unsigned status;
        std::string_view content_type;
    };
    const std::optional<std::string_view> same, other{"cross-site"};
    const Case cases[] = {
        {"GET", "/", same, 200, "text/html"},
        {"GET", "/?q=tea", other, 200, "text/html"},  // the index runs no search: other sites may link it
        {"GET", "/opensearch.xml", same, 200, "application/opensearchdescription+xml"},
        {"GET", "/api/search?q=tea", same, 200, "application/json"},
        // The three search routes, refused to another site's page before their handler runs.
        {"GET", "/search?q=tea", other, 403, ""},
        {"GET", "/api/search?q=tea", other, 403, ""},
        {"GET", "/api/search/stream?q=tea", other, 403, ""},
        // Literal paths, GET only.
        {"HEAD", "/", same, 404, ""},
        {"POST", "/search", same, 404, ""},
        {"GET", "/search/", same, 404, ""},
        {"GET", "/API/search", same, 404, ""},
        {"GET", "/api", same, 404, ""},
        {"GET", "/favicon.ico", same, 404, ""},
        {"GET", "", same, 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        Request r;
        r.method = c.method;
        r.target = c.target;
        r.fetch_site = c.fetch_site;
        std::optional<Reply> reply;
        asio::co_spawn(ioc, handle_request(app, r), [&](std::exception_ptr e, Reply got) {
            EXPECT_FALSE(e);
            reply = std::move(got);
        });
        ioc.restart();
        ioc.run();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->content_type, c.content_type);
        if (c.status != 200) {
            EXPECT_EQ(reply->body, "");
        }
    }
}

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
        ServeSettings settings;
        settings.server.bind_address = "127.0.0.1";
        settings.server.port = 0;
        settings.server.workers = c.workers;
        settings.server.page_size = c.page_size;
        settings.db_path = c.db;
        auto r = run_serve(std::move(settings));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message.rfind(c.starts_with, 0), 0u) << r.error().message;
        if (c.workers == 0 || c.page_size == 0) {
            EXPECT_EQ(r.error().message, c.starts_with);
        }
    }
}
namespace {

std::shared_ptr<const LocalResults> results_of(std::size_t rows, std::size_t title_bytes) {
    auto r = std::make_shared<LocalResults>();
    r->total = rows;
    for (std::size_t i = 0; i < rows; ++i) r->rows.emplace_back().title = std::string(title_bytes, 't');
    return r;
}

std::vector<std::int32_t> ids(const LocalResults& r) {
    std::vector<std::int32_t> v;
    for (const auto& row : r.rows) v.push_back(row.id);
    return v;
}

}  // namespace

TEST(WebResultCache, LeastRecentlyUsedWithinBoundsAndOneEpoch) {
    const auto one = results_of(1, 10);
    const std::size_t unit = ResultCache::cost("k0", *one);
    {  // the entry bound: the least recently used entry goes
        ResultCache c(2, 1 << 20);
        c.put("k0", 1, one);
        c.put("k1", 1, one);
        ASSERT_TRUE(c.find("k0", 1));
        c.put("k2", 1, one);
        EXPECT_TRUE(c.find("k0", 1));
        EXPECT_FALSE(c.find("k1", 1));
        EXPECT_TRUE(c.find("k2", 1));
        EXPECT_EQ(c.size(), 2u);
    }
    {  // the byte bound, and results larger than it by themselves
        ResultCache c(100, 2 * unit);
        c.put("k0", 1, one);
        c.put("k1", 1, one);
        c.put("k2", 1, one);
        EXPECT_EQ(c.size(), 2u);
        EXPECT_LE(c.bytes(), 2 * unit);
        EXPECT_FALSE(c.find("k0", 1));
        c.put("big", 1, results_of(3, 10));
        EXPECT_FALSE(c.find("big", 1));
        EXPECT_EQ(c.size(), 2u);
    }
    {  // a later epoch drops everything; an earlier one neither finds nor stores
        ResultCache c(100, 1 << 20);
        c.put("k0", 2, one);
        EXPECT_FALSE(c.find("k0", 1));
        c.put("k1", 1, one);
        EXPECT_FALSE(c.find("k1", 2));
        EXPECT_TRUE(c.find("k0", 2));
        EXPECT_FALSE(c.find("k0", 3));
        EXPECT_EQ(c.size(), 0u);
        EXPECT_EQ(c.bytes(), 0u);
    }
}

TEST(WebResultCache, OneReaderPerSearchAndEpoch) {
    ResultCache c(100, 1 << 20);
    ASSERT_TRUE(c.claim("k", 1));
    EXPECT_TRUE(c.claim("k", 2));  // a reading of an earlier epoch holds up no one
    // A second caller comes back once the reader has stored and released, and
    // finds what was read (or, arriving later, finds it first).
    auto second = std::async(std::launch::async, [&] {
        const bool claimed = c.claim("k", 2);
        const bool found = c.find("k", 2) != nullptr;
        if (claimed) c.release("k");
        return found;
    });
    c.put("k", 2, results_of(1, 10));
    c.release("k");
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(c.claim("k", 2));
    c.release("k");
}

namespace {

// Limits whose stop check lets a call start and stops its first statement: a
// search under them finds rows only in the cache.
DbPool::QueryLimits cache_only() {
    auto asked = std::make_shared<int>(0);
    return {DbPool::Clock::time_point::max(), [asked] { return ++*asked > 1; }};
}

}  // namespace

TEST(WebLocalSearch, CachedUntilACommitOfAnotherConnection) {
    PoolFixture f;
    auto created = DbPool::create(f.dir / "a&b#c%.db", 2);
    ASSERT_TRUE(created.ok()) << created.error().message;
    auto pool = *created;
    const DbPool::QueryLimits open{DbPool::Clock::time_point::max(), {}};
    for (const LocalQuery& q : {LocalQuery{"tea", 2, 7, 3.0}, LocalQuery{"", 3, 5, 3.0}}) {
        SCOPED_TRACE(q.query);
        const LocalResults fresh = search_local_now(*pool, open, q);
        ASSERT_EQ(fresh.total, 200u);
        ASSERT_EQ(fresh.rows.size(), q.page_size);
        const LocalResults cached = search_local_now(*pool, cache_only(), q);
        EXPECT_EQ(cached.total, fresh.total);
        EXPECT_EQ(ids(cached), ids(fresh));
        // Another page or size is another search.
        EXPECT_EQ(search_local_now(*pool, cache_only(), {q.query, q.page + 1, q.page_size, 3.0}).total, 0u);
        EXPECT_EQ(search_local_now(*pool, cache_only(), {q.query, q.page, q.page_size + 1, 3.0}).total, 0u);
    }
    // A row written by another connection: the cache is of no use any more.
    auto writer = Storage::open(f.dir / "a&b#c%.db");
    ASSERT_TRUE(writer.ok());
    BookmarkRecord r;
    r.title = "tea <b>late</b> \"q\"";
    r.url = "https://t/late?a=1&b=2";
    ASSERT_TRUE(writer->insert_bookmark(r).ok());
    EXPECT_EQ(search_local_now(*pool, cache_only(), {"tea", 2, 7, 3.0}).total, 0u);
    EXPECT_EQ(search_local_now(*pool, open, {"tea", 2, 7, 3.0}).total, 201u);
    EXPECT_EQ(search_local_now(*pool, open, {"", 1, 500, 3.0}).rows.size(), 201u);
}

TEST(WebLocalSearch, ACallCutShortIsNotCached) {
    PoolFixture f;
    const LocalQuery q{"tea", 1, 10, 3.0};
    const LocalResults cut = search_local_now(*f.pool, cache_only(), q);
    EXPECT_EQ(cut.total, 0u);
    EXPECT_EQ(f.pool->results().size(), 0u);
    const DbPool::QueryLimits open{DbPool::Clock::time_point::max(), {}};
    EXPECT_EQ(search_local_now(*f.pool, open, q).total, 200u);
    EXPECT_EQ(f.pool->results().size(), 1u);
    // A forced stop: nothing is read, not even from the cache.
    f.pool->stop();
    EXPECT_EQ(search_local_now(*f.pool, open, q).total, 0u);
}

namespace {

// Searches of the first ten of the fixture's 200 rows, run side by side on one
// loop by a pool of two store threads: `order` records who answered when, and
// each answer releases the searches held by `held()` limits.
struct SideBySide {
    PoolFixture f;
    // The loop outlives the pool: a store thread may still be inside its post to
    // the loop when the last handler has run, until the pool joins it.
    asio::io_context ioc{1};
    std::shared_ptr<DbPool> pool;
    std::string error;
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> order;

    SideBySide() {
        auto created = DbPool::create(f.dir / "a&b#c%.db", 2);
        if (created)
            pool = *created;
        else
            error = created.error().message;
    }

    // Limits under which a search holds its store thread from its first
    // statement on until another search has answered (or a minute has passed,
    // when it would have been queued behind the held one).
    DbPool::QueryLimits held() {
        auto asked = std::make_shared<int>(0);
        return {DbPool::Clock::time_point::max(), [this, asked] {
                    std::unique_lock lock(m);
                    if (++*asked == 2) cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
                    return false;
                }};
    }

    void spawn(std::string name, DbPool::QueryLimits limits, std::string query) {
        asio::co_spawn(ioc, run(std::move(name), std::move(limits), LocalQuery{std::move(query), 1, 10, 3.0}),
                       asio::detached);
    }

    asio::awaitable<void> run(std::string name, DbPool::QueryLimits limits, LocalQuery q) {
        LocalResults r = co_await search_local(*pool, std::move(limits), std::move(q));
        EXPECT_EQ(r.total, 200u) << name;
        EXPECT_EQ(r.rows.size(), 10u) << name;
        order.push_back(name);
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

}  // namespace

TEST(WebLocalSearch, ACheapSearchIsNotQueuedBehindASlowOne) {
    SideBySide s;
    ASSERT_TRUE(s.pool) << s.error;
    s.spawn("slow", s.held(), "tea");
    s.spawn("cheap", {DbPool::Clock::time_point::max(), {}}, "ab");
    s.ioc.run();
    EXPECT_EQ(s.order, (std::vector<std::string>{"cheap", "slow"}));
}

// Costly searches that hold every store thread (more of them than threads) do
// not keep a cheap search waiting: the pool starts store threads for the calls
// that wait, and the cheap one is answered while the costly ones still run.
TEST(WebLocalSearch, CostlySearchesDoNotHoldACheapOneBehindThem) {
    SideBySide s;
    ASSERT_TRUE(s.pool) << s.error;
    const std::size_t costly_searches = s.pool->size() + 2;
    for (std::size_t i = 0; i < costly_searches; ++i) s.spawn("costly", s.held(), "tea");
    s.spawn("cheap", {DbPool::Clock::time_point::max(), {}}, "ab");
    s.ioc.run();
    ASSERT_EQ(s.order.size(), costly_searches + 1);
    // Every costly one was still held when the cheap one answered.
    EXPECT_EQ(s.order.front(), "cheap");
    EXPECT_GT(s.pool->store_threads(), s.pool->size());
}

// A search cut short between its count and its page, or during the page, finds
// nothing: never the count of every match beside an empty page.
TEST(WebLocalSearch, ACutSearchFindsNothingRatherThanACountWithoutItsPage) {
    PoolFixture f;
    const auto never = DbPool::Clock::time_point::max();
    int asked = 0;
    {
        auto c = f.pool->conn({never, [&] { return ++asked, false; }});
        ASSERT_EQ(*c->count_matching("tea"), 200);
    }
    // The checks of one search: one before the count, `asked` during it, one
    // when it ends, one before the page, then those of the page.
    for (int stop_at : {asked + 2, asked + 3, asked + 4}) {
        SCOPED_TRACE(stop_at);
        auto n = std::make_shared<int>(0);
        const LocalResults r =
            search_local_now(*f.pool, {never, [n, stop_at] { return ++*n >= stop_at; }}, LocalQuery{"tea", 1, 10, 3.0});
        EXPECT_EQ(r.total, 0u);
        EXPECT_TRUE(r.rows.empty());
    }
    const LocalResults whole = search_local_now(*f.pool, {never, {}}, LocalQuery{"tea", 1, 10, 3.0});
    EXPECT_EQ(whole.total, 200u);
    EXPECT_EQ(whole.rows.size(), 10u);
}

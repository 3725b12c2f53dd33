// The content fetcher and the blocking HTTP client against a small HTTP server on
// loopback that each test starts itself.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "fetch/content_fetcher.hpp"
#include "common/time_text.hpp"
#include "net/http_client.hpp"
#include "loopback_server.hpp"
#include "stderr_capture.hpp"
#include "spawn_listening.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- a tiny HTTP/1.1 server on 127.0.0.1, on the shared loopback listener ----

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay_head{0};  // before anything is sent
    std::chrono::milliseconds delay_body{0};  // after the head, before the body
    bool drop = false;                        // close without answering
};

struct Request {
    std::string path;                            // with the query
    std::map<std::string, std::string> headers;  // lower-case names
};

class FakeServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    FakeServer() : server_([this](int c, const testing_support::RequestHead& head) { serve(c, head); }) {
        if (!server_.listening()) throw std::runtime_error("cannot listen on loopback");
    }

    void route(const std::string& path, Handler h) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(h);
    }
    void route(const std::string& path, Reply r) {
        route(path, [r](const Request&) { return r; });
    }

    int port() const { return server_.port(); }
    std::string base() const { return server_.base_url(); }

    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int count(const std::string& path) {
        int n = 0;
        for (const auto& r : requests())
            if (r.path == path) ++n;
        return n;
    }

private:
    void sleep_for(std::chrono::milliseconds d) {
        auto until = std::chrono::steady_clock::now() + d;
        while (!server_.stopping() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    }

    void serve(int c, const testing_support::RequestHead& head) {
        Request req;
        req.path = head.target;
        for (const auto& [name, value] : head.headers) req.headers[name] = value;
        Handler h;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
            std::string route = req.path.substr(0, req.path.find('?'));
            auto it = routes_.find(route);
            if (it != routes_.end()) h = it->second;
        }
        Reply r = h ? h(req) : Reply{404, {{"Content-Type", "text/html"}}, "<html><body>Not Found</body></html>"};
        if (r.drop) return;
        sleep_for(r.delay_head);
        std::string out =
            fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\nContent-Length: {}\r\n", r.status, r.body.size());
        for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
        out += "\r\n";
        (void)testing_support::send_all(c, out);
        sleep_for(r.delay_body);
        (void)testing_support::send_all(c, r.body);
    }

    std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<Request> requests_;
    testing_support::LoopbackServer server_;  // last: its connections use everything above
};

Reply html(std::string body, int status = 200) {
    return Reply{status, {{"Content-Type", "text/html"}}, std::move(body)};
}
Reply text(std::string body) { return Reply{200, {{"Content-Type", "text/plain"}}, std::move(body)}; }
Reply redirect(std::string to) { return Reply{302, {{"Location", std::move(to)}}, ""}; }
// A literal with NUL bytes in it, whole.
template <std::size_t N>
std::string bytes(const char (&s)[N]) {
    return std::string(s, N - 1);
}

using testing_support::StderrCapture;

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fmt::format("tw-fetch-a&b#c%-{}-{}", ::getpid(), counter_++);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        cache_ = dir_ / "robots_cache.json";
    }
    void TearDown() override { fs::remove_all(dir_); }

    FetcherOptions quick() {
        FetcherOptions o;
        o.connect_timeout = 2000ms;
        o.transfer_timeout = 3000ms;
        return o;
    }

    std::unique_ptr<ContentFetcher> make(FetcherOptions o) {
        auto f = ContentFetcher::create(cache_, std::move(o));
        EXPECT_TRUE(f.ok());
        return std::move(*f);
    }
    std::unique_ptr<ContentFetcher> make() { return make(quick()); }

    std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write_file(const fs::path& p, const std::string& s) {
        std::ofstream out(p, std::ios::binary);
        out << s;
    }
    std::vector<std::string> dir_names() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        return names;
    }

    static inline int counter_ = 0;
    fs::path dir_;
    fs::path cache_;
};

TEST_F(FetchTest, FetchesPagesUnderRobotsAndCachesTheRobotsFile) {
    FakeServer s;
    s.route("/robots.txt", text("User-agent: *\nDisallow: /private\n"));
    s.route("/page", html("<h1>Hello</h1><p>a <b>bold</b> page</p>"));
    s.route("/other", html("<p>second</p>"));
    s.route("/private/x", html("<p>secret</p>"));
    {
        auto f = make();
        StderrCapture err;
        EXPECT_EQ(f->fetch_content(s.base() + "/page"), std::optional<std::string>("# Hello\n\na **bold** page"));
        EXPECT_EQ(f->fetch_content(s.base() + "/other"), std::optional<std::string>("second"));
        EXPECT_EQ(f->fetch_content(s.base() + "/private/x"), std::nullopt);
        EXPECT_EQ(err.text(),
                  fmt::format("Warning: failed to fetch URL '{}/private/x': blocked by robots.txt\n", s.base()));
        auto r = f->fetch(s.base() + "/private/x");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "blocked by robots.txt");
    }
    EXPECT_EQ(s.count("/robots.txt"), 1);
    EXPECT_EQ(s.count("/private/x"), 0);
    for (const auto& r : s.requests()) EXPECT_EQ(r.headers.at("user-agent"), "tarnwick/0.7.1") << r.path;

    // The cache file: compact JSON keyed by host, without the port.
    std::string file = read_file(cache_);
    auto doc = nlohmann::json::parse(file);
    ASSERT_TRUE(doc.contains("127.0.0.1")) << file;
    EXPECT_EQ(doc["127.0.0.1"]["body"], "User-agent: *\nDisallow: /private\n");
    EXPECT_EQ(file.find(' '), file.find("User-agent: *") + 11);  // the only spaces are inside the body
    EXPECT_NE(file.back(), '\n');

    // A second fetcher reads the file and asks for no robots.txt.
    {
        auto f = make();
        EXPECT_TRUE(f->fetch_content(s.base() + "/page"));
    }
    EXPECT_EQ(s.count("/robots.txt"), 1);
    EXPECT_EQ(dir_names(), std::vector<std::string>{"robots_cache.json"});  // no temporary file left
}

TEST_F(FetchTest, RobotsGroupForTheProductTokenApplies) {
    FakeServer s;
    s.route("/robots.txt", text("User-agent: *\nAllow: /\n\nUser-agent: Tarnwick/1.0\nDisallow: /\n"));
    s.route("/page", html("<p>x</p>"));
    auto f = make();
    auto r = f->fetch(s.base() + "/page");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "blocked by robots.txt");
}

TEST_F(FetchTest, RobotsFailuresAllowEverythingAndAreNotRetried) {
    FakeServer s;
    Reply dropped;
    dropped.drop = true;
    s.route("/robots.txt", dropped);
    s.route("/a", html("<p>a</p>"));
    s.route("/b", html("<p>b</p>"));
    {
        auto f = make();
        EXPECT_EQ(f->fetch_content(s.base() + "/a"), std::optional<std::string>("a"));
        EXPECT_EQ(f->fetch_content(s.base() + "/b"), std::optional<std::string>("b"));
        auto cache = f->robots_cache_snapshot();
        ASSERT_EQ(cache.count("127.0.0.1"), 1u);
        EXPECT_EQ(cache["127.0.0.1"].body, "");
    }
    EXPECT_EQ(s.count("/robots.txt"), 1);

    // A 404 robots.txt with an HTML body is stored as it is, and holds no rules.
    FakeServer s2;
    s2.route("/page", html("<p>ok</p>"));
    fs::remove(cache_);
    auto f = make();
    EXPECT_TRUE(f->fetch_content(s2.base() + "/page"));
    EXPECT_EQ(f->robots_cache_snapshot()["127.0.0.1"].body, "<html><body>Not Found</body></html>");
}

TEST_F(FetchTest, ErrorPagesRedirectsAndRefusedSchemes) {
    FakeServer s;
    s.route("/robots.txt", text(""));
    s.route("/boom", html("<p>Internal <i>error</i></p>", 500));
    s.route("/r1", redirect("/r2"));
    s.route("/r2", redirect(s.base() + "/final"));
    s.route("/final", html("<p>arrived</p>"));
    s.route("/loop", redirect("/loop"));
    s.route("/to-file", redirect("file:///etc/passwd"));
    s.route("/to-ftp", redirect("ftp://127.0.0.1/x"));
    auto f = make();

    EXPECT_EQ(f->fetch_content(s.base() + "/boom"), std::optional<std::string>("Internal *error*"));
    EXPECT_EQ(f->fetch_content(s.base() + "/r1"), std::optional<std::string>("arrived"));

    auto loop = f->fetch(s.base() + "/loop");
    ASSERT_FALSE(loop.ok());
    EXPECT_TRUE(loop.error().message.starts_with("failed to fetch " + s.base() + "/loop: ")) << loop.error().message;
    EXPECT_EQ(s.count("/loop"), 11);  // the first request and ten redirects

    for (const char* path : {"/to-file", "/to-ftp"}) {
        auto r = f->fetch(s.base() + path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_TRUE(r.error().message.starts_with("failed to fetch " + s.base() + path + ": ")) << r.error().message;
    }
    // A non-web URL is never read, and asks for no robots.txt.
    auto file = f->fetch("file:///etc/passwd");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message, "failed to fetch file:///etc/passwd: URL scheme \"file\" is not allowed");
    EXPECT_EQ(f->robots_cache_snapshot().count(""), 0u);
}

TEST_F(FetchTest, SlowPagesAndOversizedBodies) {
    FakeServer s;
    s.route("/robots.txt", text(""));
    // The late parts go out only when the server stops: each fetch must give up first.
    Reply slow_head = html("<p>late</p>");
    slow_head.delay_head = 10min;
    Reply slow_body = html("<p>late body</p>");
    slow_body.delay_body = 10min;
    s.route("/slow-head", slow_head);
    s.route("/slow-body", slow_body);
    s.route("/big", html("<p>" + std::string(5000, 'x') + "</p>"));
    FetcherOptions o = quick();
    o.transfer_timeout = 400ms;
    o.page_max_bytes = 1000;
    auto f = make(o);

    auto head = f->fetch(s.base() + "/slow-head");
    ASSERT_FALSE(head.ok());
    EXPECT_TRUE(head.error().message.starts_with("failed to fetch " + s.base() + "/slow-head: "))
        << head.error().message;

    auto body = f->fetch(s.base() + "/slow-body");
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(body.error().message.starts_with("failed to read body for " + s.base() + "/slow-body: "))
        << body.error().message;

    auto big = f->fetch(s.base() + "/big");
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().message,
              "failed to read body for " + s.base() + "/big: response body larger than 1000 bytes");
}

TEST_F(FetchTest, RobotsTextIsCutAtItsCapOnALineBoundary) {
    FakeServer s;
    std::string robots = "User-agent: *\nDisallow: /a\n";
    while (robots.size() < 3000) robots += "# padding padding padding\n";
    robots += "Disallow: /b\n";
    s.route("/robots.txt", text(robots));
    s.route("/a", html("<p>a</p>"));
    s.route("/b", html("<p>b</p>"));
    FetcherOptions o = quick();
    o.robots_max_bytes = 2048;
    auto f = make(o);
    EXPECT_FALSE(f->fetch(s.base() + "/a").ok());
    EXPECT_TRUE(f->fetch(s.base() + "/b").ok());
    std::string stored = f->robots_cache_snapshot()["127.0.0.1"].body;
    EXPECT_LE(stored.size(), 2048u);
    EXPECT_EQ(stored.back(), '\n');
}

TEST_F(FetchTest, CacheEntriesExpireAfterThirtyDays) {
    FakeServer s;
    s.route("/robots.txt", text("User-agent: *\nDisallow: /\n"));
    s.route("/p", html("<p>p</p>"));
    const auto now =
        std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1)) + 123456789ns;
    struct Case {
        const char* name;
        std::chrono::system_clock::duration age;
        bool refetch;
    };
    const Case cases[] = {
        {"exactly thirty days", std::chrono::seconds(2'592'000), false},
        {"thirty days and a second", std::chrono::seconds(2'592'001), true},
        {"thirty days and a nanosecond", std::chrono::seconds(2'592'000) + 1ns, true},
        {"in the future", -std::chrono::hours(24), false},
    };
    for (const Case& c : cases) {
        RobotsCache cache{{"127.0.0.1", CacheEntry{"", now - c.age}}};
        write_file(cache_, serialize_robots_cache(cache));
        int before = s.count("/robots.txt");
        FetcherOptions o = quick();
        o.now = [now] { return now; };
        auto f = make(o);
        auto r = f->fetch(s.base() + "/p");
        EXPECT_EQ(s.count("/robots.txt") - before, c.refetch ? 1 : 0) << c.name;
        EXPECT_EQ(r.ok(), !c.refetch) << c.name;  // the fresh robots.txt disallows everything
        if (c.refetch) {
            EXPECT_EQ(f->robots_cache_snapshot()["127.0.0.1"].fetched_at, now) << c.name;
        }
    }
}

TEST_F(FetchTest, CacheKeyIgnoresPortAndScheme) {
    FakeServer a, b;
    a.route("/robots.txt", text("User-agent: *\nDisallow: /no\n"));
    b.route("/robots.txt", text(""));
    a.route("/yes", html("<p>a</p>"));
    b.route("/no", html("<p>b</p>"));
    auto f = make();
    EXPECT_TRUE(f->fetch(a.base() + "/yes").ok());
    // The same host on another port uses the entry fetched from the first port.
    auto r = f->fetch(b.base() + "/no");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "blocked by robots.txt");
    EXPECT_EQ(b.count("/robots.txt"), 0);
    EXPECT_EQ(f->robots_cache_snapshot().size(), 1u);
}

TEST_F(FetchTest, CacheFileReadingAndWriting) {
    // Malformed files are ignored and replaced by the fetcher's own map.
    for (const char* bad : {"[1,2]", "{\"h\":{\"body\":\"x\",\"fetched_at\":\"2026-01-01T00:00:00Z\"",
                            "{\"h\":{\"body\":\"x\"}}", "{\"h\":{\"body\":1,\"fetched_at\":\"2026-01-01T00:00:00Z\"}}",
                            "{} trailing", "{\"h\":{\"body\":\"x\",\"fetched_at\":\"yesterday\"}}"}) {
        write_file(cache_, bad);
        {
            auto f = make();
            EXPECT_TRUE(f->robots_cache_snapshot().empty()) << bad;
        }
        EXPECT_EQ(read_file(cache_), "{}") << bad;
    }
    // So is what is no regular file (an endless device, a FIFO with no writer,
    // which is not waited for): the fetcher's own file takes its place.
    for (const char* kind : {"device", "fifo"}) {
        fs::remove(cache_);
        if (std::string_view(kind) == "device")
            fs::create_symlink("/dev/zero", cache_);
        else
            ASSERT_EQ(::mkfifo(cache_.c_str(), 0600), 0);
        {
            auto f = make();
            EXPECT_TRUE(f->robots_cache_snapshot().empty()) << kind;
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache_))) << kind;
        EXPECT_EQ(read_file(cache_), "{}") << kind;
    }
    // A well-formed file with whitespace, other members and offsets is read.
    write_file(
        cache_,
        " {\n \"a.example\" : {\"body\": \"B\", \"extra\": 1, \"fetched_at\": \"2026-03-01T02:00:00.5+02:00\"} }\n");
    {
        auto f = make();
        auto c = f->robots_cache_snapshot();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c["a.example"].body, "B");
        EXPECT_EQ(format_rfc3339_utc(c["a.example"].fetched_at), "2026-03-01T00:00:00.500Z");
        // An invalid URL fails before the cache is touched; the file is rewritten unchanged.
        auto r = f->fetch("not a url");
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().message.starts_with("invalid url: ")) << r.error().message;
    }
    EXPECT_EQ(read_file(cache_), "{\"a.example\":{\"body\":\"B\",\"fetched_at\":\"2026-03-01T00:00:00.500Z\"}}");

    // A missing directory is ignored silently.
    {
        auto f = ContentFetcher::create(dir_ / "missing" / "robots_cache.json", quick());
        ASSERT_TRUE(f.ok());
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(FetchTest, ParallelFetchersNeverLeaveATornFile) {
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
        threads.emplace_back([this, w] {
            auto f = ContentFetcher::create(cache_, quick());
            ASSERT_TRUE(f.ok());
            // Give each worker a large map of its own so writes overlap.
            RobotsCache mine;
            for (int i = 0; i < 2000; ++i)
                mine[fmt::format("host{}-{}.example", w, i)] = CacheEntry{std::string(200, 'a' + w), {}};
            write_file(dir_ / fmt::format("seed{}", w), serialize_robots_cache(mine));
        });
    }
    for (auto& t : threads) t.join();
    // Now real fetchers, each loading a different seed, destroyed at the same time.
    std::vector<std::unique_ptr<ContentFetcher>> fetchers;
    for (int w = 0; w < 8; ++w) {
        fs::copy_file(dir_ / fmt::format("seed{}", w), cache_, fs::copy_options::overwrite_existing);
        fetchers.push_back(make());
    }
    std::atomic<bool> torn{false};
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            std::string s = read_file(cache_);
            if (!parse_robots_cache(s)) torn = true;
        }
    });
    std::vector<std::thread> droppers;
    for (auto& f : fetchers) droppers.emplace_back([&f] { f.reset(); });
    for (auto& t : droppers) t.join();
    reader.join();
    EXPECT_FALSE(torn);
    auto final_cache = parse_robots_cache(read_file(cache_));
    ASSERT_TRUE(final_cache);
    EXPECT_EQ(final_cache->size(), 2000u);
    for (const auto& name : dir_names()) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
}

// The id of a process that has ended and been reaped.
pid_t gone_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_F(FetchTest, TemporaryFilesOfKilledWriteBacksAreRemoved) {
    const pid_t gone = gone_pid();
    const fs::path stale = dir_ / fmt::format("robots_cache.json.tmp.{}.3", gone);
    // Kept: a write-back of this process or of a live one, and files of other names.
    const std::vector<fs::path> kept = {
        dir_ / fmt::format("robots_cache.json.tmp.{}.99", ::getpid()), dir_ / "robots_cache.json.tmp.1.0",
        dir_ / fmt::format("other.json.tmp.{}.0", gone), dir_ / fmt::format("robots_cache.json.tmp.{}x", gone)};
    for (const auto& p : kept) write_file(p, "{}");
    write_file(stale, "{\"half");
    {
        auto f = make();  // loading removes it
        EXPECT_FALSE(fs::exists(stale));
        write_file(stale, "{\"half");
    }  // and so does saving
    EXPECT_FALSE(fs::exists(stale));
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(read_file(cache_), "{}");
}

TEST_F(FetchTest, AFetcherWithoutAThreadOfItsOwnWorksOnTheCallersThread) {
    FakeServer s;
    s.route("/robots.txt", text("User-agent: *\nDisallow: /no\n"));
    s.route("/yes", html("<h1>Tea</h1>"));
    FetcherOptions o = quick();
    o.own_thread = false;
    {
        auto f = make(o);
        EXPECT_EQ(f->fetch_content(s.base() + "/yes", 3u), std::optional<std::string>("# Tea"));
        StderrCapture err;
        EXPECT_EQ(f->fetch_content(s.base() + "/no", 3u), std::nullopt);
        EXPECT_EQ(err.text(),
                  fmt::format("[importer-3] Warning: failed to fetch URL '{}/no': blocked by robots.txt\n", s.base()));
    }
    EXPECT_EQ(s.count("/robots.txt"), 1);
    EXPECT_EQ(parse_robots_cache(read_file(cache_))->size(), 1u);
}

TEST_F(FetchTest, WarningLinesRedactPasswordsAndEscapeControls) {
    FakeServer s;
    s.route("/robots.txt", text("User-agent: *\nDisallow: /\n"));
    auto f = make();
    std::string url = fmt::format("http://user:s3cret@127.0.0.1:{}/x\x1b[2J", s.port());
    StderrCapture err;
    EXPECT_EQ(f->fetch_content(url, 3u), std::nullopt);
    std::string out = err.text();
    EXPECT_EQ(out,
              fmt::format("[importer-3] Warning: failed to fetch URL 'http://user:***@127.0.0.1:{}/x\\u{{1b}}[2J': "
                          "blocked by robots.txt\n",
                          s.port()));
    EXPECT_EQ(out.find("s3cret"), std::string::npos);

    // The page error text carries the redacted URL too.
    FakeServer s2;
    Reply dropped;
    dropped.drop = true;
    s2.route("/robots.txt", text(""));
    s2.route("/gone", dropped);
    fs::remove(cache_);
    auto f2 = make();  // a cache of its own: the first server's robots.txt blocks this host
    auto r = f2->fetch(fmt::format("http://u:pw@127.0.0.1:{}/gone", s2.port()));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(
        r.error().message.starts_with(fmt::format("failed to fetch http://u:***@127.0.0.1:{}/gone: ", s2.port())))
        << r.error().message;
}

TEST_F(FetchTest, BodyIsDecodedInItsCharsetAndUsableFromInsideAnotherRuntime) {
    FakeServer s;
    s.route("/robots.txt", text(""));
    s.route("/latin", Reply{200, {{"Content-Type", "text/html; charset=iso-8859-1"}}, "<p>caf\xE9 \xC3\xA9</p>"});
    auto f = make();
    auto body = f->fetch(s.base() + "/latin");
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "<p>caf\xC3\xA9 \xC3\x83\xC2\xA9</p>");  // ISO-8859-1 reads as windows-1252

    // Called from a handler running on an io_context, the fetch still completes.
    boost::asio::io_context io;
    std::optional<std::string> md;
    boost::asio::post(io, [&] { md = f->fetch_content(s.base() + "/latin"); });
    io.run();
    EXPECT_EQ(md, std::optional<std::string>("caf\xC3\xA9 \xC3\x83\xC2\xA9"));
}

TEST_F(FetchTest, OnlyTextRepliesAreStoredAndAlwaysAsValidUtf8) {
    const std::string png = bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR<p>x</p>");
    struct Case {
        const char* name;
        std::optional<std::string> content_type;  // nullopt: no header
        std::string body;
        std::optional<std::string> markdown;  // nullopt: nothing stored
        std::string warning;                  // the end of the warning line
    };
    const Case cases[] = {
        {"html", "text/html; charset=utf-8", "<p>a <b>b</b></p>", "a **b**", ""},
        {"xhtml", "Application/XHTML+XML", "<p>x</p>", "x", ""},
        {"plain", " text/plain ", "plain", "plain", ""},
        {"nul among broken bytes", "text/html", bytes("\0\0\xFF\0\xFE"), std::nullopt,
         ": the body is not text (NUL bytes)"},
        {"nul in text", "text/html", bytes("<p>ab\0c\0\0de\0</p>"), std::nullopt, ": the body is not text (NUL bytes)"},
        {"png served as html", "text/html; charset=utf-8", png, std::nullopt, ": the body is not text (NUL bytes)"},
        {"broken bytes far from a nul", "text/html", "<p>a \xFF b</p>" + std::string(2000, ' ') + bytes("\0"),
         "a \xEF\xBF\xBD b", ""},
        {"windows-1252 declared", "text/html; charset=windows-1252", "<p>caf\xE9</p>", "caf\xC3\xA9", ""},
        {"utf-16 declared", "text/html; charset=utf-16", bytes("<\0p\0>\0\xE9\0"), "\xC3\xA9", ""},
        {"png", "image/png", png, std::nullopt, ": content type \"image/png\" is not text"},
        {"octets", "application/octet-stream", "<p>x</p>", std::nullopt,
         ": content type \"application/octet-stream\" is not text"},
        {"untyped page", std::nullopt, "<p>untyped</p>", "untyped", ""},
        {"untyped binary", std::nullopt, png, std::nullopt, ": no content type and a binary body"},
    };
    FakeServer s;
    s.route("/robots.txt", text(""));
    for (const Case& c : cases) {
        Reply r{200, {}, c.body};
        if (c.content_type) r.headers.emplace_back("Content-Type", *c.content_type);
        s.route("/page", r);
        auto f = make();
        StderrCapture err;
        std::optional<std::string> md = f->fetch_content(s.base() + "/page");
        std::string line = err.text();
        EXPECT_EQ(md, c.markdown) << c.name;
        if (md) {
            EXPECT_TRUE(is_valid_utf8(*md)) << c.name;
        }
        if (c.warning.empty()) {
            EXPECT_EQ(line, "") << c.name;
        } else {
            EXPECT_EQ(line, "Warning: failed to fetch URL '" + s.base() + "/page': failed to fetch " + s.base() +
                                "/page" + c.warning + "\n")
                << c.name;
        }
    }
}

// TLS is verified: a self-signed server fails, and succeeds once its certificate is
// the trusted CA (the test-only override). Served by `openssl s_server` on loopback.
TEST_F(FetchTest, HttpsIsVerified) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    const std::string d = dir_.string();
    std::string gen = fmt::format(
        "cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem "
        "-out cert.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1",
        d);
    ASSERT_EQ(std::system(gen.c_str()), 0);
    write_file(dir_ / "robots.txt", "User-agent: *\nDisallow: /secret.html\n");
    write_file(dir_ / "page.html", "<p>over <b>TLS</b></p>");
    write_file(dir_ / "secret.html", "<p>no</p>");

    const auto server = testing_support::spawn_listening([&](int p) {
        const std::string port_arg = fmt::format("127.0.0.1:{}", p);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(d.c_str()) != 0) ::_exit(127);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("openssl", "openssl", "s_server", "-accept", port_arg.c_str(), "-cert", "cert.pem", "-key",
                     "key.pem", "-WWW", "-quiet", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    });
    ASSERT_GT(server.pid, 0) << "openssl s_server did not start";
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{server.pid};
    const int port = server.port;
    const std::string base = fmt::format("https://127.0.0.1:{}", port);
    {
        auto f = make();
        auto r = f->fetch(base + "/page.html");
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().message.starts_with("failed to fetch " + base + "/page.html: ")) << r.error().message;
    }
    fs::remove(cache_);
    FetcherOptions o = quick();
    o.ca_file = (dir_ / "cert.pem").string();
    auto f = make(o);
    EXPECT_EQ(f->fetch_content(base + "/page.html"), std::optional<std::string>("over **TLS**"));
    auto blocked = f->fetch(base + "/secret.html");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message, "blocked by robots.txt");

    // A client that allows only https refuses plain http at once.
    HttpClientOptions only;
    only.https_only = true;
    only.ca_file = o.ca_file;
    auto c = HttpClient::create(only);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE((*c)->get(base + "/page.html").ok());
    EXPECT_FALSE((*c)->get(fmt::format("http://127.0.0.1:{}/page.html", port)).ok());
}

TEST(ExcludedUrl, HostComparedByteForByte) {
    const std::vector<std::string> list{"localhost", "127.0.0.1", "::1"};
    struct Case {
        const char* url;
        bool excluded;
    };
    const Case cases[] = {
        {"http://[::1]:8080/", true},     {"http://LOCALHOST/x", true},         {"https://127.0.0.1:9/", true},
        {"http://0x7f.0.0.1/", true},  // the parser renders the IPv4 address
        {"http://sub.localhost/", false}, {"http://localhost.example/", false}, {"not a url", false},
        {"mailto:me@localhost", false},   {"file:///etc/passwd", false},        {"http://[::2]/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_excluded_url(c.url, list), c.excluded) << c.url;
    EXPECT_FALSE(is_excluded_url("http://localhost/", {"LOCALHOST"}));
    EXPECT_FALSE(is_excluded_url("http://localhost/", {}));
    EXPECT_TRUE(is_excluded_url("http://xn--bcher-kva.example/", {"xn--bcher-kva.example"}));
    EXPECT_TRUE(
        is_excluded_url("http://b\xC3\xBC"
                        "cher.example/",
                        {"xn--bcher-kva.example"}));
}

TEST(HttpClient, HeadersLimitsAndHttpsOnly) {
    FakeServer s;
    s.route("/h", [](const Request& r) {
        return Reply{
            200,
            {{"Content-Type", "application/json"}, {"X-Echo", r.headers.count("x-test") ? r.headers.at("x-test") : ""}},
            "{}"};
    });
    s.route("/go", redirect("/h"));
    auto c = HttpClient::create();
    ASSERT_TRUE(c.ok());
    HttpRequestOptions ro;
    ro.headers = {{"X-Test", "yes"}};
    auto r = (*c)->get(s.base() + "/go", ro);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->final_url, s.base() + "/h");
    EXPECT_EQ(r->content_type, "application/json");
    bool echoed = false;
    for (const auto& [k, v] : r->headers) echoed |= (k == "X-Echo" && v == "yes");
    EXPECT_TRUE(echoed);

    ro.headers = {{"X-Bad", "a\r\nInjected: 1"}};
    EXPECT_FALSE((*c)->get(s.base() + "/h", ro).ok());

    HttpClientOptions https;
    https.https_only = true;
    auto sc = HttpClient::create(https);
    ASSERT_TRUE(sc.ok());
    auto refused = (*sc)->get(s.base() + "/h");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().stage, HttpError::Stage::request);
    EXPECT_EQ(s.count("/h"), 1);
}

// A body handed to a sink piece by piece, under the cap; a sink that refuses,
// and a transfer that stalls, end it with their own errors.
TEST(HttpClient, BodySinkCapAndStall) {
    FakeServer s;
    std::string big(200000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    s.route("/big", text(big));
    Reply stall = text("123456" + std::string(5000, 'y'));
    stall.delay_body = 600s;  // cut short when the server stops
    s.route("/stall", stall);
    auto c = HttpClient::create();
    ASSERT_TRUE(c.ok());

    std::string got;
    HttpRequestOptions sink;
    sink.body_sink = [&](std::string_view piece) {
        got.append(piece);
        return true;
    };
    auto r = (*c)->get(s.base() + "/big", sink);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(got, big);
    EXPECT_EQ(r->body, "");

    sink.max_body_bytes = 1000;
    auto capped = (*c)->get(s.base() + "/big", sink);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().limit, HttpError::Limit::size);

    HttpRequestOptions refusing;
    refusing.body_sink = [](std::string_view) { return false; };
    auto refused = (*c)->get(s.base() + "/big", refusing);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().stage, HttpError::Stage::body);
    EXPECT_EQ(refused.error().limit, HttpError::Limit::none);

    HttpRequestOptions slow;
    slow.low_speed_bytes = 1024;
    slow.low_speed_time = 1s;
    auto stalled = (*c)->get(s.base() + "/stall", slow);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().limit, HttpError::Limit::speed);
    EXPECT_EQ(stalled.error().message, "the transfer stalled: less than 1024 bytes a second for 1 s");
}

}  // namespace
}  // namespace tarnwick

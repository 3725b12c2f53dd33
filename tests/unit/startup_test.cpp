// Start-up: per-user paths (home and XDG rules), the db_path replacements, the
// derived settings, and the shapes of log lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "app/runtime.hpp"
#include "thread_count.hpp"
#include "app/startup.hpp"
#include "common/log.hpp"
#include "fetch/content_fetcher.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Builds a PathEnv from positional values: home, XDG cache, XDG data, then the passwd home. Each
// one left out stays unset, so a case names only what it tests. std::nullopt means unset, while ""
// means set but empty, and the two give different results below.
PathEnv env(std::optional<std::string> home, std::optional<std::string> cache = {},
            std::optional<std::string> data = {}, std::optional<std::string> passwd = {}) {
    return PathEnv{std::move(home), std::move(cache), std::move(data), std::move(passwd)};
}

// Sets (or unsets, for nullptr) an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is read before the variable is changed, so the destructor can put back exactly
    // what was there. A variable that was unset leaves old_ empty, and it is unset again at the
    // end of the scope.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, not a copy, so the name must outlive the object. Every use here
    // passes a string literal.
    const char* name_;
    // Empty when the variable was unset at construction; the destructor then unsets it again
    // instead of setting it to an empty string.
    std::optional<std::string> old_;
};

}  // namespace

// A non-empty HOME wins over the passwd entry. An empty or unset HOME falls back to the passwd
// home. When both are empty or unset there is no home at all.
TEST(StartupPaths, HomeDirectory) {
    EXPECT_EQ(home_dir(env("/home/u")), fs::path("/home/u"));
    EXPECT_EQ(home_dir(env("", {}, {}, "/home/pw")), fs::path("/home/pw"));
    EXPECT_EQ(home_dir(env(std::nullopt, {}, {}, "/home/pw")), fs::path("/home/pw"));
    EXPECT_EQ(home_dir(env("/home/u", {}, {}, "/home/pw")), fs::path("/home/u"));
    EXPECT_FALSE(home_dir(env("", {}, {}, "")).has_value());
    EXPECT_FALSE(home_dir(env(std::nullopt)).has_value());
}

// Rules shown by the cases: an absolute XDG cache value replaces the home-based path, but a
// relative or empty one is ignored. With no home from either source, the path falls under /tmp and
// XDG is not read. An empty HOME with no passwd entry yields a relative path and ignores XDG too.
// HOME bytes are taken as they are, with no UTF-8 check.
TEST(StartupPaths, RobotsCacheDirectory) {
    struct Case {
        PathEnv e;
        fs::path expected;
    };
    const Case cases[] = {
        {env("/home/u"), "/home/u/.cache/tarnwick"},
        {env("/home/u", "/xdg/cache"), "/xdg/cache/tarnwick"},
        {env("/home/u", "rel/cache"), "/home/u/.cache/tarnwick"},  // relative XDG value ignored
        {env("/home/u", ""), "/home/u/.cache/tarnwick"},
        {env(std::nullopt, "/xdg", {}, "/home/pw"), "/xdg/tarnwick"},
        {env(std::nullopt, "/xdg"), "/tmp/.cache/tarnwick"},  // no home: XDG is not consulted
        {env(""), ".cache/tarnwick"},                         // empty HOME: relative
        {env("", "/xdg"), ".cache/tarnwick"},
        {env(std::string("\xff")), "\xff/.cache/tarnwick"},  // a non-UTF-8 HOME is still a home
    };
    // The expected path is streamed so that a failure names which case broke.
    for (const auto& c : cases) EXPECT_EQ(robots_cache_dir(c.e), c.expected) << c.expected;
}

// data_dir follows the same XDG rules as the cache directory but returns a Result. With no home at
// all it fails with an error, even when an absolute XDG data value is given, where the cache
// directory falls back to /tmp instead.
TEST(StartupPaths, DataDirectory) {
    EXPECT_EQ(*data_dir(env("/home/u")), fs::path("/home/u/.local/share/tarnwick"));
    EXPECT_EQ(*data_dir(env("/home/u", {}, "/data")), fs::path("/data/tarnwick"));
    EXPECT_EQ(*data_dir(env("/home/u", {}, "data")), fs::path("/home/u/.local/share/tarnwick"));
    EXPECT_EQ(*data_dir(env("", {}, {}, "/home/pw")), fs::path("/home/pw/.local/share/tarnwick"));
    auto none = data_dir(env(std::nullopt, {}, "/data"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "no valid data directory");
}

// As the cases show, "~" is replaced anywhere in the text, not only at the start. "$HOME" and
// "$USER" are matched as plain text, so "$HOMEDIR" becomes "/home/uDIR". An unset value is
// replaced by nothing, so "~/b.db" with no home gives "/b.db". "${HOME}", "$PWD" and "~ann" get no
// special handling beyond the single tilde. URL-like characters pass through unchanged.
TEST(StartupPaths, DbPathReplacements) {
    const std::optional<std::string> home = "/home/u", user = "ann", unset;
    struct Case {
        std::string text;
        std::optional<std::string> home, user;
        std::string expected;
    };
    const Case cases[] = {
        {"~/b.db", home, user, "/home/u/b.db"},
        {"~/b.db", unset, user, "/b.db"},
        {"/data/x~y.db", home, user, "/data/x/home/uy.db"},
        {"$HOMEDIR/b.db", home, user, "/home/uDIR/b.db"},
        {"$USER.db", home, unset, ".db"},
        {"/d/$USER/$HOME/~", home, user, "/d/ann//home/u//home/u"},
        {"${HOME}/~ann/$PWD", home, user, "${HOME}//home/uann/$PWD"},
        {"a&b#c%.db", home, user, "a&b#c%.db"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_db_path(c.text, c.home, c.user), c.expected) << c.text;
    // A "~" that HOME brings in is not replaced again, nor is a "$USER" that HOME holds.
    EXPECT_EQ(expand_db_path("~", std::string("/h~"), user), "/h~");
    // Trace: "$HOME" becomes "/$USER", and the expected result "/ann" is that text with "$USER"
    // replaced by the user name.
    EXPECT_EQ(expand_db_path("$HOME", std::string("/$USER"), user), "/ann");
}

// The command-line value, when given, is returned verbatim and the config value is ignored. Only
// the config value is expanded, using HOME and USER from the real environment, which is why
// ScopedEnv sets both here.
TEST(StartupPaths, ResolveDbPath) {
    ScopedEnv h("HOME", "/home/u");
    ScopedEnv u("USER", "ann");
    // --db-path is taken exactly as typed, even with a tilde.
    EXPECT_EQ(resolve_db_path(std::string("~/b.db"), std::string("/cfg.db")), fs::path("~/b.db"));
    EXPECT_EQ(resolve_db_path(std::nullopt, std::string("~/$USER.db")), fs::path("/home/u/ann.db"));
    {
        ScopedEnv bad("USER", "\xff");
        // A USER that is not valid UTF-8 is treated as unset, so "$USER" is replaced by nothing:
        // "/x/$USER.db" becomes "/x/.db".
        EXPECT_EQ(resolve_db_path(std::nullopt, std::string("/x/$USER.db")), fs::path("/x/.db"));
    }
    {
        ScopedEnv none("HOME", nullptr);
        // With HOME unset, the tilde is replaced by nothing. No passwd fallback shows here: the
        // result is "/b.db".
        EXPECT_EQ(resolve_db_path(std::nullopt, std::string("~/b.db")), fs::path("/b.db"));
    }
}

TEST(StartupPaths, DefaultDbPathCreatesTheDirectory) {
    // The process id in the name keeps parallel test processes apart. remove_all clears anything
    // left behind by an earlier run with the same pid.
    fs::path root = fs::temp_directory_path() / ("tw-startup-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ScopedEnv h("HOME", (root / "home").c_str());
    ScopedEnv d("XDG_DATA_HOME", nullptr);
    ScopedEnv c("XDG_CACHE_HOME", nullptr);
    // default_db_path creates the data directory, parents included, as it computes the path; the
    // next line checks that the directory now exists.
    EXPECT_EQ(default_db_path(), root / "home/.local/share/tarnwick/bookmarks.db");
    EXPECT_TRUE(fs::is_directory(root / "home/.local/share/tarnwick"));
    // robots_cache_path likewise creates the cache directory, but it never creates the JSON file
    // itself.
    EXPECT_EQ(robots_cache_path(), root / "home/.cache/tarnwick/robots_cache.json");
    EXPECT_TRUE(fs::is_directory(root / "home/.cache/tarnwick"));
    EXPECT_FALSE(fs::exists(root / "home/.cache/tarnwick/robots_cache.json"));
    {
        ScopedEnv x("XDG_DATA_HOME", (root / "data").c_str());
        EXPECT_EQ(default_db_path(), root / "data/tarnwick/bookmarks.db");
    }
    // A file in the way of the cache directory is ignored.
    ScopedEnv x("XDG_CACHE_HOME", (root / "blocked").c_str());
    { std::ofstream(root / "blocked") << "x"; }
    // Even with a regular file standing where the cache directory should be, the path is still
    // returned. Creating the directory fails quietly and does not turn into an error.
    EXPECT_EQ(robots_cache_path(), root / "blocked/tarnwick/robots_cache.json");
    fs::remove_all(root);
}

// derive_settings takes the parsed Config and an optional config-file path. This block checks the
// defaults for an empty Config: loopback-only exclusions and bind address, a page size of 20, 2
// workers, a tag weight of 3.0 copied into both places, and tagging off. The robots cache file and
// config file default to paths under HOME.
TEST(StartupSettingsTest, DerivedValues) {
    fs::path root = fs::temp_directory_path() / ("tw-settings-" + std::to_string(::getpid()));
    ScopedEnv h("HOME", root.c_str());
    ScopedEnv c("XDG_CACHE_HOME", nullptr);
    ScopedEnv x("XDG_CONFIG_HOME", nullptr);

    StartupSettings d = derive_settings(Config{}, std::nullopt);
    // The default exclusions cover the IPv4 and IPv6 loopback forms and the name localhost.
    EXPECT_EQ(d.insert.exclude_urls, (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
    EXPECT_EQ(d.serve.server.bind_address, "127.0.0.1");
    EXPECT_EQ(d.serve.server.page_size, 20u);
    EXPECT_EQ(d.serve.server.workers, 2u);
    EXPECT_EQ(d.tag_weight, 3.0);
    EXPECT_EQ(d.serve.server.tag_weight, 3.0);
    EXPECT_FALSE(d.insert.tagging_enabled);
    EXPECT_FALSE(d.config_file.has_value());
    EXPECT_FALSE(d.db_path.has_value());
    EXPECT_EQ(d.insert.robots_cache_file, root / ".cache/tarnwick/robots_cache.json");
    EXPECT_EQ(d.serve.config_file, root / ".config/tarnwick/config.toml");

    Config cfg;
    cfg.exclude_urls = std::vector<std::string>{};
    cfg.web = WebConfig{};  // a present but empty [web] table
    cfg.tagging.enabled = true;
    cfg.tagging.tag_weight = 0.5;
    cfg.db_path = "~/b.db";
    cfg.engines.push_back(EngineConfig{WikipediaEngine{}});
    cfg.bangs.push_back(BangOverride{"gh", std::string("https://g/{}"), std::nullopt, std::nullopt});
    StartupSettings s = derive_settings(cfg, std::string("~/a&b.toml"));
    EXPECT_TRUE(s.insert.exclude_urls.empty());
    EXPECT_EQ(s.serve.server.bind_address, "127.0.0.1");
    EXPECT_EQ(s.serve.server.page_size, 20u);
    EXPECT_EQ(s.serve.server.workers, 2u);
    EXPECT_EQ(s.tag_weight, 0.5);
    EXPECT_EQ(s.serve.server.tag_weight, 0.5);
    EXPECT_TRUE(s.insert.tagging_enabled);
    EXPECT_EQ(s.config_file, fs::path("~/a&b.toml"));
    EXPECT_EQ(s.serve.config_file, fs::path("~/a&b.toml"));
    EXPECT_EQ(s.db_path, std::optional<std::string>("~/b.db"));  // expanded per command, by resolve_db_path
    // Engine and bang lists pass through to the serve settings unchanged.
    EXPECT_EQ(s.serve.engines, cfg.engines);
    EXPECT_EQ(s.serve.bangs, cfg.bangs);

    // The same cfg is reused. Only the tagging switch and the [web] fields change, and each one
    // reaches the derived settings.
    cfg.tagging.enabled = false;
    cfg.web.bind_address = "0.0.0.0";
    cfg.web.page_size = 7;
    cfg.web.workers = 9;
    StartupSettings t = derive_settings(cfg, std::nullopt);
    EXPECT_FALSE(t.insert.tagging_enabled);
    EXPECT_EQ(t.serve.server.bind_address, "0.0.0.0");
    EXPECT_EQ(t.serve.server.page_size, 7u);
    EXPECT_EQ(t.serve.server.workers, 9u);
    fs::remove_all(root);
}

TEST(LogLines, Shapes) {
    using log::Level;
    // Arguments: level, message, whether to print a timestamp, whether to colour. Level names are
    // padded to five characters, so INFO and WARN get a leading space and every message starts in
    // the same column.
    EXPECT_EQ(log::format_line(Level::info, "hello", false, false), " INFO hello\n");
    EXPECT_EQ(log::format_line(Level::warn, "w", false, false), " WARN w\n");
    EXPECT_EQ(log::format_line(Level::error, "e", false, false), "ERROR e\n");
    EXPECT_EQ(log::format_line(Level::trace, "t", false, false), "TRACE t\n");
    EXPECT_EQ(log::format_line(Level::debug, "d", false, false), "DEBUG d\n");
    // With colour on, only the padded level name is wrapped in an escape sequence, one colour per
    // level, followed by a reset. The message itself is not coloured.
    EXPECT_EQ(log::format_line(Level::info, "hello", false, true), "\x1b[32m INFO\x1b[0m hello\n");
    EXPECT_EQ(log::format_line(Level::warn, "w", false, true), "\x1b[33m WARN\x1b[0m w\n");
    EXPECT_EQ(log::format_line(Level::error, "e", false, true), "\x1b[31mERROR\x1b[0m e\n");
    EXPECT_EQ(log::format_line(Level::trace, "t", false, true), "\x1b[35mTRACE\x1b[0m t\n");
    EXPECT_EQ(log::format_line(Level::debug, "d", false, true), "\x1b[34mDEBUG\x1b[0m d\n");

    // The timestamp is UTC with six fractional digits and a trailing Z. Then comes one space and
    // the padded level, so " INFO" shows as two spaces after the Z.
    const std::regex plain(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO Starting server on 127\.0\.0\.1:8080\n)");
    std::string line = log::format_line(Level::info, "Starting server on 127.0.0.1:8080", true, false);
    EXPECT_TRUE(std::regex_match(line, plain)) << line;
    // The timestamp is 27 characters long (10 date + 'T' + 8 time + '.' + 6 digits + 'Z'), so the
    // first space is at index 27.
    EXPECT_EQ(line.find(' '), 27u);
    const std::regex coloured(
        R"(\x1b\[2m\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z\x1b\[0m \x1b\[32m INFO\x1b\[0m m\n)");
    // With both options on, the timestamp is dimmed and reset before the level gets its own
    // colour.
    std::string c = log::format_line(Level::info, "m", true, true);
    EXPECT_TRUE(std::regex_match(c, coloured)) << c;
}

TEST(LogLines, ControlCharactersCannotForgeLines) {
    std::string line = log::format_line(log::Level::info, "title\n ERROR forged\x1b[2J\ttab", false, false);
    EXPECT_EQ(line, " INFO title\\u{a} ERROR forged\\u{1b}[2J\\u{9}tab\n");
    // The only real newline left is the terminating one.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(RuntimeTest, BodyOnTheCallingThreadTasksOnWorkers) {
    namespace asio = boost::asio;
    // Runtime::create returns a Result that owns the runtime; r is a reference into it.
    auto rt = Runtime::create();
    ASSERT_TRUE(rt.ok());
    Runtime& r = **rt;
    EXPECT_GE(r.worker_count(), 1u);
    const auto main_id = std::this_thread::get_id();
    std::thread::id body_id, worker_id, blocking_id;
    // block_on_or_exit runs the coroutine body on the calling thread and returns the body's
    // co_return value as the status.
    int status = r.block_on_or_exit([&]() -> asio::awaitable<int> {
        body_id = std::this_thread::get_id();
        // Work spawned on executor() runs on a worker thread, and co_await resumes the body back
        // on the calling thread.
        worker_id = co_await asio::co_spawn(
            r.executor(), []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
            asio::use_awaitable);
        blocking_id = co_await asio::co_spawn(
            r.blocking_executor(), []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
            asio::use_awaitable);
        EXPECT_EQ(std::this_thread::get_id(), main_id);  // back on the main thread after each await
        co_return 7;
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(body_id, main_id);
    EXPECT_NE(worker_id, main_id);
    EXPECT_NE(blocking_id, main_id);
    EXPECT_NE(blocking_id, worker_id);
    // Shuts the runtime down once the test is done with it.
    r.shutdown(true);
}

TEST(RuntimeTest, WorkerThreadsStartOnFirstUseOnly) {
    namespace asio = boost::asio;
    using testing_support::process_threads;
    // process_threads counts the threads of this process. The baseline is taken before the runtime
    // exists.
    const std::size_t before = process_threads();
    auto rt = Runtime::create();
    ASSERT_TRUE(rt.ok());
    Runtime& r = **rt;
    std::size_t in_body = 0, after_first_use = 0;
    int status = r.block_on_or_exit([&]() -> asio::awaitable<int> {
        // Sampled before executor() is called: creating the runtime and entering the body must not
        // start any thread.
        in_body = process_threads();  // a command that spawns nothing starts no thread
        auto ex = r.executor();
        // The first call to executor() starts the workers, so the count rises here, before
        // anything has been spawned on them.
        after_first_use = process_threads();
        co_return co_await asio::co_spawn(
            ex, []() -> asio::awaitable<int> { co_return 4; }, asio::use_awaitable);
    });
    EXPECT_EQ(status, 4);
    EXPECT_EQ(in_body, before);
    EXPECT_GT(after_first_use, before);
    r.shutdown(true);
}

// init-config and config-schema as functions: the default text, the "~" form of
// the database path and the file creation rules.
#include "app/config_commands.hpp"

#include "config/config.hpp"
#include "config/schema.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

// mkdtemp fills in the X's of the template in place and creates the directory. The destructor
// passes an error_code, so removal never throws during unwinding.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tw-initcfg-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tests use a fixed database path so the text written does not depend on the real default
// location.
DefaultDbPathFn fixed_db(fs::path p) {
    return [p] { return p; };
}

}  // namespace

// The text has 60 newline characters, ends in one, and parses back to the built-in defaults.
// db_path appears only on a commented-out line, which is why the parsed result has no db_path.
TEST(DefaultConfigText, SixtyLinesThatLoadAsTheDefaults) {
    std::string text = default_config_text("~/.local/share/tarnwick/bookmarks.db");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 60);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(text.starts_with("# Tarnwick configuration\n\"$schema\" = \"" + schema_url() + "\"\n\n"));
    EXPECT_TRUE(schema_url().ends_with("/tarnwick/latest/dist/tarnwick.schema.json")) << schema_url();
    EXPECT_NE(text.find("\n# db_path = \"~/.local/share/tarnwick/bookmarks.db\"\n"), std::string::npos);
    EXPECT_NE(text.find(std::string("\n# reranker_model = \"") + std::string(kDefaultRerankerModel) + "\"\n"),
              std::string::npos);
    EXPECT_NE(text.find(std::string("\n# ") + std::string(kHttpFrameworkName) + " worker threads (default: 2)\n"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("#   docker run -d --name searxng -p 8888:8080 searxng/searxng\n"));

    auto r = parse_config_text(text, "config.toml");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->tagging, TaggingConfig::defaults());
    EXPECT_EQ(r->web, WebConfig{});  // present but empty: users apply the defaults
    EXPECT_TRUE(r->engines.empty());
    EXPECT_FALSE(r->exclude_urls);
    EXPECT_FALSE(r->db_path);
}

TEST(DefaultConfigText, TildeFormOfTheDatabasePath) {
    using O = std::optional<std::string>;
    struct Case {
        const char* path;
        O home;
        const char* shown;
    };
    // HOME is replaced by "~" only where the path continues with a separator or ends. A HOME of
    // "/" or "", or no HOME, replaces nothing. Each byte that is not UTF-8 is shown as one U+FFFD.
    const Case cases[] = {
        {"/home/ann/.local/share/tarnwick/bookmarks.db", O("/home/ann"), "~/.local/share/tarnwick/bookmarks.db"},
        {"/home/ann", O("/home/ann"), "~"},
        {"/home/anna/x.db", O("/home/ann"), "/home/anna/x.db"},  // HOME must end at a separator
        {"/home/ann/x.db", O("/home/ann/"), "~/x.db"},
        {"/home/ann/x.db", O("/"), "/home/ann/x.db"},
        {"/home/ann/x.db", O(""), "/home/ann/x.db"},
        {"/home/ann/x.db", std::nullopt, "/home/ann/x.db"},
        {"/data/tarnwick/bookmarks.db", O("/home/ann"), "/data/tarnwick/bookmarks.db"},
        {"/d/\xff\xfe/b.db", O("/h"), "/d/\xEF\xBF\xBD\xEF\xBF\xBD/b.db"},
    };
    for (auto& c : cases) EXPECT_EQ(display_db_path(c.path, c.home), c.shown) << c.path;
}

TEST(InitConfig, CreatesTheDirectoryChainAndTheFile) {
    TempDir t;
    // Two directories in the chain are missing, and the first has characters that shells and URLs
    // treat specially. All of them must be created.
    fs::path target = t.path / "a&b#c%" / "deep" / "config.toml";
    testing::internal::CaptureStdout();
    int status = run_init_config(target, fixed_db(t.path / "data" / "bookmarks.db"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "Default config created at " + target.string() + "\n");
    std::string text = slurp(target);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 60);
    EXPECT_NE(text.find("# db_path = \"" + (t.path / "data" / "bookmarks.db").string() + "\""), std::string::npos);
}

TEST(InitConfig, ExistingTargetsAreLeftAlone) {
    TempDir t;
    fs::path file = t.path / "config.toml";
    std::ofstream(file) << "keep = 1\n";
    fs::create_directory(t.path / "dir");
    fs::create_symlink(t.path / "nowhere" / "x.toml", t.path / "dangling");
    bool db_called = false;
    DefaultDbPathFn db = [&] {
        db_called = true;
        return t.path / "bookmarks.db";
    };
    // A regular file, a directory and a dangling symlink all count as existing, with exit status
    // 0. The link is not followed, so "nowhere" is never created.
    for (fs::path target : {file, t.path / "dir", t.path / "dangling"}) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(run_init_config(target, db), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Config file already exists at " + target.string() + "\n");
    }
    // The default database path is computed only when a file is about to be written.
    EXPECT_FALSE(db_called);
    EXPECT_EQ(slurp(file), "keep = 1\n");
    EXPECT_FALSE(fs::exists(t.path / "nowhere"));
}

// A process stopped part-way through the write (here by the file-size limit,
// whose signal ends it inside write(2)) leaves no config file; the next run
// writes the whole file, with the mode of any new file.
TEST(InitConfig, AnInterruptedWriteLeavesNoConfig) {
    TempDir t;
    fs::path target = t.path / "config.toml";
    // The file-size limit and the signal handling are set only in the forked child, so the test
    // process keeps its own limits.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit {
            .rlim_cur = 1000, .rlim_max = 1000
        };
        setrlimit(RLIMIT_FSIZE, &limit);
        // With the default action, exceeding the limit kills the process with SIGXFSZ rather than
        // letting write fail.
        std::signal(SIGXFSZ, SIG_DFL);
        (void)run_init_config(target, fixed_db(t.path / "b.db"));
        // This is reached only if the write finished without the signal, and then the assertion on
        // the signal below fails.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_FALSE(fs::exists(target));
    std::size_t left = 0;  // the stopped run's partial file, under another name
    // Exactly one entry of the 1000 bytes allowed by the limit remains, while the target name does
    // not exist.
    for (const auto& e : fs::directory_iterator(t.path)) left += fs::file_size(e.path()) == 1000 ? 1 : 0;
    EXPECT_EQ(left, 1u);

    // With mask 027, a new file created with 0666 gets 0666 & ~027 = 0640.
    const mode_t old_mask = umask(027);
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_init_config(target, fixed_db(t.path / "b.db")), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Default config created at " + target.string() + "\n");
    umask(old_mask);
    std::string text = slurp(target);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 60);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(InitConfig, FatalFailuresReportTheCause) {
    TempDir t;
    std::ofstream(t.path / "file") << "x";
    testing::internal::CaptureStderr();
    // A regular file stands where a directory is needed, so creating the chain fails with a
    // nonzero status.
    EXPECT_NE(run_init_config(t.path / "file" / "sub" / "config.toml", fixed_db(t.path / "b.db")), 0);
    EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("Failed to create config directory: "));
}

TEST(InitConfig, OnTheBlockingPool) {
    TempDir t;
    boost::asio::io_context io;
    boost::asio::thread_pool pool(2);
    fs::path target = t.path / "x" / "config.toml";
    testing::internal::CaptureStdout();
    // This overload runs the work on the pool's executor and is driven by io.run, and its result
    // is read from the future.
    auto fut = boost::asio::co_spawn(io, run_init_config(target, fixed_db(t.path / "b.db"), pool.get_executor()),
                                     boost::asio::use_future);
    io.run();
    EXPECT_EQ(fut.get(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Default config created at " + target.string() + "\n");
    EXPECT_TRUE(fs::is_regular_file(target));

    // An existing target, now through the pool version.
    io.restart();
    testing::internal::CaptureStderr();
    auto again = boost::asio::co_spawn(io, run_init_config(target, fixed_db(t.path / "b.db"), pool.get_executor()),
                                       boost::asio::use_future);
    io.run();
    EXPECT_EQ(again.get(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Config file already exists at " + target.string() + "\n");
    pool.join();
}

TEST(ConfigSchemaCommand, PrintsTheSchemaAndOneLineBreak) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_config_schema(), 0);
    // Exactly one line break is printed after the schema text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), config_schema_text() + "\n");
}

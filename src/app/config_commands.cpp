// `init-config` and `config-schema`.
#include "common/fd_io.hpp"
#include "app/config_commands.hpp"
#include "app/startup.hpp"

#include "config/config.hpp"
#include "config/schema.hpp"
#include "common/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tarnwick {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExampleSearxngInstance = "https://searx.be";
constexpr std::string_view kSearxngDirectory = "https://searx.space";

void print_all(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Something is at the path: a file, a directory, or a link (even a dangling one).
bool something_at(const fs::path& p) {
    std::error_code ec;
    if (fs::exists(fs::status(p, ec))) return true;
    return fs::exists(fs::symlink_status(p, ec));
}

std::string already_exists(const fs::path& target) {
    return fmt::format("Config file already exists at {}\n", escape_controls(target.string()));
}

// Outcome of one file step: empty on success, else the text for stderr and the status.
struct StepResult {
    std::string message;  // written to stderr when non-empty
    int status = 0;
    bool stop = false;  // the command ends here
};

StepResult create_parent(const fs::path& target) {
    fs::path parent = target.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return {fmt::format("Failed to create config directory: {}\n", ec.message()), 1, true};
    return {};
}

// A new file in `dir` with a name of its own, created exclusively with the mode
// of any new file (0666 less the umask); -1 with errno on failure.
int create_temporary(const fs::path& dir, fs::path& temp) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        temp = dir / fmt::format(".tarnwick-init-{}-{}-{:x}.tmp", ::getpid(), counter++,
                                 static_cast<unsigned long long>(stamp) & 0xffffff);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Moves `temp` to `target` unless something is there already (then EEXIST).
int place_without_replacing(const fs::path& temp, const fs::path& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that rename: a second name, then the first one goes.
    if (::link(temp.c_str(), target.c_str()) != 0) return errno;
    ::unlink(temp.c_str());
    return 0;
}

// Writes the text to a temporary file beside the target and moves it into place
// without replacing anything (never through a link, never over an existing
// file): the target appears complete or not at all. A process stopped part-way
// leaves at most the temporary file, which no later run takes for the target.
StepResult write_new_file(const fs::path& target, std::string_view text) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::path temp;
    int fd = create_temporary(dir, temp);
    if (fd < 0) return {fmt::format("Failed to write config file: {}\n", std::strerror(errno)), 1, true};
    int err = write_all(fd, text);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err) err = place_without_replacing(temp, target);
    if (err) {
        ::unlink(temp.c_str());
        if (err == EEXIST) return {already_exists(target), 0, true};
        return {fmt::format("Failed to write config file: {}\n", std::strerror(err)), 1, true};
    }
    return {};
}

// Steps before the file operations: the target and the text to write.
struct Prepared {
    fs::path target;
    std::string text;
    std::optional<int> done;  // set when the command already ended
};

Prepared prepare_or_exit(const std::optional<fs::path>& config_file, const DefaultDbPathFn& default_db_path) {
    Prepared p;
    p.target = config_file ? *config_file : config_path();
    if (something_at(p.target)) {
        print_all(stderr, already_exists(p.target));
        p.done = 0;
        return p;
    }
    fs::path db = default_db_path();
    p.text = default_config_text(display_db_path(db, env("HOME")));
    return p;
}

enum class Step { create_parent, write_file };

boost::asio::awaitable<StepResult> run_step(Step step, fs::path target, std::string text) {
    co_return step == Step::create_parent ? create_parent(target) : write_new_file(target, text);
}

// Runs one step on the blocking executor and waits for it.
boost::asio::awaitable<StepResult> on_pool(boost::asio::any_io_executor blocking, Step step, fs::path target,
                                           std::string text) {
    StepResult r{"background task failed\n", 1, true};
    try {
        r = co_await boost::asio::co_spawn(blocking, run_step(step, std::move(target), std::move(text)),
                                           boost::asio::use_awaitable);
    } catch (const std::exception&) {
        // r keeps the failure
    }
    co_return r;
}

int finish(const StepResult& r) {
    if (!r.message.empty()) print_all(stderr, r.message);
    return r.status;
}

}  // namespace

std::string schema_url() {
    std::string base = TARNWICK_RELEASE_BASE_URL;
    if (base.empty() || base.back() != '/') base += '/';
    return base + "latest/dist/tarnwick.schema.json";
}

std::string display_db_path(const fs::path& db_path, const std::optional<std::string>& home) {
    std::string text = to_utf8_lossy(db_path.native());
    // A trailing "/" of HOME is not part of the directory name; HOME "/" never matches.
    std::string_view h = home ? std::string_view(*home) : std::string_view();
    while (!h.empty() && h.back() == '/') h.remove_suffix(1);
    if (!h.empty() && text.rfind(h, 0) == 0) {
        std::string_view rest = std::string_view(text).substr(h.size());
        if (rest.empty() || rest.front() == '/') {
            std::string out(1, '~');
            out.append(rest);
            return out;
        }
    }
    return text;
}

std::string default_config_text(std::string_view db_path_text) {
    std::string t;
    auto line = [&t](std::string_view s) {
        t += s;
        t += '\n';
    };
    // A setting left commented out under its description, then a blank line.
    auto setting = [&line](std::string_view what, std::string_view key, std::string_view value) {
        line(fmt::format("# {} (default: {})", what, value));
        line(fmt::format("# {} = {}", key, value));
        line("");
    };
    line("# Tarnwick configuration");
    line(fmt::format("\"$schema\" = \"{}\"", schema_url()));
    line("");
    line("# Bookmark database path (default: platform data directory)");
    line(fmt::format("# db_path = \"{}\"", db_path_text));
    line("");
    line("# Hosts to skip when fetching content for bookmarking (default: localhost addresses)");
    line(fmt::format("# exclude_urls = [\"{}\"]", fmt::join(kDefaultExcludeUrls, "\", \"")));
    line("");
    line("# Custom tags override the built-in defaults");
    line("# [[tagging.tags]]");
    line("# name = \"my-custom-tag\"");
    line("# examples = [\"example text one\", \"example text two\"]");
    line("# negatives = [\"close miss one\", \"close miss two\"]");
    line("");
    line("");
    line("[tagging]");
    line(fmt::format("# Whether auto-tagging is enabled (default: {})", kDefaultTaggingEnabled));
    line("# enabled = true");
    line("");
    line(fmt::format("# Minimum confidence for auto-tagging (0.0 to 1.0, default: {})", float_text(kDefaultThreshold)));
    line(fmt::format("# threshold = {}", float_text(kDefaultThreshold)));
    line("");
    setting("ONNX embedding model name", "onnx_model", fmt::format("\"{}\"", kDefaultOnnxModel));
    setting("Max characters from page content for tagging", "truncation", std::to_string(kDefaultTruncation));
    setting("Max tags to assign per bookmark", "max_tags", std::to_string(kDefaultMaxTags));
    line(fmt::format("# Cross-encoder reranker for improved tagging (default: {})", kDefaultRerankerEnabled));
    line(fmt::format("# reranker_enabled = {}", kDefaultRerankerEnabled));
    line(fmt::format("# Cross-encoder model (default: \"{}\")", kDefaultRerankerModel));
    line(fmt::format("# reranker_model = \"{}\"", kDefaultRerankerModel));
    line("");
    setting("Weight multiplier for the tags column in search ranking", "tag_weight", float_text(kDefaultTagWeight));
    line(fmt::format("# Use only your [[tagging.tags]] and ignore built-in defaults (default: {})",
                     kDefaultOverrideTags));
    line("# override_tags = true");
    line("");
    line("[web]");
    setting("Server bind address", "bind_address", fmt::format("\"{}\"", kDefaultBindAddress));
    setting("Results per page in the web UI", "page_size", std::to_string(kDefaultPageSize));
    setting(fmt::format("{} worker threads", kHttpFrameworkName), "workers", std::to_string(kDefaultWorkers));
    line("# Per-engine configuration (optional)");
    line("# [[engines]]");
    line("# type = \"searxng\"");
    line(fmt::format("# instance = \"{}\"", kExampleSearxngInstance));
    line(fmt::format("# Best: use an existing public instance (see {}).", kSearxngDirectory));
    line("# Also possible: run your own with Docker:");
    line("#   docker run -d --name searxng -p 8888:8080 searxng/searxng");
    return t;
}

int run_config_schema() {
    std::string text;
    try {
        text = config_schema_text();
    } catch (const std::exception& e) {
        print_all(stderr, fmt::format("serialize schema: {}\n", e.what()));
        return 1;
    }
    text += '\n';
    print_all(stdout, text);
    return 0;
}

int run_init_config(const std::optional<fs::path>& config_file, const DefaultDbPathFn& default_db_path) {
    Prepared p = prepare_or_exit(config_file, default_db_path);
    if (p.done) return *p.done;
    StepResult r = create_parent(p.target);
    if (r.stop) return finish(r);
    r = write_new_file(p.target, p.text);
    if (r.stop) return finish(r);
    print_all(stdout, fmt::format("Default config created at {}\n", escape_controls(p.target.string())));
    return 0;
}

boost::asio::awaitable<int> run_init_config(std::optional<fs::path> config_file, DefaultDbPathFn default_db_path,
                                            boost::asio::any_io_executor blocking) {
    Prepared p = prepare_or_exit(config_file, default_db_path);
    if (p.done) co_return *p.done;

    // Each file step runs on the blocking pool; the body waits for it.
    StepResult r = co_await on_pool(blocking, Step::create_parent, p.target, {});
    if (r.stop) co_return finish(r);
    r = co_await on_pool(blocking, Step::write_file, p.target, std::move(p.text));
    if (r.stop) co_return finish(r);
    print_all(stdout, fmt::format("Default config created at {}\n", escape_controls(p.target.string())));
    co_return 0;
}

}  // namespace tarnwick

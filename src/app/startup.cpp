/*
 * Builds the per-run start-up state: the per-user cache, data and database paths, the loaded
 * configuration turned into StartupSettings, and the stderr reporting that ends the process on
 * failure. PathEnv::from_process takes one snapshot of the environment, and the path functions
 * compute from that snapshot, so they can be tested with a made-up PathEnv. load_settings loads
 * the Config, then derive_settings moves its parts into the per-subcommand settings.
 */
#include "app/startup.hpp"
#include "common/system_info.hpp"
#include "common/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace tarnwick {
namespace {

// An unset variable gives nullopt; a variable set to the empty text gives an empty string, and
// callers treat those two cases differently.
std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// A value that is not valid UTF-8 counts as unset, so expand_db_path then substitutes empty text
// for it.
std::optional<std::string> env_utf8(const char* name) {
    auto v = env_var(name);
    if (v && !is_valid_utf8(*v)) return std::nullopt;
    return v;
}

// Only values starting with '/' count; a relative XDG value such as "cache" falls back to the
// home-based default.
bool absolute(const std::optional<std::string>& p) { return p && !p->empty() && (*p)[0] == '/'; }

// Matches are found left to right without overlap, and inserted text is not rescanned by this
// call. For example, "~/a~" with "~" → "/h" gives "/h/a/h".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (true) {
        size_t hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

}  // namespace

// The line is assembled first so that it reaches stderr in a single fwrite.
void err_line(std::string_view text) {
    std::string s(text);
    s += '\n';
    std::fflush(stdout);
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// std::_Exit runs no atexit handlers and no static destructors, so both streams are flushed by
// hand beforehand.
void fatal(std::string_view message, std::string_view cause) {
    std::fflush(stdout);
    std::string line(message);
    if (!cause.empty()) {
        line += ": ";
        line += cause;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

std::filesystem::path config_path() {
    auto p = find_config_path();
    if (!p) fatal("no valid config directory");
    return *p;
}

// Reading the account database is skipped whenever HOME has a value.
PathEnv PathEnv::from_process() {
    PathEnv e;
    e.home = env_var("HOME");
    e.xdg_cache_home = env_var("XDG_CACHE_HOME");
    e.xdg_data_home = env_var("XDG_DATA_HOME");
    if (!e.home || e.home->empty()) e.passwd_home = passwd_home_directory();
    return e;
}

std::optional<std::filesystem::path> home_dir(const PathEnv& env) {
    if (env.home && !env.home->empty()) return std::filesystem::path(*env.home);
    if (env.passwd_home && !env.passwd_home->empty()) return std::filesystem::path(*env.passwd_home);
    return std::nullopt;
}

// In the fallback an empty HOME yields the relative path ".cache/tarnwick", resolved against the
// working directory.
std::filesystem::path robots_cache_dir(const PathEnv& env) {
    if (auto home = home_dir(env)) {
        std::filesystem::path base =
            absolute(env.xdg_cache_home) ? std::filesystem::path(*env.xdg_cache_home) : *home / ".cache";
        return base / "tarnwick";
    }
    // Last resort: HOME as typed (only the empty text is left here) or /tmp.
    std::filesystem::path base =
        (env.home && is_valid_utf8(*env.home)) ? std::filesystem::path(*env.home) : std::filesystem::path("/tmp");
    return base / ".cache" / "tarnwick";
}

// Unlike the cache directory, there is no /tmp fallback here.
Result<std::filesystem::path> data_dir(const PathEnv& env) {
    auto home = home_dir(env);
    if (!home) return make_error("no valid data directory");
    std::filesystem::path base =
        absolute(env.xdg_data_home) ? std::filesystem::path(*env.xdg_data_home) : *home / ".local" / "share";
    return base / "tarnwick";
}

std::filesystem::path robots_cache_path() {
    std::filesystem::path dir = robots_cache_dir(PathEnv::from_process());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // failures are ignored; the fetcher copes
    return dir / "robots_cache.json";
}

// Unlike the robots cache, failing to create this directory is fatal; an existing directory is not
// an error.
std::filesystem::path default_db_path() {
    auto dir = data_dir(PathEnv::from_process());
    if (!dir) fatal(dir.error().message);
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) fatal("failed to create data directory", ec.message());
    return *dir / "bookmarks.db";
}

// The replacements run one after another, so a HOME value containing "$USER" has that text
// replaced in the next step.
std::string expand_db_path(std::string_view text, const std::optional<std::string>& home,
                           const std::optional<std::string>& user) {
    std::string s(text);
    const std::string h = home.value_or(std::string());
    replace_all(s, "~", h);
    replace_all(s, "$HOME", h);
    replace_all(s, "$USER", user.value_or(std::string()));
    return s;
}

// A --db-path value wins and is never expanded; only the configured value goes through
// expand_db_path.
std::filesystem::path resolve_db_path(const std::optional<std::string>& cli_db_path,
                                      const std::optional<std::string>& config_db_path) {
    if (!cli_db_path && !config_db_path) return default_db_path();
    std::filesystem::path path =
        cli_db_path ? *cli_db_path : expand_db_path(*config_db_path, env_utf8("HOME"), env_utf8("USER"));
    // An empty name would be a temporary database: every row written to it is lost.
    if (path.empty()) fatal("Failed to open database", "the database path is empty");
    return path;
}

// Config is taken by value so its engines, bangs and exclude list can be moved out instead of
// copied.
StartupSettings derive_settings(Config config, const std::optional<std::string>& config_file) {
    StartupSettings s;
    if (config_file) s.config_file = std::filesystem::path(*config_file);
    s.db_path = std::move(config.db_path);
    s.tag_weight = config.tagging.tag_weight.value_or(kDefaultTagWeight);

    ServeSettings& serve = s.serve;
    WebSettings& web = serve.server;  // the [web] part of the server's settings
    web = config.web.resolved();
    // This must come after the assignment from resolved(), which would otherwise overwrite the tag
    // weight.
    serve.server.tag_weight = s.tag_weight;
    serve.engines = std::move(config.engines);
    serve.bangs = std::move(config.bangs);
    serve.config_file = s.config_file ? *s.config_file : find_config_path().value_or(std::filesystem::path());

    InsertSettings& insert = s.insert;
    // Only an absent list takes the defaults; an explicitly empty list stays empty and so excludes
    // nothing.
    insert.exclude_urls = config.exclude_urls ? std::move(*config.exclude_urls) : default_exclude_urls();
    insert.tagging_enabled = config.tagging.enabled.value_or(kDefaultTaggingEnabled);
    insert.robots_cache_file = robots_cache_path();
    return s;
}

StartupSettings load_settings(const Args& args) {
    Config config = Config::load_from(args.config ? std::filesystem::path(*args.config) : config_path());
    return derive_settings(std::move(config), args.config);
}

}  // namespace tarnwick

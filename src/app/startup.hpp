// Start-up: the per-run settings derived from the command line and the
// configuration, the per-user paths of the program, and fatal stops.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"

namespace tarnwick {

// Writes the text and a line feed on stderr in one write, after flushing stdout so
// that the two streams keep their order on a shared terminal.
void err_line(std::string_view text);

// Writes "{message}: {cause}" (or the message alone) and a line feed on stderr and
// ends the process with status 1.
[[noreturn]] void fatal(std::string_view message, std::string_view cause = {});

// Default path of config.toml; ends the process with "no valid config directory"
// (stderr, exit status 1) when no home directory can be found.
std::filesystem::path config_path();

// The environment that the per-user paths depend on. HOME and the XDG variables as
// set (nullopt when unset); passwd_home is the account database's home directory
// of the real user id (nullopt when there is none, or it is empty).
struct PathEnv {
    std::optional<std::string> home;
    std::optional<std::string> xdg_cache_home;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> passwd_home;

    // Reads the process environment; the account database only when HOME is unset or empty.
    static PathEnv from_process();
};

// HOME when set and not empty, else the account database's home; none without either.
std::optional<std::filesystem::path> home_dir(const PathEnv& env);

// The robots cache directory: $XDG_CACHE_HOME/tarnwick (absolute values only) or
// HOME/.cache/tarnwick; without any home directory, $HOME (UTF-8, even empty) or
// /tmp, then .cache/tarnwick.
std::filesystem::path robots_cache_dir(const PathEnv& env);

// The per-user data directory: $XDG_DATA_HOME/tarnwick (absolute values only) or
// HOME/.local/share/tarnwick; "no valid data directory" without a home directory.
Result<std::filesystem::path> data_dir(const PathEnv& env);

// robots_cache_dir() created (failures ignored) followed by robots_cache.json.
std::filesystem::path robots_cache_path();

// data_dir() created, followed by bookmarks.db. Ends the process with "no valid
// data directory" or "failed to create data directory: {error}".
std::filesystem::path default_db_path();

// The configured db_path with every "~", then "$HOME", then "$USER" replaced by
// the values given (nullopt: unset or not UTF-8, counts as empty).
std::string expand_db_path(std::string_view text, const std::optional<std::string>& home,
                           const std::optional<std::string>& user);

// The database path of one subcommand: the --db-path value exactly as typed, else
// the expanded configured db_path, else default_db_path(). An empty result
// ends the process with "Failed to open database: the database path is empty".
std::filesystem::path resolve_db_path(const std::optional<std::string>& cli_db_path,
                                      const std::optional<std::string>& config_db_path);

// What `insert` and `import` need beside the database: the hosts whose pages
// are not fetched, whether tagging was asked for, and the robots cache file.
struct InsertSettings {
    std::vector<std::string> exclude_urls;
    bool tagging_enabled = false;
    std::filesystem::path robots_cache_file;
};

// The values derived once per run and handed to the subcommands, every one
// with its default applied. A subcommand takes its part; none sees the Config.
struct StartupSettings {
    std::optional<std::filesystem::path> config_file;  // --config as typed
    std::optional<std::string> db_path;                // the configured db_path, for resolve_db_path
    double tag_weight = 0.0;                           // `search`
    // `serve`: everything but the port and the database path, which come with
    // the command.
    ServeSettings serve;
    InsertSettings insert;  // `insert` and `import`
};

// Derives the settings from an already loaded configuration (no file access
// but the creation of the robots cache directory, and the account database
// when HOME is unset). The file that SIGHUP reads again is the --config path,
// else the default path (empty without a home directory, where loading the
// default path has already ended the process).
StartupSettings derive_settings(Config config, const std::optional<std::string>& config_file);

// Loads the configuration (--config path, else the default path, which ends the
// process without a home directory) and derives the settings.
StartupSettings load_settings(const Args& args);

}  // namespace tarnwick

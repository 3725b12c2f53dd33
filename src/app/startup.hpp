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

namespace tarnwick {

// Writes the text and a line feed on stderr in one write, after flushing stdout so
// that the two streams keep their order on a shared terminal.
void err_line(std::string_view text);

// Writes "{message}: {cause}" (or the message alone) and a line feed on stderr and
// ends the process with status 1.
[[noreturn]] void fatal(std::string_view message, std::string_view cause = {});

// Default path of config.toml; stops the program with "no valid config directory"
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

// data_dir() created, followed by bookmarks.db. Stops the program with "no valid
// data directory" or "failed to create data directory: {error}".
std::filesystem::path default_db_path();

// The configured db_path with every "~", then "$HOME", then "$USER" replaced by
// the values given (nullopt: unset or not UTF-8, counts as empty).
std::string expand_db_path(std::string_view text, const std::optional<std::string>& home,
                           const std::optional<std::string>& user);

// The database path of one subcommand: the --db-path value exactly as typed, else
// the expanded configured db_path, else default_db_path(). An empty result stops
// the program with "Failed to open database: the database path is empty".
std::filesystem::path resolve_db_path(const std::optional<std::string>& cli_db_path,
                                      const std::optional<std::string>& config_db_path);

// The values derived once per run and handed to the subcommands.
struct StartupSettings {
    Config config;
    std::optional<std::filesystem::path> config_file;
    std::vector<EngineConfig> engines;
    std::vector<std::string> exclude_urls;
    std::string bind_address;
    std::size_t page_size = kDefaultPageSize;
    std::size_t workers = kDefaultWorkers;
    double tag_weight = kDefaultTagWeight;
    bool tagging_enabled = kDefaultTaggingEnabled;
    std::filesystem::path robots_cache_file;
};

// Derives the settings from an already loaded configuration (no file access
// except the creation of the robots cache directory).
StartupSettings derive_settings(Config config, const std::optional<std::string>& config_file);

// Loads the configuration (--config path, else the default path) and derives the settings.
StartupSettings load_settings(const Args& args);

}  // namespace tarnwick

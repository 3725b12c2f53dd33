// The configuration commands: `init-config` writes the commented default
// configuration file, `config-schema` prints the JSON Schema of the file format.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Returns the default database path (creating its directory, stopping the program
// on failure); the start-up's `default_db_path` is passed in here.
using DefaultDbPathFn = std::function<std::filesystem::path()>;

// Address of the schema file published with the latest release.
std::string schema_url();

// The 60-line commented default configuration; db_path_text fills line 5.
std::string default_config_text(std::string_view db_path_text);

// The database path as line 5 shows it: lossy UTF-8, with a leading HOME replaced
// by "~" when HOME is non-empty and is followed by "/" or ends the text (a
// trailing "/" of HOME is ignored; HOME "/" never matches).
// home is the value of HOME (nullopt when unset).
std::string display_db_path(const std::filesystem::path& db_path, const std::optional<std::string>& home);

// `config-schema`: prints the schema document and one line break on stdout.
// Returns the exit status (0; non-zero after "serialize schema: ..." on stderr).
int run_config_schema();

// `init-config`, synchronous: config_file is the --config value (nullopt: the
// default path of config_path(), which ends the process without a home
// directory). Messages go to stdout/stderr; returns the exit status: 0 after
// success and after "Config file already exists at {path}", non-zero after a
// fatal failure whose message has been written to stderr.
int run_init_config(const std::optional<std::filesystem::path>& config_file, const DefaultDbPathFn& default_db_path);

// `init-config` with the directory creation and the file write each run on the
// blocking executor (a thread pool's executor); the body awaits each in turn.
// A pool task that throws gives "background task failed". Same results as above.
boost::asio::awaitable<int> run_init_config(std::optional<std::filesystem::path> config_file,
                                            DefaultDbPathFn default_db_path, boost::asio::any_io_executor blocking);

}  // namespace tarnwick

// The `serve` subcommand: its start-up and the HTTP server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "config/config.hpp"
#include "config/defaults.hpp"
#include "search/shortcuts.hpp"
#include "web/db_pool.hpp"
#include "web/server_config.hpp"
#include "web/shared_engines.hpp"

namespace tarnwick::web {

// Everything `serve` receives from the start-up.
struct ServeOptions {
    std::uint16_t port = kDefaultPort;
    std::filesystem::path db_path;  // already resolved
    std::vector<EngineConfig> engines;
    std::string bind_address{kDefaultBindAddress};
    std::uint64_t page_size = kDefaultPageSize;
    std::uint64_t workers = kDefaultWorkers;
    double tag_weight = kDefaultTagWeight;
    std::filesystem::path config_file;  // read again at SIGHUP
    std::vector<BangOverride> bangs;
};

// Builds the shared values (database, templates), binds the listeners, starts
// `workers` worker threads and waits until a stop signal has stopped them.
// A listener that cannot be bound is logged ("Server error: {error}") and ends
// the server without an error. The error is a fatal set-up failure, the whole
// line to print: the database's, a template's, "workers must be greater than 0"
// or "page_size must be greater than 0".
Status<> run_server(const ServerConfig& config, const std::filesystem::path& db_path,
                    std::shared_ptr<SharedEngines> engines, ShortcutTable shortcuts);

// The `serve` branch: installs the SIGHUP reload first, builds the shortcut
// table, runs the server until a stop signal. The error is a fatal set-up
// failure, the whole line for stderr: "failed to register SIGHUP: {cause}", a
// shortcut conflict, or one of run_server's; the caller ends the program with it.
Status<> run_serve(ServeOptions options);

}  // namespace tarnwick::web

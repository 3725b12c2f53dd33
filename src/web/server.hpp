// The `serve` subcommand's server: its start-up, the HTTP server and the
// reload of the engine list on SIGHUP.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.hpp"
#include "config/settings.hpp"
#include "search/shortcuts.hpp"
#include "web/shared_engines.hpp"

namespace tarnwick::web {

// The server proper, once the shortcut table and the shared engine list exist:
// builds the shared values (database, templates), binds the listeners, starts
// `workers` worker threads and waits until a stop signal has stopped them. A
// listener that cannot be bound is logged ("Server error: {error}") and ends
// the server without an error. The error is a fatal set-up failure, the whole
// line to print: the database's, a template's, "workers must be greater than 0"
// or "page_size must be greater than 0".
Status<> run_server(const ServerConfig& config, const std::filesystem::path& db_path,
                    std::shared_ptr<SharedEngines> engines, ShortcutTable shortcuts);

// The `serve` command, around run_server: installs the SIGHUP reload first, builds
// the shared engine list and the shortcut table from the settings, then runs the
// server until a stop signal. The error is a fatal set-up failure, the whole line
// for stderr: "failed to register SIGHUP: {cause}", a shortcut conflict, or one of
// run_server's; the caller ends the program with it.
Status<> run_serve(ServeSettings settings);

}  // namespace tarnwick::web

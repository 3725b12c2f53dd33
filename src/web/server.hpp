// The `serve` subcommand's server: its start-up, the HTTP server and the
// reload of the engine list on SIGHUP.
#pragma once

#include "common/result.hpp"
#include "config/settings.hpp"

namespace tarnwick::web {

// Installs the SIGHUP reload first, builds the shortcut table and the shared
// values (database, templates), binds the listeners, starts `workers` worker
// threads and waits until a stop signal has stopped them. A listener that
// cannot be bound is logged ("Server error: {error}") and ends the server
// without an error. The error is a fatal set-up failure, the whole line for
// stderr: "failed to register SIGHUP: {cause}", a shortcut conflict, the
// database's, a template's, "workers must be greater than 0" or "page_size must
// be greater than 0"; the caller ends the program with it.
Status<> run_server(ServeSettings settings);

}  // namespace tarnwick::web

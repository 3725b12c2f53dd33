// The asynchronous main body: command line, logging, configuration, derived
// settings, robots cache directory, then the subcommand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/cli.hpp"
#include "app/runtime.hpp"
#include "app/startup.hpp"

namespace tarnwick {

// Runs one subcommand with the settings of this run; returns the exit status.
boost::asio::awaitable<int> dispatch(Runtime& runtime, Args args, StartupSettings settings);

// The start-up steps after the runtime exists, then the dispatch.
boost::asio::awaitable<int> async_main(Runtime& runtime, int argc, char** argv);

// The process entry: SIGPIPE ignored, the runtime built, the body run on the
// calling thread, the runtime shut down; ends the process with the exit status.
[[noreturn]] void run_main(int argc, char** argv);

}  // namespace tarnwick

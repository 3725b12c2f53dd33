/*
 * Ends the process with the status of one subcommand run. run_main builds the runtime and runs
 * async_main on the calling thread. async_main parses the words, starts logging, loads the
 * settings and hands both to dispatch, which routes each command alternative to its handler.
 * Handlers either return a status at once or return an awaitable, which dispatch awaits after the
 * visit.
 */
#include "app/dispatch.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "app/bookmark_commands.hpp"
#include "app/config_commands.hpp"
#include "app/import_command.hpp"
#include "app/self_update.hpp"
#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "web/server.hpp"

namespace tarnwick {

boost::asio::awaitable<int> dispatch(Runtime& runtime, Args args, StartupSettings settings) {
    // Every command's optional database argument is resolved against the configured path the same
    // way.
    const auto db_path = [&settings](const std::optional<std::string>& given) {
        return resolve_db_path(given, settings.db_path);
    };
    // One branch per command, and none for "any other": a new command fails to
    // compile here until it is dispatched.
    using Outcome = std::variant<int, boost::asio::awaitable<int>>;
    // Keeping the visitor's lambdas plain functions means only the init-config branch, which
    // returns an unstarted awaitable, needs awaiting below.
    Outcome outcome =
        std::visit(overloaded{
                       [&](commands::Serve& c) -> Outcome {
                           // The serve settings are moved out at the call, which is fine because
                           // dispatch owns `settings` and this branch runs at most once.
                           ServeSettings& serve = settings.serve;
                           serve.server.port = c.port;
                           serve.db_path = db_path(c.db_path);
                           // A failure ends the program through fatal with the server's message; a
                           // completed serve gives status 0.
                           if (auto served = web::run_serve(std::move(serve)); !served) fatal(served.error().message);
                           return 0;
                       },
                       [&](commands::Insert& c) -> Outcome {
                           return run_insert(c.title, c.url, c.description, db_path(c.db_path), settings.insert);
                       },
                       [&](commands::List& c) -> Outcome { return run_list(db_path(c.db_path)); },
                       [&](commands::Remove& c) -> Outcome { return run_remove(c.id, db_path(c.db_path)); },
                       [&](commands::Search& c) -> Outcome {
                           return run_search(c.query, db_path(c.db_path), settings.tag_weight);
                       },
                       [&](commands::Retag&) -> Outcome { return run_retag(); },
                       [&](commands::Import& c) -> Outcome {
                           const commands::ImportCommand& ic = c.command;
                           return run_import(ic.kind, ic.source, ic.profile, db_path(ic.db_path), settings.insert);
                       },
                       [&](commands::InitConfig&) -> Outcome {
                           // This overload runs its directory creation and file write on the
                           // blocking executor instead of the calling thread.
                           return run_init_config(settings.config_file, DefaultDbPathFn(&default_db_path),
                                                  runtime.blocking_executor());
                       },
                       [&](commands::ConfigSchema&) -> Outcome { return run_config_schema(); },
                       [&](commands::SelfUpdate& c) -> Outcome {
                           run_self_update(c.feed_url, c.target, c.dry_run);
                           return 0;
                       },
                   },
                   args.command);
    if (auto* status = std::get_if<int>(&outcome)) co_return *status;
    // The awaitable is move-only, so it is moved out of the variant before being awaited.
    co_return co_await std::move(std::get<boost::asio::awaitable<int>>(outcome));
}

boost::asio::awaitable<int> async_main(Runtime& runtime, int argc, char** argv) {
    Args args = Args::parse(argc, argv);
    // The only input to logging is whether the command is serve, and it is set before the settings
    // load.
    log::init_logging(std::holds_alternative<commands::Serve>(args.command));
    StartupSettings settings = load_settings(args);
    co_return co_await dispatch(runtime, std::move(args), std::move(settings));
}

void run_main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    auto runtime = Runtime::create();
    if (!runtime) fatal("Failed building the Runtime", runtime.error().message);
    Runtime& rt = **runtime;
    // The runtime runs the body to completion on this thread and returns its status.
    int status = rt.block_on_or_exit([&rt, argc, argv]() { return async_main(rt, argc, argv); });
    rt.shutdown(false);
    // Every branch has released its resources by now (databases closed, the robots
    // cache written, server and import threads joined) and the blocking work is
    // done; the idle workers end with the process instead of being joined one by one.
    std::fflush(nullptr);
    // _Exit skips stdio flushing and static destructors, so the flush of all streams just above is
    // what keeps buffered output from being lost.
    std::_Exit(status);
}

}  // namespace tarnwick

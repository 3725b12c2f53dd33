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
#include "web/server.hpp"

namespace tarnwick {

boost::asio::awaitable<int> dispatch(Runtime& runtime, Args args, StartupSettings settings) {
    Commands& command = args.command;
    if (auto* c = std::get_if<commands::Serve>(&command)) {
        web::ServeOptions o;
        o.port = c->port;
        o.db_path = resolve_db_path(c->db_path, settings.config.db_path);
        o.engines = std::move(settings.engines);
        o.bind_address = settings.bind_address;
        o.page_size = settings.page_size;
        o.workers = settings.workers;
        o.tag_weight = settings.tag_weight;
        o.config_file = settings.config_file ? *settings.config_file : config_path();
        o.bangs = settings.config.bangs;
        if (auto served = web::run_serve(std::move(o)); !served) fatal(served.error().message);
        co_return 0;
    }
    if (auto* c = std::get_if<commands::Insert>(&command)) {
        co_return run_insert(c->title, c->url, c->description, resolve_db_path(c->db_path, settings.config.db_path),
                             settings.exclude_urls, settings.tagging_enabled, settings.robots_cache_file);
    }
    if (auto* c = std::get_if<commands::List>(&command)) {
        co_return run_list(resolve_db_path(c->db_path, settings.config.db_path));
    }
    if (auto* c = std::get_if<commands::Remove>(&command)) {
        co_return run_remove(c->id, resolve_db_path(c->db_path, settings.config.db_path));
    }
    if (auto* c = std::get_if<commands::Search>(&command)) {
        co_return run_search(c->query, resolve_db_path(c->db_path, settings.config.db_path), settings.tag_weight);
    }
    if (std::holds_alternative<commands::Retag>(command)) {
        co_return run_retag();
    }
    if (auto* c = std::get_if<commands::Import>(&command)) {
        const commands::ImportCommand& ic = c->command;
        co_return run_import(ic.kind, ic.source, ic.profile, resolve_db_path(ic.db_path, settings.config.db_path),
                             settings.robots_cache_file, settings.config);
    }
    if (std::holds_alternative<commands::InitConfig>(command)) {
        co_return co_await run_init_config(settings.config_file, DefaultDbPathFn(&default_db_path),
                                           runtime.blocking_executor());
    }
    if (std::holds_alternative<commands::ConfigSchema>(command)) {
        co_return run_config_schema();
    }
    if (auto* c = std::get_if<commands::SelfUpdate>(&command)) {
        run_self_update(c->feed_url, c->target, c->dry_run);
        co_return 0;
    }
    co_return 0;
}

boost::asio::awaitable<int> async_main(Runtime& runtime, int argc, char** argv) {
    Args args = Args::parse(argc, argv);
    log::init_logging(std::holds_alternative<commands::Serve>(args.command));
    StartupSettings settings = load_settings(args);
    co_return co_await dispatch(runtime, std::move(args), std::move(settings));
}

void run_main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    auto runtime = Runtime::create();
    if (!runtime) fatal("Failed building the Runtime", runtime.error().message);
    Runtime& rt = **runtime;
    int status = rt.block_on([&rt, argc, argv]() { return async_main(rt, argc, argv); });
    rt.shutdown(false);
    // Every branch has released its resources by now (databases closed, the robots
    // cache written, server and import threads joined) and the blocking work is
    // done; the idle workers end with the process instead of being joined one by one.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tarnwick

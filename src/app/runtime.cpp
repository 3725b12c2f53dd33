/*
 * Holds three loops: main_, run on the calling thread by block_on_or_exit; the worker EventLoop,
 * built at once but started by the first executor() call; and the blocking EventLoop, built and
 * started under blocking_mutex_ on the first blocking_executor() call. shutdown does its stopping
 * work only once, and the destructor calls it with join_workers true.
 */
#include "app/runtime.hpp"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <exception>
#include <optional>

#include "app/startup.hpp"
#include "common/system_info.hpp"
#include "net/event_loop.hpp"

namespace tarnwick {

namespace asio = boost::asio;

Runtime::Runtime(std::size_t workers)
    : worker_count_(workers),
      main_(1),
      workers_(
          std::make_unique<EventLoop>(EventLoop::Options{.threads = workers, .on_stop = EventLoop::OnStop::drop})) {}

Result<std::unique_ptr<Runtime>> Runtime::create() {
    try {
        return std::unique_ptr<Runtime>(new Runtime(available_cpus(1)));
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

Runtime::~Runtime() { shutdown(true); }

asio::any_io_executor Runtime::executor() {
    // Most subcommands never spawn a task: the threads start on first use only.
    workers_->start();
    return workers_->executor();
}

asio::any_io_executor Runtime::blocking_executor() {
    MutexLock lock(blocking_mutex_);
    if (!blocking_) {
        // At least four threads, else twice the worker count; six for three workers.
        const std::size_t threads = std::max<std::size_t>(4, worker_count_ * 2);
        blocking_ =
            std::make_unique<EventLoop>(EventLoop::Options{.threads = threads, .on_stop = EventLoop::OnStop::drain});
        blocking_->start();
    }
    return blocking_->executor();
}

int Runtime::block_on_or_exit(std::function<asio::awaitable<int>()> body) {
    std::optional<int> status;
    std::exception_ptr failure;
    // The completion handler stores the body's exception and result; main_.run() returns once the
    // body and all other work on main_ has finished.
    asio::co_spawn(main_, std::move(body), [&](std::exception_ptr e, int rc) {
        failure = e;
        status = rc;
    });
    main_.run();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            fatal("Fatal error", e.what());
        } catch (...) {
            fatal("Fatal error", "unknown exception");
        }
    }
    // 0 should the handler never have run.
    return status.value_or(0);
}

void Runtime::shutdown(bool join_workers) {
    // The flag makes a second call skip straight to the optional join.
    if (!shut_down_) {
        shut_down_ = true;
        workers_->stop();  // queued tasks are dropped
        std::unique_ptr<EventLoop> blocking;
        {
            MutexLock lock(blocking_mutex_);
            // Taken out under the lock and destroyed outside it, so the lock is not held while
            // blocking work finishes.
            blocking = std::move(blocking_);
        }
        blocking.reset();  // lets running and queued blocking work finish
    }
    if (join_workers) workers_->join();
}

}  // namespace tarnwick

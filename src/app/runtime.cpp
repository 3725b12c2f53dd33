#include "app/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "app/startup.hpp"
#include "common/system_info.hpp"

namespace tarnwick {

namespace asio = boost::asio;

Runtime::Runtime(std::size_t workers)
    : worker_count_(workers), main_(1), workers_(static_cast<int>(workers)), work_(asio::make_work_guard(workers_)) {}

void Runtime::start() {
    // Thread creation is slow enough (stack mapping, TLB shoot-downs) to matter at
    // start-up; the first worker starts the rest while the main thread goes on.
    first_worker_ = std::thread([this] {
        std::vector<std::thread> others;
        others.reserve(worker_count_ - 1);
        for (std::size_t i = 1; i < worker_count_; ++i) {
            try {
                others.emplace_back([this] { workers_.run(); });
            } catch (const std::system_error&) {
                break;  // fewer workers; this thread still serves the pool
            }
        }
        workers_.run();
        for (auto& t : others) t.join();
    });
}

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
    std::lock_guard lock(start_mutex_);
    if (!started_) {
        start();
        started_ = true;
    }
    return workers_.get_executor();
}

asio::any_io_executor Runtime::main_executor() { return main_.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() {
    std::lock_guard lock(blocking_mutex_);
    if (!blocking_) blocking_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(4, worker_count_ * 2));
    return blocking_->get_executor();
}

int Runtime::block_on(std::function<asio::awaitable<int>()> body) {
    std::optional<int> status;
    std::exception_ptr failure;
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
    return status.value_or(0);
}

void Runtime::shutdown(bool join_workers) {
    if (!shut_down_) {
        shut_down_ = true;
        work_.reset();
        workers_.stop();  // queued tasks are dropped
        std::unique_ptr<asio::thread_pool> blocking;
        {
            std::lock_guard lock(blocking_mutex_);
            blocking = std::move(blocking_);
        }
        if (blocking) blocking->join();  // lets running and queued blocking work finish
    }
    if (join_workers && !workers_joined_) {
        workers_joined_ = true;
        bool started;
        {
            std::lock_guard lock(start_mutex_);
            started = started_;
        }
        if (started && first_worker_.joinable()) first_worker_.join();
    }
}

}  // namespace tarnwick

#include "app/runtime.hpp"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/startup.hpp"

namespace tarnwick {

namespace asio = boost::asio;

std::size_t runtime_worker_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

Runtime::Runtime(std::size_t workers) : worker_count_(workers), main_(1), workers_(workers) {}

Result<std::unique_ptr<Runtime>> Runtime::create() {
    try {
        return std::unique_ptr<Runtime>(new Runtime(runtime_worker_count()));
    } catch (const std::exception& e) {
        return make_error(e.what());
    }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return workers_.get_executor(); }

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

void Runtime::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    workers_.stop();
    workers_.join();
    std::unique_ptr<asio::thread_pool> blocking;
    {
        std::lock_guard lock(blocking_mutex_);
        blocking = std::move(blocking_);
    }
    if (blocking) blocking->join();  // lets running and queued blocking work finish
}

}  // namespace tarnwick

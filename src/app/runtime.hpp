// The asynchronous runtime: a pool of worker threads (one per available CPU) for
// the tasks a subcommand spawns, a pool for blocking work started on first use,
// and the main thread's own loop that drives the asynchronous main body.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "common/result.hpp"

namespace tarnwick {

// CPUs this process may run on (its affinity mask), at least 1.
std::size_t runtime_worker_count();

class Runtime {
public:
    // Starts the worker threads; fails when they cannot be started.
    static Result<std::unique_ptr<Runtime>> create();

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The worker pool, for spawned tasks.
    boost::asio::any_io_executor executor();
    // The pool for blocking work (file operations, blocking workers).
    boost::asio::any_io_executor blocking_executor();
    // The main thread's loop, where the main body runs.
    boost::asio::any_io_executor main_executor();

    // Runs the body on the calling thread until it completes; returns its value.
    // An exception escaping the body ends the process with its message.
    int block_on(std::function<boost::asio::awaitable<int>()> body);

    // Drops the tasks still queued on the workers, stops them, and waits for
    // blocking work still running.
    void shutdown();

private:
    explicit Runtime(std::size_t workers);

    std::size_t worker_count_;
    boost::asio::io_context main_;
    boost::asio::thread_pool workers_;
    std::mutex blocking_mutex_;
    std::unique_ptr<boost::asio::thread_pool> blocking_;
    bool shut_down_ = false;
};

}  // namespace tarnwick

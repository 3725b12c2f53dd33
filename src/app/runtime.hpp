// The asynchronous runtime: a pool of worker threads (one per available CPU) for
// the tasks a subcommand spawns, a pool for blocking work, both started on first use,
// and the main thread's own loop that drives the asynchronous main body.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "common/result.hpp"
#include "common/thread_annotations.hpp"

namespace tarnwick {

class EventLoop;

class Runtime {
public:
    // Sets up the loops; the worker threads start with the first call of executor().
    static Result<std::unique_ptr<Runtime>> create();

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The worker pool, for spawned tasks. The first call starts its threads: the
    // first one at once (throwing std::system_error when it cannot be started),
    // and it starts the others, so the calling thread goes on meanwhile.
    boost::asio::any_io_executor executor();
    // The pool for blocking work (file operations, blocking workers).
    boost::asio::any_io_executor blocking_executor();

    // Runs the body on the calling thread until it completes; returns its value.
    // An exception escaping the body ends the process with its message.
    int block_on_or_exit(std::function<boost::asio::awaitable<int>()> body);

    // Drops the tasks still queued on the workers and stops them, and waits for
    // blocking work still running. With join_workers false the idle worker
    // threads are left to the end of the process (run_main ends it right after).
    void shutdown(bool join_workers = true);

    std::size_t worker_count() const { return worker_count_; }

private:
    explicit Runtime(std::size_t workers);

    std::size_t worker_count_;
    boost::asio::io_context main_;
    std::unique_ptr<EventLoop> workers_;  // drops queued tasks at shutdown
    Mutex blocking_mutex_;
    std::unique_ptr<EventLoop> blocking_ TW_GUARDED_BY(blocking_mutex_);  // finishes queued work at shutdown
    bool shut_down_ = false;
};

}  // namespace tarnwick

// An io_context run by threads of its own: the server's workers and its signal
// task, the page fetcher's thread, and the task pools of the commands.
//
// Use:
//   EventLoop loop({.threads = 1, .on_stop = EventLoop::OnStop::drain});
//   loop.start();                             // no thread runs before this
//   int n = loop.run([] { return 42; });      // runs on the loop's thread, waits
//   boost::asio::post(loop.context(), job);   // or queue work without waiting
//   // the destructor stops the loop (dropping or draining) and joins its threads
#pragma once

#include "common/thread_annotations.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace tarnwick {

class EventLoop {
public:
    // What stop() does with the handlers still queued.
    enum class OnStop {
        drop,   // they never run: the threads end after the handlers running now
        drain,  // they run (and those they queue): the threads end once the loop has no work left
    };

    struct Options {
        std::size_t threads = 1;  // 0 counts as 1
        OnStop on_stop = OnStop::drop;
        // Asio's concurrency hint; the thread count when unset.
        std::optional<int> concurrency_hint{};
        // Receives an exception that escaped a handler, on the thread that ran
        // it; that thread then ends. Unset: the process terminates.
        std::function<void(const std::exception&)> on_error{};
    };

    explicit EventLoop(Options options);
    EventLoop() : EventLoop(Options{}) {}
    // stop(), then join().
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Starts the threads; later calls do nothing. The first thread starts at
    // once (std::system_error when it cannot) and starts the others, so the
    // caller goes on meanwhile; one that cannot be started leaves fewer threads.
    void start();

    // Ends the loop as `on_stop` says and returns at once. From any thread, the
    // loop's own included; before start() it makes start() start nothing.
    void stop();

    // Waits until the threads have ended: after stop(), or once the loop was
    // stopped through its context. Not from a thread of the loop.
    void join();

    boost::asio::io_context& context() { return ioc_; }
    boost::asio::io_context::executor_type executor() { return ioc_.get_executor(); }

    // Runs f on the loop and waits for it: returns its value or throws its
    // exception. The loop must run until f has run (started, and with drop not
    // stopped); not from a thread of the loop.
    template <typename F>
    std::invoke_result_t<std::decay_t<F>&> run(F&& f) {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        std::future<R> result = task->get_future();
        boost::asio::post(ioc_, [task] { (*task)(); });
        return result.get();
    }

private:
    void run_thread();

    Options options_;
    boost::asio::io_context ioc_;
    Mutex mutex_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_ TW_GUARDED_BY(mutex_);
    bool started_ TW_GUARDED_BY(mutex_) = false;
    bool stopped_ TW_GUARDED_BY(mutex_) = false;
    std::thread first_ TW_GUARDED_BY(mutex_);  // starts, and at the end joins, the other threads
};

}  // namespace tarnwick

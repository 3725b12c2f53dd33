#include "net/event_loop.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

namespace tarnwick {

namespace asio = boost::asio;

EventLoop::EventLoop(Options options)
    : options_(std::move(options)),
      ioc_(options_.concurrency_hint.value_or(static_cast<int>(std::max<std::size_t>(options_.threads, 1)))),
      work_(asio::make_work_guard(ioc_)) {}

EventLoop::~EventLoop() {
    stop();
    join();
}

void EventLoop::start() {
    MutexLock lock(mutex_);
    if (started_ || stopped_) return;
    // Thread creation is slow enough (stack mapping, TLB shoot-downs) to matter at
    // start-up: the first thread starts the rest while the caller goes on.
    first_ = std::thread([this] {
        std::vector<std::thread> others;
        const std::size_t n = std::max<std::size_t>(options_.threads, 1);
        others.reserve(n - 1);
        for (std::size_t i = 1; i < n; ++i) {
            try {
                others.emplace_back([this] { run_thread(); });
            } catch (const std::system_error&) {
                break;  // fewer threads; this one still serves the loop
            }
        }
        run_thread();
        for (auto& t : others) t.join();
    });
    started_ = true;
}

void EventLoop::run_thread() {
    try {
        ioc_.run();
    } catch (const std::exception& e) {
        if (!options_.on_error) throw;
        options_.on_error(e);
    }
}

void EventLoop::stop() {
    MutexLock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    if (options_.on_stop == OnStop::drop) ioc_.stop();
}

void EventLoop::join() {
    std::thread first;
    {
        MutexLock lock(mutex_);
        first = std::move(first_);
    }
    if (first.joinable()) first.join();
}

}  // namespace tarnwick

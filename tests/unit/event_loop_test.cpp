#include "net/event_loop.hpp"

#include <gtest/gtest.h>

#include "thread_count.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A count that tests wait on (with a generous bound, so a fault fails instead of hanging).
class Counter {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++n_;
        cv_.notify_all();
    }
    bool wait_for_at_least(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 60s, [&] { return n_ >= n; });
    }
    int value() {
        std::lock_guard lock(mutex_);
        return n_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int n_ = 0;
};

// A gate that handlers wait at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 60s, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(EventLoop, StopDrainsOrDropsQueuedWork) {
    struct Case {
        EventLoop::OnStop on_stop;
        int ran_after_stop;  // of three queued handlers and one queued by the running one
    };
    for (const Case& c : {Case{EventLoop::OnStop::drop, 0}, Case{EventLoop::OnStop::drain, 4}}) {
        SCOPED_TRACE(c.on_stop == EventLoop::OnStop::drop ? "drop" : "drain");
        Counter running, ran;
        Gate gate;
        EventLoop loop({.threads = 1, .on_stop = c.on_stop});
        loop.start();
        asio::post(loop.context(), [&] {
            running.add();
            gate.pass();
            asio::post(loop.context(), [&] { ran.add(); });
        });
        for (int i = 0; i < 3; ++i) asio::post(loop.context(), [&] { ran.add(); });
        ASSERT_TRUE(running.wait_for_at_least(1));
        loop.stop();  // from this thread, while the loop's thread is busy
        gate.open();
        loop.join();
        EXPECT_EQ(ran.value(), c.ran_after_stop);
    }
}

TEST(EventLoop, StopFromTheLoopsOwnThreadEndsIt) {
    for (auto on_stop : {EventLoop::OnStop::drop, EventLoop::OnStop::drain}) {
        EventLoop loop({.threads = 2, .on_stop = on_stop});
        loop.start();
        asio::post(loop.context(), [&] { loop.stop(); });
        loop.join();
        EXPECT_TRUE(loop.context().stopped());
    }
}

TEST(EventLoop, RunWaitsForTheValueOrRethrows) {
    EventLoop loop({.threads = 1, .on_stop = EventLoop::OnStop::drain});
    loop.start();
    const auto caller = std::this_thread::get_id();
    EXPECT_NE(loop.run([] { return std::this_thread::get_id(); }), caller);
    EXPECT_EQ(loop.run([s = std::string("a&b")]() { return s + "#c"; }), "a&b#c");
    try {
        loop.run([]() -> int { throw std::runtime_error("no <b>page</b>"); });
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no <b>page</b>");
    }
    loop.run([] {});  // the loop still serves after a failed call
}

TEST(EventLoop, ThreadsStartOnlyWhenAskedAndAllServe) {
    // The process's first new thread may bring a helper of the runtime's own
    // (ThreadSanitizer starts one then): made and gone before the count.
    std::thread([] {}).join();
    const std::size_t before = testing_support::process_threads();
    EventLoop loop({.threads = 3});
    EXPECT_EQ(testing_support::process_threads(), before);
    loop.start();
    loop.start();  // a second start adds nothing
    // Three handlers that wait for each other finish only on three threads.
    Counter arrived;
    for (int i = 0; i < 3; ++i) {
        asio::post(loop.context(), [&] {
            arrived.add();
            arrived.wait_for_at_least(3);
        });
    }
    ASSERT_TRUE(arrived.wait_for_at_least(3));
    EXPECT_EQ(testing_support::process_threads(), before + 3);
    loop.stop();
    loop.join();
}

TEST(EventLoop, AnEscapedExceptionGoesToOnErrorAndEndsItsThread) {
    std::string seen;
    EventLoop loop({.threads = 1, .on_error = [&](const std::exception& e) { seen = e.what(); }});
    loop.start();
    asio::post(loop.context(), [] { throw std::runtime_error("bad \"quote\""); });
    loop.join();  // the only thread has ended, without stop()
    EXPECT_EQ(seen, "bad \"quote\"");
}

}  // namespace
}  // namespace tarnwick

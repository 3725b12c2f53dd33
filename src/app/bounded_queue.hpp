// A bounded hand-off between threads: producers push groups of items, one
// consumer takes them in order. A producer waits while the queue holds `items`
// items or `bytes` bytes (as `bytes_of` counts an item; nothing when it is
// null); a group always fits an empty queue. The consumer is woken when the
// queue reaches `wake_items` items and otherwise looks again when its wait runs
// out, so that a stream of small groups costs few wake-ups.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "common/thread_annotations.hpp"

namespace tarnwick {

template <typename T>
class BoundedQueue {
public:
    struct Limits {
        std::size_t items = 1;
        std::size_t bytes = std::numeric_limits<std::size_t>::max();
        std::size_t (*bytes_of)(const T&) = nullptr;
        std::size_t wake_items = 1;
    };

    BoundedQueue(Limits limits, std::size_t producers) : limits_(limits), producers_(producers) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Moves the items of `group` in, in order, and empties `group`; false, with
    // nothing moved, once the queue is stopped.
    bool push(std::vector<T>& group) {
        const std::size_t bytes = bytes_in(group);
        bool wake = false;
        {
            MutexLock lock(mu_);
            while (!stopped_ && !items_.empty() &&
                   (items_.size() + group.size() > limits_.items || bytes_ + bytes > limits_.bytes)) {
                room_.wait(lock);
            }
            if (stopped_) return false;
            const std::size_t before = items_.size();
            for (auto& item : group) items_.push_back(std::move(item));
            bytes_ += bytes;
            group.clear();
            wake = before < limits_.wake_items && items_.size() >= limits_.wake_items;
        }
        if (wake) ready_.notify_one();
        return true;
    }

    // A producer is done; the consumer sees the end once every producer is.
    void producer_done() {
        {
            MutexLock lock(mu_);
            --producers_;
        }
        ready_.notify_one();
    }

    // Moves up to `most` items into `out` (emptied first), once there is one.
    // False once every producer is done and nothing is left after these.
    bool take(std::vector<T>& out, std::size_t most) { return take_until(out, most, std::nullopt); }
    // The same, waiting at most `wait` for an item (`out` may stay empty).
    template <typename Rep, typename Period>
    bool take_for(std::vector<T>& out, std::size_t most, std::chrono::duration<Rep, Period> wait) {
        return take_until(out, most, std::chrono::steady_clock::now() + wait);
    }

    // Refuses every producer from now on, waking those that wait, and drops
    // what is queued.
    void stop() {
        {
            MutexLock lock(mu_);
            stopped_ = true;
            items_.clear();
            bytes_ = 0;
        }
        room_.notify_all();
    }

    // Cheap enough to ask before every item.
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

private:
    template <typename Items>
    std::size_t bytes_in(const Items& items) const {
        std::size_t n = 0;
        if (limits_.bytes_of)
            for (const T& item : items) n += limits_.bytes_of(item);
        return n;
    }

    bool take_until(std::vector<T>& out, std::size_t most, std::optional<std::chrono::steady_clock::time_point> until) {
        bool more = false;
        {
            MutexLock lock(mu_);
            while (items_.empty() && producers_ > 0) {
                if (!until)
                    ready_.wait(lock);
                else if (ready_.wait_until(lock, *until) == std::cv_status::timeout)
                    break;
            }
            out.clear();
            while (!items_.empty() && out.size() < most) {
                out.push_back(std::move(items_.front()));
                items_.pop_front();
            }
            bytes_ -= bytes_in(out);
            more = producers_ > 0 || !items_.empty();
        }
        if (!out.empty()) room_.notify_all();
        return more;
    }

    const Limits limits_;
    Mutex mu_;
    CondVar ready_, room_;
    std::deque<T> items_ TW_GUARDED_BY(mu_);
    std::size_t bytes_ TW_GUARDED_BY(mu_) = 0;
    std::size_t producers_ TW_GUARDED_BY(mu_);
    std::atomic<bool> stopped_{false};  // set under mu_, read without it by stopped()
};

}  // namespace tarnwick

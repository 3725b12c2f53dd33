#include "storage/storage.hpp"
#include "web/server.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace tarnwick::web {

Result<std::shared_ptr<DbPool>> DbPool::create(const std::filesystem::path& db_path, std::size_t connections) {
    std::vector<std::unique_ptr<Storage>> storages;
    for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
        auto storage = Storage::open(db_path, kServerStorage);
        if (!storage) return make_error("Failed to initialize database: " + storage.error().message);
        storages.push_back(std::make_unique<Storage>(std::move(*storage)));
    }
    auto pool = std::make_shared<DbPool>(std::move(storages));
    if (const char* ms = std::getenv("TARNWICK_TEST_QUERY_DEADLINE_MS"); ms && *ms)
        pool->query_deadline_ = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
    return pool;
}

DbPool::DbPool(std::unique_ptr<Storage> storage) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->storage = std::move(storage);
}

DbPool::DbPool(std::vector<std::unique_ptr<Storage>> storages) {
    for (auto& s : storages) {
        slots_.push_back(std::make_unique<Slot>());
        slots_.back()->storage = std::move(s);
    }
}

DbPool::~DbPool() = default;

DbPool::Guard DbPool::take() {
    // Each thread starts at a connection of its own (threads numbered in the
    // order of their first call), so worker threads rarely meet.
    static std::atomic<std::size_t> threads{0};
    thread_local const std::size_t ordinal = threads.fetch_add(1, std::memory_order_relaxed);
    const std::size_t n = slots_.size();
    const std::size_t home = ordinal % n;
    for (std::size_t i = 0; i < n; ++i) {
        Slot& s = *slots_[(home + i) % n];
        std::unique_lock lock(s.mutex, std::try_to_lock);
        if (lock.owns_lock()) return Guard{std::move(lock), s.storage.get()};
    }
    Slot& s = *slots_[home];
    return Guard{std::unique_lock(s.mutex), s.storage.get()};
}

DbPool::Guard DbPool::conn() { return take(); }

DbPool::Guard DbPool::conn(const QueryLimits& limits) {
    Guard g = take();
    // A call that waited past the request's deadline still gets a short slice:
    // the wait was not its own doing, and a cheap query needs no more.
    const auto deadline = std::max(limits.deadline, Clock::now() + kQuerySlice);
    g.stop = [this, deadline, gone = limits.client_gone] {
        return stopping_.load(std::memory_order_relaxed) || Clock::now() >= deadline || (gone && gone());
    };
    g.storage->set_stop_check(g.stop);
    return g;
}

DbPool::Guard::~Guard() {
    if (stop && lock.owns_lock()) storage->set_stop_check({});
}

void DbPool::stop() { stopping_.store(true); }

}  // namespace tarnwick::web

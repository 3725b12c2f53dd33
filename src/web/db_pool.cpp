#include "storage/storage.hpp"
#include "web/fatal.hpp"
#include "web/server.hpp"

#include <algorithm>
#include <cstdlib>

namespace tarnwick::web {

std::shared_ptr<DbPool> DbPool::create(const std::filesystem::path& db_path) {
    auto storage = Storage::open(db_path, kServerStorage);
    if (!storage) fatal("Failed to initialize database", storage.error().message);
    auto pool = std::make_shared<DbPool>(std::make_unique<Storage>(std::move(*storage)));
    if (const char* ms = std::getenv("TARNWICK_TEST_QUERY_DEADLINE_MS"); ms && *ms)
        pool->query_deadline_ = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
    return pool;
}

DbPool::DbPool(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}
DbPool::~DbPool() = default;

DbPool::Guard DbPool::conn() { return Guard{std::unique_lock(mutex_), storage_.get()}; }

DbPool::Guard DbPool::conn(const QueryLimits& limits) {
    Guard g{std::unique_lock(mutex_), storage_.get()};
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

#include "web/db_pool.hpp"

#include "common/system_info.hpp"
#include "storage/storage.hpp"
#include "web/result_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace tarnwick::web {

namespace {
// Enough for the pages many users page through; far below the memory of the
// connections' own page caches.
constexpr std::size_t kCachedSearches = 1024;
constexpr std::size_t kCachedBytes = 8 << 20;

// The file of a connection's main database; empty for one in memory.
std::string file_of(const Storage& storage) {
    const char* file = sqlite3_db_filename(storage.connection(), "main");
    return file ? file : "";
}
}  // namespace

struct DbPool::Slot {
    // Held by the Guard that a call is handed, for as long as the call keeps it:
    // a lock that leaves the function that took it, which the lock analysis
    // cannot follow, so a plain std::mutex.
    std::mutex mutex;
    std::unique_ptr<Storage> storage;  // a spare's: null until first used
    bool failed = false;               // a spare that could not be opened
    // The open connection, for stop() on any thread: set once, when it is opened.
    std::atomic<sqlite3*> connection{nullptr};

    void hold(std::unique_ptr<Storage> s) {
        storage = std::move(s);
        connection.store(storage ? storage->connection() : nullptr);
    }
};

Result<std::shared_ptr<DbPool>> DbPool::create(const std::filesystem::path& db_path, std::size_t connections) {
    std::vector<std::unique_ptr<Storage>> storages;
    for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
        auto storage = Storage::open(db_path, kServerStorage);
        if (!storage) return make_error("Failed to initialize database: " + storage.error().message);
        storages.push_back(std::make_unique<Storage>(std::move(*storage)));
    }
    auto pool = std::make_shared<DbPool>(std::move(storages));
#ifdef TARNWICK_TEST_SEAMS
    if (const char* ms = std::getenv("TARNWICK_TEST_QUERY_DEADLINE_MS"); ms && *ms)
        pool->query_deadline_ = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
    if (const char* n = std::getenv("TARNWICK_TEST_PARTS_MATCHES"); n && *n)
        pool->parts_from_ = std::strtoll(n, nullptr, 10);
#endif
    return pool;
}

DbPool::DbPool(std::unique_ptr<Storage> storage)
    : parts_from_(kParallelRankingMatches), results_(std::make_unique<ResultCache>(kCachedSearches, kCachedBytes)) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->hold(std::move(storage));
    add_spares();
}

DbPool::DbPool(std::vector<std::unique_ptr<Storage>> storages)
    : parts_from_(kParallelRankingMatches), results_(std::make_unique<ResultCache>(kCachedSearches, kCachedBytes)) {
    for (auto& s : storages) {
        slots_.push_back(std::make_unique<Slot>());
        slots_.back()->hold(std::move(s));
    }
    add_spares();
}

std::size_t DbPool::spare_count() { return std::max<std::size_t>(available_cpus(1), 5) - 1; }

void DbPool::add_spares() {
    stores_ = slots_.size();
    const std::size_t cpus = available_cpus(1);
    parts_ = std::max<std::size_t>(2, cpus / 2);
    if (!slots_.empty()) file_ = file_of(*slots_.front()->storage);
    // A database in memory has no file a spare could open. Four at least, for
    // the store threads started while costly calls hold the others.
    const std::size_t spares = file_.empty() ? 0 : spare_count();
    for (std::size_t i = 0; i < spares; ++i) slots_.push_back(std::make_unique<Slot>());
    max_threads_ = stores_ + spares;
}

DbPool::~DbPool() {
    join();
    sqlite3_finalize(watch_version_);
    sqlite3_close_v2(watch_);
}

// Locks spare i when it is free, opening its connection at first use.
bool DbPool::try_spare(std::size_t i, std::unique_lock<std::mutex>& lock) {
    Slot& s = *slots_[i];
    lock = std::unique_lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (!s.storage && !s.failed) {
        auto opened = Storage::open(file_, kServerStorage);
        if (opened) s.hold(std::make_unique<Storage>(std::move(*opened)));
        s.failed = !opened;
    }
    if (s.storage) return true;
    lock.unlock();
    return false;
}

DbPool::Guard DbPool::take() {
    // Each thread starts at a connection of its own (threads numbered in the
    // order of their first call), so worker threads rarely meet.
    static std::atomic<std::size_t> threads{0};
    thread_local const std::size_t ordinal = threads.fetch_add(1, std::memory_order_relaxed);
    const std::size_t n = stores_;
    const std::size_t home = ordinal % n;
    for (std::size_t i = 0; i < n; ++i) {
        Slot& s = *slots_[(home + i) % n];
        std::unique_lock lock(s.mutex, std::try_to_lock);
        if (lock.owns_lock()) return Guard{std::move(lock), s.storage.get()};
    }
    std::unique_lock<std::mutex> lock;
    for (std::size_t i = stores_; i < slots_.size(); ++i) {
        if (try_spare(i, lock)) return Guard{std::move(lock), slots_[i]->storage.get()};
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

std::vector<DbPool::Guard> DbPool::helpers(const Guard& call) {
    std::vector<Guard> out;
    std::unique_lock<std::mutex> lock;
    for (std::size_t i = stores_; i < slots_.size() && out.size() + 1 < parts_; ++i) {
        if (!try_spare(i, lock)) continue;
        Guard& g = out.emplace_back(std::move(lock), slots_[i]->storage.get());
        g.stop = call.stop;
        g.storage->set_stop_check(g.stop);
    }
    return out;
}

DbPool::Guard::~Guard() {
    if (stop && lock.owns_lock()) storage->set_stop_check({});
}

void DbPool::stop() {
    stopping_.store(true);
    // Also reaches the steps of a statement that the stop check is not asked
    // in; safe from any thread while the connections are open.
    // A spare not opened yet has nothing to interrupt.
    for (auto& slot : slots_)
        if (sqlite3* db = slot->connection.load()) sqlite3_interrupt(db);
}

std::optional<std::uint64_t> DbPool::commit_epoch() {
    // data_version changes when another connection has committed since this
    // one last read it. Read through one connection of its own, so that a
    // commit starts one new epoch: whoever looks after a commit gets an epoch
    // begun after it, and what is read after looking was read after it too.
    MutexLock lock(watch_mutex_);
    if (!watch_) {
        if (watch_failed_) return std::nullopt;
        sqlite3* db = nullptr;
        if (file_.empty() ||
            sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v3(db, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &watch_version_, nullptr) !=
                SQLITE_OK) {
            sqlite3_finalize(watch_version_);
            watch_version_ = nullptr;
            sqlite3_close_v2(db);
            watch_failed_ = true;
            return std::nullopt;
        }
        // No busy timeout: workers ask too, and a busy moment only means the
        // cache is not used for this call.
        watch_ = db;
    }
    const bool read = sqlite3_step(watch_version_) == SQLITE_ROW;
    const std::int64_t version = read ? sqlite3_column_int64(watch_version_, 0) : 0;
    sqlite3_reset(watch_version_);
    if (!read) return std::nullopt;
    if (seen_version_ != version) {
        seen_version_ = version;
        ++epoch_;
    }
    return epoch_;
}

void DbPool::post(std::function<void()> job) {
    {
        MutexLock lock(jobs_mutex_);
        if (!joining_) {
            if (threads_.empty()) {
                for (std::size_t i = 0; i < stores_; ++i) start_thread();
                overseer_ = std::thread([this] { oversee(); });
            }
            jobs_.push_back(std::move(job));
            jobs_ready_.notify_one();
            overseer_wake_.notify_one();
            return;
        }
    }
    job();
}

void DbPool::start_thread() {
    const std::size_t index = threads_.size();
    busy_since_.push_back(Clock::time_point::max());
    threads_.emplace_back([this, index] { run_jobs(index); });
}

std::size_t DbPool::store_threads() {
    MutexLock lock(jobs_mutex_);
    return threads_.size();
}

std::optional<std::function<void()>> DbPool::next_job(std::size_t index) {
    MutexLock lock(jobs_mutex_);
    busy_since_[index] = Clock::time_point::max();
    while (!joining_ && jobs_.empty()) jobs_ready_.wait(lock);
    if (jobs_.empty()) {
        ++threads_ended_;
        thread_ended_.notify_all();
        return std::nullopt;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_since_[index] = Clock::now();
    return job;
}

void DbPool::run_jobs(std::size_t index) {
    // Each job is destroyed before the thread takes the next one.
    while (auto job = next_job(index)) (*job)();
}

void DbPool::oversee() {
    MutexLock lock(jobs_mutex_);
    while (!joining_) {
        if (jobs_.empty()) {
            overseer_wake_.wait(lock);
            continue;
        }
        // Calls wait. When every store thread has been on one call for a
        // slice, more threads take the waiting calls; otherwise look again
        // once the most recent of those calls has had its slice.
        const auto now = Clock::now();
        const auto latest = *std::max_element(busy_since_.begin(), busy_since_.end());
        if (latest != Clock::time_point::max() && now - latest >= kQuerySlice) {
            if (threads_.size() >= max_threads_) {
                overseer_wake_.wait(lock);  // until the next post or the join
                continue;
            }
            for (std::size_t n = std::min(jobs_.size(), max_threads_ - threads_.size()); n > 0; --n) start_thread();
            overseer_wake_.wait_for(lock, kQuerySlice);
        } else if (latest == Clock::time_point::max()) {
            overseer_wake_.wait_for(lock, kQuerySlice);  // a thread is free and about to take it
        } else {
            overseer_wake_.wait_until(lock, latest + kQuerySlice);
        }
    }
}

bool DbPool::finish(std::chrono::milliseconds wait, std::size_t& busy) {
    {
        MutexLock lock(jobs_mutex_);
        joining_ = true;
        jobs_ready_.notify_all();
        overseer_wake_.notify_all();
        const auto until = Clock::now() + wait;
        while (threads_ended_ != threads_.size() &&
               thread_ended_.wait_until(lock, until) == std::cv_status::no_timeout) {
        }
        if (threads_ended_ != threads_.size()) {
            busy = threads_.size() - threads_ended_;
            return false;
        }
    }
    join();
    busy = 0;
    return true;
}

void DbPool::join() {
    // Once joining, nobody starts a thread but the overseer, and it is joined
    // first: after it the list of threads no longer changes.
    std::thread overseer;
    {
        MutexLock lock(jobs_mutex_);
        joining_ = true;
        jobs_ready_.notify_all();
        overseer_wake_.notify_all();
        overseer = std::move(overseer_);
    }
    if (overseer.joinable()) overseer.join();
    for (std::size_t i = 0;; ++i) {
        std::thread* t = nullptr;
        {
            MutexLock lock(jobs_mutex_);
            if (i >= threads_.size()) break;
            t = &threads_[i];
        }
        if (t->joinable()) t->join();
    }
}

}  // namespace tarnwick::web

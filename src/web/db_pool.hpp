// The server's store: its database connections and the threads that run the
// search routes' store calls on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "common/thread_annotations.hpp"
#include "config/defaults.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick {
class Storage;
}

namespace tarnwick::web {

class ResultCache;

// The server's database connections, each behind its own mutex, and the store
// threads that run the search routes' store calls on them: as many threads as
// store connections, taking calls from one queue in the order they came, so
// that a call waits only while every connection is busy, never behind the other
// requests of one worker (with the write-ahead log, readers on separate
// connections do not wait for each other nor for a writer).
//
// Besides them the pool keeps spare connections (one fewer than the CPUs, four
// at least), opened at first use. A large search ranks in parts on free spares (see
// RankHelpers), and a call finds one when every store connection is busy.
// Costly calls cannot hold every store thread: while calls wait and every
// store thread has been busy with one call for longer than kQuerySlice, the
// pool starts another store thread (as many more as there are spares).
class DbPool {
    struct Slot;  // one connection and what the pool keeps of it

public:
    // Opens `connections` connections (at least one) to the database. The error,
    // when it cannot be opened or created: "Failed to initialize database: {cause}".
    static Result<std::shared_ptr<DbPool>> create(const std::filesystem::path& db_path, std::size_t connections = 1);

    explicit DbPool(std::unique_ptr<Storage> storage);

    // The spare connections a pool over a file keeps besides its store connections.
    static std::size_t spare_count();
    explicit DbPool(std::vector<std::unique_ptr<Storage>> storages);
    ~DbPool();
    // The store connections (the spares not counted).
    std::size_t size() const { return stores_; }

    using Clock = std::chrono::steady_clock;
    // The time the local queries of one request may take together, counted
    // from the request's arrival: waiting in the store threads' queue and for
    // a connection count too. A statement still running then fails like any
    // failed query. With the test seams built in, tests may set another with
    // TARNWICK_TEST_QUERY_DEADLINE_MS.
    static constexpr auto kQueryDeadline = std::chrono::milliseconds(2000);
    std::chrono::milliseconds query_deadline() const { return query_deadline_; }
    // What a call still gets when it obtains the connection after that deadline.
    static constexpr auto kQuerySlice = std::chrono::milliseconds(100);

    struct QueryLimits {
        Clock::time_point deadline = Clock::time_point::max();
        std::function<bool()> client_gone;  // empty: never asked
    };

    // Exclusive use of one Storage for one store call; release right after. A
    // call gets a free connection (its thread's own first) and waits only when
    // every connection is in use.
    struct Guard {
        Guard(std::unique_lock<std::mutex> l, Storage* s) : lock(std::move(l)), storage(s) {}
        Guard(Guard&&) = default;
        ~Guard();
        // True when a limited call should not start: its client has gone or
        // the pool is stopping.
        bool stopped() const { return stop && stop(); }
        Storage* operator->() const { return storage; }
        Storage& operator*() const { return *storage; }

        std::unique_lock<std::mutex> lock;
        Storage* storage;
        std::function<bool()> stop;  // the stop check of a limited call
    };
    Guard conn();
    // As conn(), for one call of a request: its statements stop at the
    // request's deadline, once its client has gone, or when the pool stops.
    Guard conn(const QueryLimits& limits);
    // The spare connections free now, at most those a search ranks on besides
    // its own (parts() - 1), each under the stop check of `call`.
    std::vector<Guard> helpers(const Guard& call);
    // The parts one large search is ranked in: half the CPUs, at least two.
    std::size_t parts() const { return parts_; }
    // A search with at least this many matches is ranked in parts. With the
    // test seams built in, tests may set another with TARNWICK_TEST_PARTS_MATCHES.
    std::int64_t parts_from() const { return parts_from_; }

    // Stops every running limited call, and every later one before it starts
    // (a forced shutdown); the statements running on the connections are
    // interrupted as well.
    void stop();

    // Runs `job` on a store thread (started at the first call). Jobs start in
    // the order they were posted.
    void post(std::function<void()> job);
    // Lets the posted jobs run to their end, then ends the store threads; a
    // later post runs its job on the calling thread. Call it before whatever
    // the jobs hand their results to goes away.
    void join();
    // As join(), waiting at most `wait` for the jobs still running: true when
    // every store thread has ended. Otherwise the threads still in a job (a
    // call stuck inside the full-text engine, which neither the stop check
    // nor an interrupt reaches) are left running; `busy` tells how many, and
    // the pool, and whatever their jobs hand results to, must then outlive
    // them: the process ends without destroying them.
    bool finish(std::chrono::milliseconds wait, std::size_t& busy);
    // The store threads started so far (for tests).
    std::size_t store_threads();

    // True once stop() was called.
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

    // The number of commits to the database seen so far, counted anew: results
    // read through any connection after this call are current for this value,
    // and a commit by anyone makes the next call return a larger one. The
    // commits are watched through a connection of their own; nullopt when that
    // cannot be opened (a database in memory, say). Any thread may call it.
    std::optional<std::uint64_t> commit_epoch();
    // The results of recent searches, under their commit epoch.
    ResultCache& results() { return *results_; }

private:
    std::chrono::milliseconds query_deadline_ = kQueryDeadline;
    std::int64_t parts_from_;
    std::size_t parts_;
    std::atomic<bool> stopping_{false};
    void add_spares();
    Guard take();
    bool try_spare(std::size_t i, std::unique_lock<std::mutex>& lock);
    std::vector<std::unique_ptr<Slot>> slots_;  // the store connections, then the spares
    std::size_t stores_ = 0;
    std::string file_;   // the database file, for the watching connection and the spares
    Mutex watch_mutex_;  // the watching connection and what it has seen
    sqlite3* watch_ TW_GUARDED_BY(watch_mutex_) = nullptr;
    sqlite3_stmt* watch_version_ TW_GUARDED_BY(watch_mutex_) = nullptr;
    bool watch_failed_ TW_GUARDED_BY(watch_mutex_) = false;
    std::optional<std::int64_t> seen_version_ TW_GUARDED_BY(watch_mutex_);
    std::uint64_t epoch_ TW_GUARDED_BY(watch_mutex_) = 0;
    std::unique_ptr<ResultCache> results_;

    Mutex jobs_mutex_;
    CondVar jobs_ready_;
    CondVar overseer_wake_;
    std::deque<std::function<void()>> jobs_ TW_GUARDED_BY(jobs_mutex_);
    std::vector<std::thread> threads_ TW_GUARDED_BY(jobs_mutex_);
    std::size_t threads_ended_ TW_GUARDED_BY(jobs_mutex_) = 0;
    CondVar thread_ended_;
    // Per store thread: when its current job started; max() while it waits.
    std::vector<Clock::time_point> busy_since_ TW_GUARDED_BY(jobs_mutex_);
    std::size_t max_threads_ = 0;  // set before the first thread starts
    std::thread overseer_ TW_GUARDED_BY(jobs_mutex_);
    bool joining_ TW_GUARDED_BY(jobs_mutex_) = false;
    void start_thread() TW_REQUIRES(jobs_mutex_);
    void run_jobs(std::size_t index) TW_EXCLUDES(jobs_mutex_);
    // The next job for store thread `index`, after marking its last one done;
    // nothing once the pool joins and no job is left.
    std::optional<std::function<void()>> next_job(std::size_t index) TW_EXCLUDES(jobs_mutex_);
    void oversee() TW_EXCLUDES(jobs_mutex_);
};

}  // namespace tarnwick::web

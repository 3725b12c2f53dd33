// The `serve` subcommand: shared server state, start-up and the HTTP server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "config/config.hpp"
#include "config/defaults.hpp"
#include "search/shortcuts.hpp"

namespace tarnwick {
class Storage;
}

namespace tarnwick::web {

// Server settings, built once at start-up and shared read-only.
struct ServerConfig {
    std::string bind_address{kDefaultBindAddress};
    std::size_t page_size = kDefaultPageSize;
    std::size_t workers = kDefaultWorkers;
    double tag_weight = kDefaultTagWeight;
    std::uint16_t port = kDefaultPort;
};

// The server's database connections, each behind its own mutex: one per worker
// thread, so that a worker never queues behind the others' queries (with the
// write-ahead log, readers on separate connections do not wait for each other
// nor for a writer).
class DbPool {
public:
    // Opens `connections` connections (at least one) to the database. The error,
    // when it cannot be opened or created: "Failed to initialize database: {cause}".
    static Result<std::shared_ptr<DbPool>> create(const std::filesystem::path& db_path,
                                                  std::size_t connections = 1);

    explicit DbPool(std::unique_ptr<Storage> storage);
    explicit DbPool(std::vector<std::unique_ptr<Storage>> storages);
    ~DbPool();
    std::size_t size() const { return slots_.size(); }

    using Clock = std::chrono::steady_clock;
    // The time the local queries of one request may take together, from its
    // first store call on (waiting for the connection included). A statement
    // still running then fails like any failed query. Tests may set another
    // with TARNWICK_TEST_QUERY_DEADLINE_MS.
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

    // Stops every running limited call, and every later one before it starts
    // (a forced shutdown).
    void stop();

private:
    std::chrono::milliseconds query_deadline_ = kQueryDeadline;
    std::atomic<bool> stopping_{false};
    struct Slot {
        std::mutex mutex;
        std::unique_ptr<Storage> storage;
    };
    Guard take();
    std::vector<std::unique_ptr<Slot>> slots_;
};

// The configured engine list behind a read-write lock; replaced by the SIGHUP reload.
class SharedEngines {
public:
    explicit SharedEngines(std::vector<EngineConfig> engines) : engines_(std::move(engines)) {}
    // A copy of the whole list, taken under the read lock.
    std::vector<EngineConfig> copy() const;
    // Runs f(list) under the read lock.
    template <typename F>
    auto read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(engines_);
    }
    // Replaces the list under the write lock; returns its new size. `on_swapped`
    // (if any) runs while the lock is still held.
    template <typename F>
    std::size_t replace(std::vector<EngineConfig> engines, F&& on_swapped) {
        std::unique_lock lock(mutex_);
        engines_ = std::move(engines);
        on_swapped(engines_.size());
        return engines_.size();
    }

private:
    mutable std::shared_mutex mutex_;
    std::vector<EngineConfig> engines_;
};

// Everything `serve` receives from the start-up.
struct ServeOptions {
    std::uint16_t port = kDefaultPort;
    std::filesystem::path db_path;                     // already resolved
    std::vector<EngineConfig> engines;
    std::string bind_address{kDefaultBindAddress};
    std::uint64_t page_size = kDefaultPageSize;
    std::uint64_t workers = kDefaultWorkers;
    double tag_weight = kDefaultTagWeight;
    std::filesystem::path config_file;                 // read again at SIGHUP
    std::vector<BangOverride> bangs;
};

// Builds the shared values (database, templates), binds the listeners, starts
// `workers` worker threads and waits until a stop signal has stopped them.
// A listener that cannot be bound is logged ("Server error: {error}") and ends
// the server without an error. The error is a fatal set-up failure, the whole
// line to print: the database's, a template's, "workers must be greater than 0"
// or "page_size must be greater than 0".
Status<> run_server(const ServerConfig& config, const std::filesystem::path& db_path,
                    std::shared_ptr<SharedEngines> engines, ShortcutTable shortcuts);

// The `serve` branch: installs the SIGHUP reload first, builds the shortcut
// table, runs the server until a stop signal. The error is a fatal set-up
// failure, the whole line for stderr: "failed to register SIGHUP: {cause}", a
// shortcut conflict, or one of run_server's; the caller ends the program with it.
Status<> run_serve(ServeOptions options);

}  // namespace tarnwick::web

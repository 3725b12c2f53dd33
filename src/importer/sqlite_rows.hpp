// Running one query over a browser database copy and mapping its rows.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/thread_annotations.hpp"
#include "importer/browser_importer.hpp"
#include "importer/db_copy.hpp"
#include "storage/sqlite_stmt.hpp"

namespace tarnwick::importer_detail {

// A row mapping failure carries the database-style message of the column
// (sqlite::column_error).
using RowError = Error;

using sqlite::column_error;
using sqlite::column_i32;
using sqlite::column_i64;
using sqlite::column_text;

// What one query on a browser copy may spend before it is stopped: far more than
// any real profile needs, so only a hostile or broken file meets the bounds.
struct QueryBudget {
    std::chrono::milliseconds time = std::chrono::seconds(60);
    sqlite3_int64 heap_bytes = sqlite3_int64{1} << 30;  // growth of SQLite's heap (sorts, temporary tables)
};

// Watches one running query through SQLite's progress handler.
class QueryWatch {
public:
    QueryWatch(sqlite3* db, const QueryBudget& budget)
        : db_(db),
          budget_(budget),
          deadline_(std::chrono::steady_clock::now() + budget.time),
          heap_start_(sqlite3_memory_used()) {
        sqlite3_progress_handler(db_, 10000, &QueryWatch::check, this);
    }
    ~QueryWatch() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
    QueryWatch(const QueryWatch&) = delete;
    QueryWatch& operator=(const QueryWatch&) = delete;

    // The time between pause and resume (the rows read so far being stored) is
    // not the query's.
    void pause() { paused_at_ = std::chrono::steady_clock::now(); }
    void resume() { deadline_ += std::chrono::steady_clock::now() - paused_at_; }

    // The error of a statement that failed under this watch.
    std::string failure() const { return stopped_ ? *stopped_ : std::string(sqlite3_errmsg(db_)); }

    // Why the query was stopped, when it was.
    const std::optional<std::string>& stopped() const { return stopped_; }

private:
    static int check(void* self) {
        auto* w = static_cast<QueryWatch*>(self);
        if (import_stop_requested())
            w->stopped_ = kInterrupted;
        else if (std::chrono::steady_clock::now() > w->deadline_)
            w->stopped_ = "query stopped: it ran longer than " + std::to_string(w->budget_.time.count()) + " ms";
        else if (sqlite3_memory_used() - w->heap_start_ > w->budget_.heap_bytes)
            w->stopped_ =
                "query stopped: it needed more than " + std::to_string(w->budget_.heap_bytes >> 20) + " MiB of memory";
        return w->stopped_ ? 1 : 0;
    }

    sqlite3* db_;
    QueryBudget budget_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point paused_at_;
    sqlite3_int64 heap_start_;
    std::optional<std::string> stopped_;
};

// Runs sql and maps every row with map(stmt, index) -> std::optional<BookmarkRecord>
// (nullopt: the row cannot be mapped; the whole result fails). The query is
// stopped when it goes past the budget or the import is asked to stop.
template <typename Map>
ImportResult collect_rows(sqlite3* db, const char* sql, Map map, const QueryBudget& budget = {}) {
    auto st = sqlite::Stmt::prepare(db, sql);
    if (!st) return std::move(st.error().message);
    QueryWatch watch(db, budget);
    std::vector<BookmarkRecord> out;
    int rc;
    while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
        auto r = map(st->get());
        if (!r.ok()) return std::move(r.error().message);
        out.push_back(std::move(r.value()));
    }
    if (rc != SQLITE_DONE) return watch.stopped() ? *watch.stopped() : std::string(sqlite3_errmsg(db));
    return out;
}

// One importer query in three statements: `rows`, the query itself; `count`, the
// number of its rows; `suspect`, a cheap scan that yields a row when one of the
// query's rows may be refused by the mapping (it may over-report, never miss).
struct RowQuery {
    const char* rows;
    const char* count;
    const char* suspect;
};

// The suspect scan, then, when it found nothing, the count (told to the sink,
// from the scan's thread), of a query: on a second
// connection to the same file and a thread of their own when one can be opened,
// so that they run while the query makes its first row (which may sort them
// all); else on the query's own connection, when the verdict is asked for.
class SideScan {
public:
    SideScan(sqlite3* db, const RowQuery& q, const QueryBudget& budget, RecordSink& sink);
    ~SideScan();
    SideScan(const SideScan&) = delete;
    SideScan& operator=(const SideScan&) = delete;

    // Waits for the suspect scan: whether one of the rows may be refused, or the
    // error that stopped the scan.
    Result<bool, std::string> suspect();

private:
    void scan(sqlite3* db);

    sqlite3* db_;
    const RowQuery& q_;
    const QueryBudget budget_;
    RecordSink& sink_;
    sqlite3* side_ = nullptr;  // the second connection, when there is one
    Mutex mu_;
    CondVar cv_;
    std::optional<Result<bool, std::string>> verdict_ TW_GUARDED_BY(mu_);
    std::thread thread_;
};

// Runs the query and hands its mapped rows to the sink in batches. When the
// suspect scan finds something, the query is first run through without handing
// anything on: the first row the mapping refuses is the error.
template <typename Map>
ReadStatus stream_rows(sqlite3* db, const RowQuery& q, Map map, RecordSink& sink, const QueryBudget& budget = {}) {
    SideScan side(db, q, budget, sink);
    QueryWatch watch(db, budget);
    auto prepare = [&](const char* sql) { return sqlite::Stmt::prepare(db, sql); };
    auto st = prepare(q.rows);
    if (!st) return std::move(st.error().message);
    int rc = sqlite3_step(st->get());
    auto suspect = side.suspect();
    if (!suspect) return std::move(suspect.error());
    if (*suspect) {
        auto all = prepare(q.rows);
        if (!all) return std::move(all.error().message);
        int all_rc;
        while ((all_rc = sqlite3_step(all->get())) == SQLITE_ROW)
            if (auto r = map(all->get()); !r.ok()) return std::move(r.error().message);
        if (all_rc != SQLITE_DONE) return watch.failure();
        auto count = prepare(q.count);
        if (!count) return std::move(count.error().message);
        if (sqlite3_step(count->get()) != SQLITE_ROW) return watch.failure();
        sink.expect(static_cast<std::uint64_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(count->get(), 0))));
    }
    std::vector<BookmarkRecord> batch;
    batch.reserve(kRecordBatch);
    auto hand_on = [&] {
        watch.pause();
        const bool go = sink.take(batch);
        watch.resume();
        batch.clear();
        return go;
    };
    for (; rc == SQLITE_ROW; rc = sqlite3_step(st->get())) {
        auto r = map(st->get());
        if (!r.ok()) return std::move(r.error().message);
        batch.push_back(std::move(r.value()));
        if (batch.size() == kRecordBatch && !hand_on()) return Unit{};
    }
    if (rc != SQLITE_DONE) return watch.failure();
    if (!batch.empty()) hand_on();
    return Unit{};
}

// Whole seconds since 1970 as a timestamp; the epoch when out of range.
inline Timestamp seconds_to_timestamp(std::int64_t secs) {
    // Keep within what microseconds in 64 bits (and calendar years 1..9999) can hold.
    constexpr std::int64_t kMin = -62135596800LL;  // 0001-01-01
    constexpr std::int64_t kMax = 253402300799LL;  // 9999-12-31T23:59:59
    if (secs < kMin || secs > kMax) return Timestamp{};
    return Timestamp{std::chrono::seconds(secs)};
}

}  // namespace tarnwick::importer_detail

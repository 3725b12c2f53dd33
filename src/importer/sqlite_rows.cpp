#include "importer/sqlite_rows.hpp"

namespace tarnwick::importer_detail {

SideScan::SideScan(sqlite3* db, const RowQuery& q, const QueryBudget& budget, RecordSink& sink)
    : db_(db), q_(q), budget_(budget), sink_(sink) {
    const char* file = sqlite3_db_filename(db, "main");
    if (!file || !*file ||
        sqlite3_open_v2(file, &side_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        // Read once here: a second connection that cannot read the file (its
        // log, say) leaves the scan to the query's own.
        sqlite3_exec(side_, "SELECT count(*) FROM sqlite_master; PRAGMA temp_store = FILE; PRAGMA query_only = ON",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(side_);
        side_ = nullptr;
        return;
    }
    thread_ = std::thread([this] { scan(side_); });
}

SideScan::~SideScan() {
    if (thread_.joinable()) thread_.join();
    sqlite3_close_v2(side_);
}

Result<bool, std::string> SideScan::suspect() {
    if (!side_) {
        bool settled;
        {
            MutexLock lock(mu_);
            settled = verdict_.has_value();
        }
        if (!settled) scan(db_);
    }
    MutexLock lock(mu_);
    while (!verdict_) cv_.wait(lock);
    return *verdict_;
}

void SideScan::scan(sqlite3* db) {
    QueryWatch watch(db, budget_);
    auto settle = [&](Result<bool, std::string> v) {
        {
            MutexLock lock(mu_);
            verdict_ = std::move(v);
        }
        cv_.notify_all();
    };
    {
        auto st = sqlite::Stmt::prepare(db, q_.suspect);
        if (!st) return settle(std::move(st.error().message));
        const int rc = sqlite3_step(st->get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return settle(watch.failure());
        settle(rc == SQLITE_ROW);
        if (rc == SQLITE_ROW) return;  // the rows are run through, then counted, by the query's side
    }
    // The count only sizes the progress: a failure to make it leaves that out.
    auto count = sqlite::Stmt::prepare(db, q_.count);
    if (count && sqlite3_step(count->get()) == SQLITE_ROW)
        sink_.expect(static_cast<std::uint64_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(count->get(), 0))));
}

}  // namespace tarnwick::importer_detail

// The local part of a search: the number of matching rows and one page of them,
// read on the database pool's store threads and kept in its result cache.
#pragma once

#include "config/defaults.hpp"
#include "web/result_cache.hpp"
#include "web/db_pool.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace tarnwick::web {

struct LocalQuery {
    std::string query;  // an FTS5 query; empty: every row, in rowid order
    std::uint64_t page = 1;
    std::uint64_t page_size = kDefaultPageSize;
    double tag_weight = kDefaultTagWeight;
};

// Results still current in the cache are answered at once; otherwise runs
// search_local_now on a store thread and resumes the caller on its own
// executor. The time the call waits for a store thread counts against the
// deadline of `limits`. Nothing is found when the client has gone or the pool
// is stopping.
boost::asio::awaitable<LocalResults> search_local(DbPool& db, DbPool::QueryLimits limits, LocalQuery q);

// The count, then the page (re-ranked by tags), each as one limited store call;
// a large result set is ranked in parts on the pool's spare connections. A
// failed query, or one cut short by its limits, counts as nothing found (no
// count without its page). Answered from the pool's result cache while no
// commit has come since the results were read; results are stored there only
// when both calls ran to their end.
LocalResults search_local_now(DbPool& db, const DbPool::QueryLimits& limits, const LocalQuery& q);

}  // namespace tarnwick::web

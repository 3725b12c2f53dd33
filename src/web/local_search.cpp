#include "web/local_search.hpp"

#include "search/tag_rank.hpp"
#include "storage/storage.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <memory>
#include <optional>

namespace tarnwick::web {

namespace asio = boost::asio;

namespace {

// Everything the results depend on besides the database itself.
std::string cache_key(const LocalQuery& q) {
    std::uint64_t weight;
    static_assert(sizeof weight == sizeof q.tag_weight);
    std::memcpy(&weight, &q.tag_weight, sizeof weight);
    std::string key = std::to_string(q.page) + ' ' + std::to_string(q.page_size) + ' ' + std::to_string(weight) + ' ';
    key += q.query;
    return key;
}

// Whether a limited call read all it was asked for: it was not stopped before
// or while it ran, and its statement did not fail.
template <typename R>
bool complete(const DbPool::Guard& conn, const Result<R>& r) {
    return r.ok() && !conn.stopped();
}

template <typename R>
bool short_of_memory(const Result<R>& r) {
    return !r.ok() && r.error().kind == ErrorKind::out_of_memory;
}

// The cached results of `q`, when they are current.
std::shared_ptr<const LocalResults> cached(DbPool& db, const std::optional<std::uint64_t>& epoch,
                                           const std::string& key) {
    return epoch ? db.results().find(key, *epoch) : nullptr;
}

// The part of the call that runs on a store thread. The request's deadline
// runs from its arrival, so that the time spent in the queue counts.
asio::awaitable<LocalResults> on_store_thread(DbPool& db, DbPool::QueryLimits limits, LocalQuery q) {
    auto start = [&db](auto handler, DbPool::QueryLimits call_limits, LocalQuery call_query) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        db.post([&db, limits = std::move(call_limits), q = std::move(call_query), h]() mutable {
            LocalResults out = search_local_now(db, limits, q);
            auto ex = asio::get_associated_executor(*h);
            // The handler goes with the result: it is resumed and destroyed on its own executor.
            asio::post(ex, [h = std::move(h), out = std::move(out)]() mutable { (*h)(std::move(out)); });
        });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(LocalResults)>(start, asio::use_awaitable,
                                                                                   std::move(limits), std::move(q));
}

}  // namespace

LocalResults search_local_now(DbPool& db, const DbPool::QueryLimits& limits, const LocalQuery& q) {
    LocalResults out;
    const std::string key = cache_key(q);
    std::optional<std::uint64_t> epoch;
    bool whole = false;
    bool claimed = false;
    struct Release {
        DbPool& db;
        const std::string& key;
        const bool& claimed;
        ~Release() {
            if (claimed) db.results().release(key);
        }
    } release{db, key, claimed};
    {
        auto conn = db.conn(limits);
        if (conn.stopped()) return LocalResults{};
        // Looked up again: another call may have read the same while this one
        // waited, or may be reading it now.
        epoch = db.commit_epoch();
        if (auto hit = cached(db, epoch, key)) return *hit;
        if (epoch && !db.results().claim(key, *epoch)) {
            if (auto hit = cached(db, epoch, key)) return *hit;
        } else if (epoch) {
            claimed = true;
        }
        auto r = q.query.empty() ? conn->count_bookmarks() : conn->count_matching(q.query);
        out.total = r && *r > 0 ? static_cast<std::uint64_t>(*r) : 0;
        whole = complete(conn, r);
        out.out_of_memory = short_of_memory(r);
    }
    // A search cut short (by its deadline, say) finds nothing: neither a count
    // without its page nor a page without its count. One that ran out of memory
    // says so.
    const auto cut = [&out] {
        LocalResults none;
        none.out_of_memory = out.out_of_memory;
        return none;
    };
    if (!whole) return cut();
    if (out.total > 0) {
        // A call of its own: one that finds the deadline passed still gets its slice.
        auto conn = db.conn(limits);
        if (conn.stopped()) return LocalResults{};
        // The pages and the API show no page text: it is not copied out.
        if (q.query.empty()) {
            auto r = conn->list_bookmarks(q.page, q.page_size, PageText::skip);
            if (r) out.rows = std::move(*r);
            whole = complete(conn, r);
        } else {
            // A large result set is ranked in parts on the spare connections free now.
            std::vector<DbPool::Guard> helpers;
            std::vector<Storage*> storages;
            if (static_cast<std::int64_t>(out.total) >= db.parts_from()) {
                helpers = db.helpers(conn);
                for (auto& h : helpers) storages.push_back(h.storage);
            }
            auto r =
                conn->search_bookmarks(q.query, q.page, q.page_size, PageText::skip,
                                       RankHelpers{storages, static_cast<std::int64_t>(out.total), db.parts_from()});
            if (r) {
                rerank_by_tags(r->rows, r->ranks, q.query, q.tag_weight);
                out.rows = std::move(r->rows);
            }
            whole = complete(conn, r);
            out.out_of_memory = out.out_of_memory || short_of_memory(r);
        }
    }
    if (!whole) return cut();
    if (epoch) db.results().put(key, *epoch, std::make_shared<const LocalResults>(out));
    return out;
}

asio::awaitable<LocalResults> search_local(DbPool& db, DbPool::QueryLimits limits, LocalQuery q) {
    // Results still current are answered here, without a store thread.
    if (db.stopping() || (limits.client_gone && limits.client_gone())) co_return LocalResults{};
    if (auto hit = cached(db, db.commit_epoch(), cache_key(q))) co_return *hit;
    co_return co_await on_store_thread(db, std::move(limits), std::move(q));
}

}  // namespace tarnwick::web

// The route table and the five handlers: "/", "/search", "/api/search",
// "/api/search/stream" and "/opensearch.xml".
#include "web/handlers.hpp"
#include "common/text.hpp"

#include "common/log.hpp"
#include "net/async_http.hpp"
#include "search/duration.hpp"
#include "search/fanout.hpp"
#include "storage/query_bounds.hpp"
#include "storage/storage.hpp"
#include "web/api_types.hpp"
#include "web/local_search.hpp"
#include "web/page.hpp"
#include "web/search_params.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

namespace tarnwick::web {

namespace asio = boost::asio;
using asio::awaitable;

// Each template is rendered once with a default-constructed context, index first, and the first
// failure is returned. Rendering goes through the calling thread's template cache, so on success
// that thread keeps both parsed templates.
Status<> check_templates() {
    // The texts are compiled in; rendering them once proves they parse.
    if (auto r = render_index(IndexContext{}); !r)
        return make_error("Failed to parse index template: " + r.error().message);
    if (auto r = render_opensearch(OpenSearchContext{}); !r)
        return make_error("Failed to parse opensearch template: " + r.error().message);
    return Unit{};
}

// Copy-constructs the AppData, which copies its four shared_ptrs: the pool, engines, config and
// shortcut table are shared with `shared`, not duplicated.
std::shared_ptr<const AppData> build_app(const AppData& shared) { return std::make_shared<const AppData>(shared); }

bool is_loopback_host(std::string_view host) {
    // Digits only; an empty string passes because all_of over nothing is true.
    auto port_ok = [](std::string_view p) {
        return std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::string_view name = host;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        // The brackets stay in `name`, so it is compared against "[::1]" with them.
        name = host.substr(0, close + 1);
        std::string_view tail = host.substr(close + 1);
        // Anything after ']' must be ':' followed by digits; any other trailing text refuses the
        // host.
        if (!tail.empty() && (tail.front() != ':' || !port_ok(tail.substr(1)))) return false;
        return name == "[::1]";
    }
    // Without brackets the first colon starts the port, so "a:b:1" gets the port "b:1" and is
    // refused.
    if (auto colon = host.find(':'); colon != std::string_view::npos) {
        if (!port_ok(host.substr(colon + 1))) return false;
        name = host.substr(0, colon);
    }
    // The name is matched case-insensitively, and the IPv4 literal must match exactly.
    return ascii_iequals(name, "localhost") || name == "127.0.0.1";
}

// "same-site" is refused as well: a page on any other port of this machine is
// same-site, and such a page may be anyone's.
bool is_cross_site(const Request& req) {
    // Sec-Fetch-Site decides first: "same-site", "cross-site" and any other value are refused. A
    // repeated header arrives as an empty value, and that is refused too.
    if (req.fetch_site && *req.fetch_site != "same-origin" && *req.fetch_site != "none") return true;
    // With no Origin, a request whose Sec-Fetch-Site was absent, "same-origin" or "none" passes.
    if (!req.origin) return false;
    constexpr std::string_view scheme = "http://";
    const std::string_view origin = *req.origin;
    if (!req.host || origin.size() <= scheme.size() || !ascii_iequals(origin.substr(0, scheme.size()), scheme)) {
        return true;
    }
    // Host and port, the port 80 when absent ("[::1]" holds colons of its own).
    auto split = [](std::string_view a) -> std::pair<std::string_view, std::string_view> {
        // The last colon marks a port only when no ']' follows it. For "[::1]" the colon at 3
        // precedes ']' at 4, giving {"[::1]","80"}. For "[::1]:8080" it gives {"[::1]","8080"}.
        const std::size_t colon = a.rfind(':');
        if (colon == std::string_view::npos || a.find(']', colon) != std::string_view::npos) return {a, "80"};
        const std::string_view port = a.substr(colon + 1);
        // A bare trailing colon counts as port 80, so "localhost:" and "localhost" split the same
        // way.
        return {a.substr(0, colon), port.empty() ? std::string_view("80") : port};
    };
    const auto [origin_host, origin_port] = split(origin.substr(scheme.size()));
    const auto [host, port] = split(*req.host);
    return !ascii_iequals(origin_host, host) || origin_port != port;
}

namespace {

// Status only: the body and content type stay empty, so the reply carries no Content-Type header.
Reply empty_reply(unsigned status) {
    Reply r;
    r.status = status;
    return r;
}

// Leaves the status at its default of 200.
Reply text_reply(std::string content_type, std::string body) {
    Reply r;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

// Header values may not hold control characters (a configured template could).
bool valid_header_value(std::string_view v) {
    // Tab is allowed, other C0 controls and DEL are not, and bytes from 0x80 up pass unchanged.
    return std::none_of(v.begin(), v.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

// A render failure is logged and answered with an empty 500, so no error text reaches the client.
Reply rendered(Result<std::string> out, std::string content_type) {
    if (!out) {
        log::error("Template error: {}", out.error().message);
        return empty_reply(500);
    }
    return text_reply(std::move(content_type), std::move(*out));
}

// Everything after the first '?'; a target without one has an empty query string.
std::string_view query_string(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

Reply error_reply(unsigned status, std::string message) {
    Reply r = text_reply("text/plain; charset=utf-8", std::move(message));
    r.status = status;
    return r;
}

// Fills `out` and returns nothing on success. On failure it returns the 400 reply, which every
// caller hands straight back.
std::optional<Reply> read_params(const Request& req, SearchParams& out) {
    auto parsed = SearchParams::from_query(query_string(req.target));
    if (!parsed) return error_reply(400, "Query deserialize error: " + parsed.error().message);
    out = std::move(*parsed);
    return std::nullopt;
}

// A query past the shape bounds never takes a store thread: the request is
// answered with what it crossed.
std::optional<Reply> refuse_past_bounds(const std::string& query, std::string_view prefix) {
    // query_over_bounds yields the reason only when a bound is crossed; otherwise no reply is
    // made.
    auto why = query_over_bounds(query);
    if (!why) return std::nullopt;
    log::info("{}search refused: query too complex: {}", prefix, *why);
    return error_reply(400, "Query too complex: " + *why);
}

// A search whose store call ran out of memory: an error of the moment, not an
// empty result.
Reply out_of_memory_reply(std::string_view prefix) {
    log::info("{}search failed: out of memory", prefix);
    return error_reply(503, "Search failed: out of memory");
}

// An absent page or page 0 both mean page 1.
std::uint64_t page_of(const SearchParams& p) { return p.page && *p.page != 0 ? *p.page : 1; }

// The limits of one request's local queries: one deadline for all of them,
// and they stop once the client has gone.
DbPool::QueryLimits query_limits(const DbPool& db, const Request& req) {
    // The deadline is fixed when the limits are built, before the store queue. Time spent waiting
    // for a store thread therefore counts against it.
    return {DbPool::Clock::now() + db.query_deadline(), req.client_gone};
}

// What a search text means for one request.
struct Resolved {
    std::optional<std::string> redirect;  // a "!" query: the redirect URL
    std::string_view bang_rest;           // ... and its rest
    std::string query;                    // the effective query
    std::optional<std::size_t> position;  // "@" restriction
};

// The shortcut step of the three search routes, with their log lines
// ("{prefix}bang redirect: ..." and "{prefix}at-filtered search: ...").
Resolved resolve(std::string_view text, const ShortcutTable& table, std::string_view prefix) {
    // There are three outcomes. A bang sets `redirect` and `bang_rest` and leaves `query` empty.
    // An "@" filter sets `query` to the rest and `position` to the engine index. Any other text
    // becomes the query unchanged.
    Resolved r;
    QueryAction action = parse_shortcut_query(text, table);
    if (auto* bang = std::get_if<QueryAction::Bang>(&action.kind)) {
        r.redirect = bang_redirect_url(bang->url, bang->rest);
        r.bang_rest = bang->rest;
        log::info("{}bang redirect: {} -> {}", prefix, text, *r.redirect);
    } else if (auto* at = std::get_if<QueryAction::AtFilter>(&action.kind)) {
        log::info("{}at-filtered search: {} -> engine[{}]", prefix, text, at->engine_index);
        r.query = std::string(at->rest);
        r.position = at->engine_index;
    } else {
        r.query = std::string(text);
    }
    return r;
}

std::string elapsed_text(std::chrono::nanoseconds d) { return format_duration_two_decimals(d); }

// ---- "/" and "/opensearch.xml" ----

awaitable<Reply> index(const AppData& app, const Request&) {
    // Only the configured port reaches the template; every other value keeps its IndexContext
    // default.
    log::info("serving index page");
    IndexContext ctx;
    ctx.port = app.config->port;
    co_return rendered(render_index(ctx), "text/html");
}

// Unlike the index route, this one writes no log line.
awaitable<Reply> opensearch(const AppData& app, const Request&) {
    OpenSearchContext ctx;
    ctx.port = app.config->port;
    co_return rendered(render_opensearch(ctx), "application/opensearchdescription+xml");
}

// ---- "/search" ----

awaitable<Reply> search(const AppData& app, const Request& req) {
    // The timer starts before the query string is parsed, so `page_time_ms` includes that parsing.
    const auto start = std::chrono::steady_clock::now();
    SearchParams params;
    if (auto bad = read_params(req, params)) co_return std::move(*bad);
    const std::string text = params.q.value_or(std::string{});
    const std::uint64_t page = page_of(params);
    const std::uint64_t page_size = app.config->page_size;
    const bool js = params.js.value_or(false);

    Resolved r = resolve(text, *app.shortcuts, "");
    if (r.redirect) {
        // A redirect URL holding a control character is never placed in Location; the request gets
        // an empty 500 instead.
        if (!valid_header_value(*r.redirect)) co_return empty_reply(500);
        Reply reply = empty_reply(302);
        reply.location = std::move(*r.redirect);
        co_return reply;
    }
    log::info("search request: query=\"{}\" page={}", r.query, page);
    // The refusal comes after the request log line, so refused queries are still logged.
    if (auto bad = refuse_past_bounds(r.query, "")) co_return std::move(*bad);

    DbPool::QueryLimits limits = query_limits(*app.db, req);
    LocalQuery local_query{r.query, page, page_size, app.config->tag_weight};
    LocalResults local = co_await search_local(*app.db, std::move(limits), std::move(local_query));
    // A store call that ran out of memory becomes 503, never a page reporting zero results.
    if (local.out_of_memory) co_return out_of_memory_reply("");
    const std::uint64_t total = local.total;
    const std::uint64_t total_pages = total_pages_for(total, page_size);
    std::vector<BookmarkRecord> rows = std::move(local.rows);

    ExternalSearchResult ext;
    // An empty query, which lists every bookmark, asks no engine. With `js` set the page is
    // rendered without external results.
    if (!r.query.empty() && !js) {
        std::string agent = request_user_agent(req.user_agent);
        // A per-request copy, so later changes to the engine list do not affect a search already
        // running.
        std::vector<EngineConfig> engines = app.engines->copy();
        // Without an engine nothing is asked: no client is made.
        if (!engines.empty()) ext = co_await search_external(r.position, r.query, std::move(agent), std::move(engines));
    }
    // Without an external search `ext.lists` stays empty, and so does `merged`.
    std::vector<ExternalResult> merged = interleave_results(ext.lists);

    // The elapsed time covers both the local and the external searches.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    log::info("search completed: {} bookmark results, {} external providers [{}]", rows.size(), ext.answered,
              elapsed_text(elapsed));

    SearchContext ctx;
    ctx.bookmarks = std::move(rows);
    ctx.query = std::move(r.query);
    ctx.page = page;
    ctx.total_pages = total_pages;
    ctx.total_results = total;
    ctx.page_time_ms = format_page_time_ms(elapsed);
    ctx.external_engines = engine_labels(merged);
    ctx.external_results = std::move(merged);
    // The shortcut rows are listed on every results page, sorted by trigger.
    ctx.shortcuts = sorted_shortcut_rows(*app.shortcuts);
    co_return rendered(render_search(ctx), "text/html");
}

// ---- "/api/search" ----

constexpr std::uint64_t kMaxApiPageSize = 100;

awaitable<Reply> api_search(const AppData& app, const Request& req) {
    SearchParams params;
    if (auto bad = read_params(req, params)) co_return std::move(*bad);
    // Unlike "/search", the timer starts only after the parameters are parsed.
    const auto start = std::chrono::steady_clock::now();
    const std::string text = params.q.value_or(std::string{});
    const std::uint64_t page = page_of(params);
    // A requested page size is kept within 1..100, and so is the configured default when none is
    // given. For example, 0 becomes 1 and 500 becomes 100.
    const std::uint64_t page_size =
        std::clamp<std::uint64_t>(params.page_size.value_or(app.config->page_size), 1, kMaxApiPageSize);

    Resolved r = resolve(text, *app.shortcuts, "api ");
    if (r.redirect) {
        // A bang is answered as a 200 JSON document naming the redirect rather than as a 302.
        // Without a Location header, the control-character check is not needed here.
        co_return text_reply("application/json", dump_compact(bang_document_json(text, r.bang_rest, *r.redirect)));
    }
    if (auto bad = refuse_past_bounds(r.query, "api ")) co_return std::move(*bad);

    SearchDocument doc;
    DbPool::QueryLimits limits = query_limits(*app.db, req);
    LocalQuery local_query{r.query, page, page_size, app.config->tag_weight};
    LocalResults local = co_await search_local(*app.db, std::move(limits), std::move(local_query));
    if (local.out_of_memory) co_return out_of_memory_reply("api ");
    doc.total_results = local.total;
    doc.total_pages = total_pages_for(doc.total_results, page_size);
    std::vector<BookmarkRecord> rows = std::move(local.rows);

    std::string agent = request_user_agent(req.user_agent);
    std::vector<EngineConfig> engines = app.engines->copy();
    std::vector<ExternalResult> merged;
    // External engines run whenever the query is not empty; this route has no `js` switch.
    if (!r.query.empty() && !engines.empty()) {
        ExternalSearchResult ext = co_await search_external(r.position, r.query, std::move(agent), std::move(engines));
        merged = interleave_results(ext.lists);
    }
    // Reported as fractional milliseconds, where the HTML page shows formatted text.
    doc.page_time_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    // Bookmarks come first and external results follow, each wrapped in a result item.
    doc.results.reserve(rows.size() + merged.size());
    for (auto& row : rows) {
        doc.results.emplace_back().item.emplace<BookmarkResult>(BookmarkResult::from_record(std::move(row)));
    }
    for (auto& e : merged) doc.results.emplace_back().item.emplace<ExternalResult>(std::move(e));
    doc.query = std::move(r.query);
    doc.page = page;
    // Reports the clamped page size actually used, not the one requested.
    doc.page_size = page_size;
    co_return text_reply("application/json", dump_compact(search_document_json(doc)));
}

// ---- "/api/search/stream" ----

awaitable<void> stream_engine_task(EngineConfig engine, std::string query, std::shared_ptr<net::AsyncHttpClient> client,
                                   std::shared_ptr<std::atomic<std::size_t>> remaining, FrameSender tx) {
    // Exceptions are caught so that the task still reaches the countdown below. Without that, a
    // throwing engine would leave "done" unsent.
    try {
        EngineOutcome outcome = co_await run_engine_task(std::move(engine), std::move(query), std::move(client));
        const std::string elapsed = elapsed_text(outcome.elapsed);
        if (outcome.result) {
            const auto& list = *outcome.result;
            log::info("external {} ({} results) [{}]", outcome.name, list.size(), elapsed);
            // An engine that answers with no results sends no event; only the log line shows it.
            if (!list.empty()) {
                co_await tx.send(format_sse_event("external", dump_compact(external_event_json(outcome.name, list))));
            }
        } else if (outcome.timed_out) {
            log::info("external {} (timeout) [{}]", outcome.name, elapsed);
        } else {
            log::info("external {} (error) [{}]: {}", outcome.name, elapsed, outcome.result.error().message);
        }
    } catch (const std::exception& e) {
        log::error("engine task failed: {}", e.what());
    }
    // fetch_sub returns the previous count. Only the task that takes it from 1 to 0 sends "done",
    // so it is sent once, after every engine has finished, failed or timed out.
    if (remaining->fetch_sub(1) == 1) co_await tx.send(format_sse_event("done", "{}"));
}

// The bookmarks event always goes first. External events then arrive in the order their engines
// finish, and "done" comes last.
awaitable<void> stream_search_task(FrameSender tx, std::shared_ptr<DbPool> db, DbPool::QueryLimits limits,
                                   std::vector<EngineConfig> engines, std::optional<std::size_t> position,
                                   std::string query, std::uint64_t page, std::uint64_t page_size, double tag_weight,
                                   std::string agent) {
    LocalQuery local_query{query, page, page_size, tag_weight};
    LocalResults local = co_await search_local(*db, std::move(limits), std::move(local_query));
    const std::uint64_t total = local.total;
    const std::uint64_t total_pages = total_pages_for(total, page_size);
    std::vector<BookmarkRecord> rows = std::move(local.rows);
    std::string frame =
        format_sse_event("bookmarks", dump_compact(bookmarks_event_json(rows, total, page, page_size, total_pages)));
    // The frame already holds the serialised rows, so the records are dropped before the engines
    // are awaited.
    rows.clear();
    if (!co_await tx.send(std::move(frame))) co_return;  // the client went away: no engine runs

    std::vector<EngineConfig> run;
    // An "@" index past the end of the engine list leaves nothing to run, and the stream ends with
    // "done" alone.
    if (position) {
        if (*position < engines.size()) run.push_back(std::move(engines[*position]));
    } else {
        run = std::move(engines);
    }
    if (run.empty()) {
        co_await tx.send(format_sse_event("done", "{}"));
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    // All engine tasks share one client. If it cannot be created, no engine runs and only "done"
    // is sent.
    auto client = net::AsyncHttpClient::create(ex, net::ClientOptions{std::move(agent)});
    if (!client) {
        co_await tx.send(format_sse_event("done", "{}"));
        co_return;
    }
    // Starts at run.size(), which is at least 1 here, and is counted down by each engine task.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(run.size());
    for (auto& engine : run) {
        // Each task is detached with its own copies of the query, the counter and the sender. This
        // coroutine returns without waiting for them.
        asio::co_spawn(ex, stream_engine_task(std::move(engine), query, *client, remaining, tx), asio::detached);
    }
}

// The reply is a 200 event stream unless a parameter or bound refusal replaces it with a
// plain-text 400.
awaitable<Reply> search_stream(const AppData& app, const Request& req) {
    SearchParams params;
    if (auto bad = read_params(req, params)) co_return std::move(*bad);
    const std::string text = params.q.value_or(std::string{});
    const std::uint64_t page = page_of(params);
    const std::uint64_t page_size = app.config->page_size;

    Reply reply;
    reply.content_type = "text/event-stream";
    Resolved r = resolve(text, *app.shortcuts, "sse ");
    if (r.redirect) {
        // A bang never runs a search; the stream carries only the redirect information.
        reply.stream = bang_event_stream(r.bang_rest, *r.redirect, text);
        co_return reply;
    }
    // Unlike "/search", which lists every bookmark for an empty query, this stream sends only
    // "done".
    if (r.query.empty()) {
        reply.stream = done_event_stream();
        co_return reply;
    }
    if (auto bad = refuse_past_bounds(r.query, "sse ")) co_return std::move(*bad);
    auto ex = co_await asio::this_coro::executor;
    FrameChannel channel = make_frame_channel(ex);
    std::string agent = request_user_agent(req.user_agent);
    std::vector<EngineConfig> engines = app.engines->copy();
    // The sender goes to the detached task and the receiver becomes the body. The reply is
    // therefore returned before any search work starts.
    asio::co_spawn(
        ex,
        stream_search_task(std::move(channel.sender), app.db, query_limits(*app.db, req), std::move(engines),
                           r.position, std::move(r.query), page, page_size, app.config->tag_weight, std::move(agent)),
        asio::detached);
    reply.stream = std::move(channel.receiver);
    co_return reply;
}

// ---- the route table ----

using Handler = awaitable<Reply> (*)(const AppData&, const Request&);

// A literal path, GET only; each route's name is its handler's.
struct Route {
    // Compared exactly against the target up to its first '?', with no decoding and no
    // trailing-slash tolerance.
    std::string_view path;
    Handler handler;
    // Set on the three search routes, which are checked by is_cross_site before their handler
    // runs.
    bool searches = false;  // runs a search: refused to other sites
};

constexpr std::array<Route, 5> kRoutes = {{
    {"/", &index},
    {"/search", &search, true},
    {"/api/search", &api_search, true},
    {"/api/search/stream", &search_stream, true},
    {"/opensearch.xml", &opensearch},
}};

}  // namespace

awaitable<Reply> handle_request(const AppData& app, const Request& request) {
    // For example, "/search?q=tea" gives "/search", "/search/" matches nothing, and a target
    // without '?' is used whole.
    std::string_view path = request.target.substr(0, request.target.find('?'));
    for (const Route& route : kRoutes) {
        if (route.path == path) {
            // A known path with any method other than GET, HEAD included, falls through to the
            // same empty 404 as an unknown path.
            if (request.method != "GET") break;
            // The cross-site refusal is an empty 403, and the handler is never entered.
            if (route.searches && is_cross_site(request)) co_return empty_reply(403);
            co_return co_await route.handler(app, request);
        }
    }
    co_return empty_reply(404);
}

}  // namespace tarnwick::web

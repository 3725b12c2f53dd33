/*
 * Runs the configured external engines concurrently and gathers their hits. search_external makes
 * one shared HTTP client, spawns run_engine_task per engine as a detached coroutine, and reads
 * each task's outcome from its own channel in engine order, logging each one. run_engine_task
 * races search_engine, which dispatches on the engine variant, against a steady_timer set from
 * engine_timeout. interleave_results merges the successful lists round-robin, and
 * request_user_agent picks the agent text for the outgoing requests.
 */
#include "search/fanout.hpp"

#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "common/text.hpp"
#include "search/duration.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>

namespace tarnwick {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string request_user_agent(std::optional<std::string_view> first_user_agent) {
    if (first_user_agent) {
        bool printable = true;
        for (char ch : *first_user_agent) {
            auto c = static_cast<unsigned char>(ch);
            // Any other byte, including those at 127 and above, rejects the whole value; an empty
            // value passes and is kept.
            if (!(c == '\t' || (c >= 32 && c <= 126))) {
                printable = false;
                break;
            }
        }
        if (printable) return std::string(*first_user_agent);
    }
    return std::string(net::kDefaultUserAgent);
}

std::chrono::nanoseconds engine_timeout(const EngineConfig& engine) {
    constexpr std::chrono::nanoseconds kDefault = kDefaultEngineTimeout;
    const auto& secs = engine.common().timeout_secs;
    if (!secs) return kDefault;
    float f = *secs;
    // A zero timeout stays zero rather than being replaced by the default.
    if (f == 0.0f) return std::chrono::nanoseconds(0);  // 0 and -0
    // No usable limit: fall back to the default.
    if (!std::isfinite(f) || f < 0.0f || f >= 18446744073709551616.0f) return kDefault;

    // f = mantissa * 2^exp exactly; nanoseconds = mantissa * 1e9 * 2^exp, rounded
    // to nearest with ties to even.
    int exp = 0;
    float m = std::frexp(f, &exp);                                  // m in [0.5, 1)
    // Example: 1.5 s gives m = 0.75 and exp = 1, then mantissa 12,582,912 and exp -23; product >>
    // 23 is exactly 1,500,000,000 ns.
    auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 24));  // exact: 24 bits
    exp -= 24;
    unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;
    unsigned __int128 ns;
    if (exp >= 0) {
        // Here f is at least 2^24 and below 2^64, so exp is at most 40 and product, under 2^54,
        // shifts without leaving 128 bits.
        ns = product << exp;
    } else {
        int shift = -exp;
        if (shift >= 127) {
            // A shift this large only comes from tiny values; product is under 2^54, far below
            // half of one unit, so the rounded result is zero.
            ns = 0;
        } else {
            unsigned __int128 one = 1;
            unsigned __int128 q = product >> shift;
            unsigned __int128 rem = product & ((one << shift) - 1);
            unsigned __int128 half = one << (shift - 1);
            // Ties to even: round up when the remainder exceeds half, or equals it with q odd.
            // 2^-30 s gives q = 0 and a remainder above half, so 1 ns.
            if (rem > half || (rem == half && (q & 1))) ++q;
            ns = q;
        }
    }
    constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    // Clamp to the largest int64 count, about 292 years, so the cast cannot wrap.
    if (ns > kMax) ns = kMax;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

asio::awaitable<EngineResult> search_engine(const EngineConfig& engine, std::string query,
                                            net::AsyncHttpClient& client) {
    // Owned copies of the settings with the defaults of each kind; one branch per kind.
    return std::visit(overloaded{
                          [&](const CratesIoEngine& e) {
                              // A registry engine without its own url uses the default template.
                              PackageRegistrySettings s{e.url ? *e.url : default_package_registry_template()};
                              return search_package_registry(std::move(s), std::move(query), client);
                          },
                          [&](const SearXngEngine& e) {
                              SearXngSettings s{std::string(e.base()) + "/search?format=json&q={}"};
                              return search_searxng(std::move(s), std::move(query), client);
                          },
                          [&](const WikipediaEngine& e) {
                              WikipediaSettings s{std::string(e.lang_or_default())};
                              return search_wikipedia(std::move(s), std::move(query), client);
                          },
                          [&](const MdnEngine& e) {
                              MdnSettings s{std::string(e.locale_or_default())};
                              return search_mdn(std::move(s), std::move(query), client);
                          },
                          [&](const GenericEngine& e) {
                              GenericSettings s{e.name, e.url, e.selector};
                              return search_generic(std::move(s), std::move(query), client);
                          },
                      },
                      engine.kind);
}

asio::awaitable<EngineOutcome> run_engine_task(EngineConfig engine, std::string query,
                                               std::shared_ptr<net::AsyncHttpClient> client) {
    auto executor = co_await asio::this_coro::executor;
    const auto start = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds limit = engine_timeout(engine);
    std::chrono::steady_clock::time_point deadline;
    // time_point::max() - start is the most that can be added to start; a larger limit gets a
    // fixed 30-year deadline instead.
    if (limit > std::chrono::steady_clock::time_point::max() - start)
        deadline = start + std::chrono::seconds(946080000);  // 30 years
    else
        deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    asio::steady_timer timer(executor, deadline);

    // Captures by reference: engine, query and client live in this coroutine's frame, which stays
    // suspended until the group has completed.
    auto search = [&]() -> asio::awaitable<std::optional<EngineResult>> {
        co_return co_await search_engine(engine, query, *client);
    };
    // wait_for_one completes the group when either operation finishes and cancels the other;
    // order[0] is the index of the first to finish (0 search, 1 timer).
    auto [order, search_error, search_result, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, search, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;

    std::optional<EngineResult> result;
    bool timed_out = false;
    if (search_result) {
        // Complete, even if the deadline passed in the same turn.
        result = std::move(search_result);
    } else if (order[0] == 0 && search_error) {
        std::string what = "engine failed";
        try {
            std::rethrow_exception(search_error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        result = EngineResult(make_error(std::move(what)));
    } else {
        // The timer finished first: the failure quotes the exact limit, for example "timed out
        // after 2.5s".
        timed_out = true;
        result = EngineResult(make_error("timed out after " + format_duration_exact(limit)));
    }
    // Measured after the race is settled, so elapsed covers the whole task.
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    co_return EngineOutcome{std::move(*result), std::string(engine.display_name()), elapsed, timed_out};
}

asio::awaitable<ExternalSearchResult> search_external(std::optional<std::size_t> position, std::string query,
                                                      std::string user_agent, std::vector<EngineConfig> engines) {
    auto executor = co_await asio::this_coro::executor;
    ExternalSearchResult out;
    auto made = net::AsyncHttpClient::create(executor, net::ClientOptions{std::move(user_agent)});
    // Without a client no engine runs: the result is empty with answered 0, and nothing is logged.
    if (!made) co_return out;
    std::shared_ptr<net::AsyncHttpClient> client = std::move(*made);

    // A task hands its outcome over through its own one-slot channel; it never
    // waits for the collector, so it runs to its end even when nobody collects.
    using Slot = asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<EngineOutcome>)>;
    std::vector<std::shared_ptr<Slot>> handles;
    for (std::size_t i = 0; i < engines.size(); ++i) {
        // With a position only that index runs; an index past the end spawns no task and yields an
        // empty result.
        if (position && *position != i) continue;
        auto slot = std::make_shared<Slot>(executor, 1);
        asio::co_spawn(
            executor,
            [engine = engines[i], query, client, slot]() mutable -> asio::awaitable<void> {
                std::shared_ptr<EngineOutcome> outcome;
                try {
                    outcome = std::make_shared<EngineOutcome>(
                        co_await run_engine_task(std::move(engine), std::move(query), std::move(client)));
                } catch (...) {
                    // Cancelled: no outcome.
                }
                // A null outcome means run_engine_task threw; the collector skips it and does not
                // count it as answered.
                slot->try_send(boost::system::error_code{}, std::move(outcome));
            },
            asio::detached);
        handles.push_back(std::move(slot));
    }
    client.reset();  // released with the last task

    for (auto& slot : handles) {
        // Received in engine order: a slow first engine holds back the logging of later ones, not
        // their running.
        auto outcome = co_await slot->async_receive(asio::use_awaitable);
        if (!outcome) continue;
        ++out.answered;
        std::string elapsed = format_duration_two_decimals(outcome->elapsed);
        if (outcome->result) {
            log::info("external {} ({} results) [{}]", outcome->name, outcome->result->size(), elapsed);
            out.lists.push_back(std::move(*outcome->result));
        } else {
            // Control characters in the failure text are escaped before logging.
            log::info("external {} (error) [{}]: {}", outcome->name, elapsed,
                      escape_controls(outcome->result.error().message));
        }
    }
    co_return out;
}

std::vector<ExternalResult> interleave_results(const std::vector<std::vector<ExternalResult>>& lists) {
    std::size_t longest = 0;
    for (const auto& l : lists) longest = std::max(longest, l.size());
    std::vector<ExternalResult> out;
    // Lists of sizes 3 and 1 reserve 6 and give a0, b0, a1, a2; no lists, or only empty ones, give
    // an empty result.
    out.reserve(lists.size() * longest);
    for (std::size_t k = 0; k < longest; ++k)
        for (const auto& l : lists)
            if (k < l.size()) out.push_back(l[k]);
    return out;
}

}  // namespace tarnwick

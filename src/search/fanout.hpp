// The external search fan-out: every engine at once, each under its own limit.
#pragma once

#include "config/config.hpp"
#include "net/async_http.hpp"
#include "search/engines.hpp"
#include "search/external_result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The agent text for a search's outgoing requests. `first_user_agent` is the value
// of the request's first "User-Agent" header (absent: std::nullopt). It is used
// unchanged when every byte is printable ASCII (32..126) or a tab, else
// net::kDefaultUserAgent ("tarnwick/" and the version).
std::string request_user_agent(std::optional<std::string_view> first_user_agent);

// The engine's time limit: `timeout_secs` rounded to the nearest nanosecond
// (ties to even); absent, negative, NaN, infinite or 2^64 s and more: 5 seconds.
// Limits beyond what std::chrono::nanoseconds holds (about 292 years) saturate.
std::chrono::nanoseconds engine_timeout(const EngineConfig& engine);

struct EngineOutcome {
    EngineResult result;  // list, or failure text ("timed out after 5s" included)
    std::string name;     // EngineConfig::display_name
    std::chrono::nanoseconds elapsed;
    bool timed_out = false;  // the deadline passed first (result holds "timed out after ...")
};

// One engine search under its deadline (engine_timeout from the task's first run).
// A search that is complete when the deadline passes still counts; otherwise its
// pending request is dropped and the failure is "timed out after {limit}".
boost::asio::awaitable<EngineOutcome> run_engine_task(EngineConfig engine, std::string query,
                                                      std::shared_ptr<net::AsyncHttpClient> client);

struct ExternalSearchResult {
    // One list per engine that succeeded, in engine order (failed engines: no entry).
    std::vector<std::vector<ExternalResult>> lists;
    // Engines that answered, succeeded or failed (a time-out counts as a failure).
    std::size_t answered = 0;
};

// Runs every engine of `engines` (or only the one at `position`, for an "@"
// query) as a task on the calling coroutine's executor, sharing one HTTP client
// with `user_agent` as its User-Agent. Outcomes are collected and logged in engine
// order ("external {name} ({n} results) [{elapsed}]" or
// "external {name} (error) [{elapsed}]: {error}"). If the caller is cancelled or
// destroyed while waiting, the tasks keep running to their own limits, silently.
boost::asio::awaitable<ExternalSearchResult> search_external(std::optional<std::size_t> position, std::string query,
                                                             std::string user_agent, std::vector<EngineConfig> engines);

// Round-robin merge: every list's first item in list order, then every second...
std::vector<ExternalResult> interleave_results(const std::vector<std::vector<ExternalResult>>& lists);

}  // namespace tarnwick

// The external search engines: four JSON services and the Generic scraping engine.
//
// Every engine operation takes its settings, the raw search text and the search's
// shared HTTP client, and gives a non-empty list of ExternalResult or a failure
// text ("fetch failed: ...", "read body failed: ...", "JSON parse failed: ...",
// "no results found", ...). Operations log nothing. The client is borrowed for the
// whole operation.
#pragma once

#include "common/result.hpp"
#include "config/config.hpp"
#include "net/async_http.hpp"
#include "search/external_result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Error().message is the failure text.
using EngineResult = Result<std::vector<ExternalResult>>;

struct PackageRegistrySettings {
    std::string url_template;  // with "{}" for the encoded query
};
struct SearXngSettings {
    std::string url_template;  // instance without trailing "/" + "/search?format=json&q={}"
};
struct WikipediaSettings {
    std::string lang = std::string(kDefaultWikipediaLang);
};
struct MdnSettings {
    std::string locale = std::string(kDefaultMdnLocale);
};
struct GenericSettings {
    std::string name;
    std::string url_template;
    std::string selector;
};

// Default registry search-API template: https://crates.io/api/v1/crates?q={}&per_page=10
std::string default_package_registry_template();

boost::asio::awaitable<EngineResult> search_package_registry(PackageRegistrySettings settings, std::string query,
                                                             net::AsyncHttpClient& client);
boost::asio::awaitable<EngineResult> search_mdn(MdnSettings settings, std::string query, net::AsyncHttpClient& client);
boost::asio::awaitable<EngineResult> search_wikipedia(WikipediaSettings settings, std::string query,
                                                      net::AsyncHttpClient& client);
boost::asio::awaitable<EngineResult> search_searxng(SearXngSettings settings, std::string query,
                                                    net::AsyncHttpClient& client);
boost::asio::awaitable<EngineResult> search_generic(GenericSettings settings, std::string query,
                                                    net::AsyncHttpClient& client);

// Runs one engine: picks the operation of the engine's variant, applies the
// defaults of that kind (owned copies) and awaits it. `engine` and `client` are
// borrowed until the returned awaitable completes.
boost::asio::awaitable<EngineResult> search_engine(const EngineConfig& engine, std::string query,
                                                   net::AsyncHttpClient& client);

// Adds "Accept: application/json".
void accept_json(net::Headers& headers);

// Removes every "<mark>", then every "</mark>".
std::string strip_mark_tags(std::string_view text);

// Wikipedia snippet cleaning: highlight spans removed, then the character
// references amp, lt, gt, quot, apos and decimal "#N" decoded in one pass.
std::string clean_wikipedia_snippet(std::string_view snippet);

// The parse-and-select step of the Generic engine over an already fetched page
// (body as received; decoded here). Exposed for tests and benchmarks.
EngineResult extract_generic_results(std::string_view body, const GenericSettings& settings);

}  // namespace tarnwick

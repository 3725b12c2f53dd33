// The application of one server worker: shared values, the route table and the
// five handlers. Free of the HTTP framework: the server hands in a `Request` and
// writes the `Reply`.
#pragma once

#include "config/settings.hpp"
#include "search/shortcuts.hpp"
#include "web/event_stream.hpp"
#include "web/db_pool.hpp"
#include "web/shared_engines.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::web {

// What a handler sees of the request.
struct Request {
    std::string_view method;                     // "GET", "HEAD", ...
    std::string_view target;                     // path and query string as received
    std::optional<std::string_view> user_agent;  // value of the first User-Agent header
    // Host, Origin and Sec-Fetch-Site: absent, the one value, or empty when repeated.
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> fetch_site;
    // True once the client has closed its connection; cheap enough to ask often.
    // Empty: never asked.
    std::function<bool()> client_gone;
};

struct Reply {
    unsigned status = 200;
    std::string content_type;             // no Content-Type header when empty
    std::optional<std::string> location;  // Location header when set (an empty value included)
    std::string body;
    std::shared_ptr<BodyStream> stream;  // when set: a chunked body read piece by piece
};

// Parses the two page templates at start-up, "index.html" then "opensearch.xml".
// The error names the first that fails: "Failed to parse index template: {cause}"
// or "Failed to parse opensearch template: {cause}". Pages are rendered from the
// same compiled-in texts.
Status<> check_templates();

// The values every application shares: one instance each, built at start-up.
struct AppData {
    std::shared_ptr<DbPool> db;
    std::shared_ptr<SharedEngines> engines;
    std::shared_ptr<const ServerConfig> config;
    std::shared_ptr<const ShortcutTable> shortcuts;
};

// One application over the four shared values (run by every worker for every listener).
std::shared_ptr<const AppData> build_app(const AppData& shared);

// Routes the request through the route table: GET on one of the five literal
// paths runs its handler; everything else is the empty 404.
boost::asio::awaitable<Reply> handle_request(const AppData& app, const Request& request);

// Host-header check for a server that listens only on loopback addresses: true
// for "localhost", "127.0.0.1" and "[::1]" (any case, optional ":port").
bool is_loopback_host(std::string_view host);

// True for a request that another site's page sent (a link, a form, an <img>, a
// script): Sec-Fetch-Site other than "same-origin" or "none", or an Origin that
// is not this server's own ("http://" and the Host header). A request with
// neither header (not from a browser) is not cross-site.
bool is_cross_site(const Request& request);

}  // namespace tarnwick::web

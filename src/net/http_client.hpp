// A small blocking HTTP(S) client over one libcurl easy handle.
//
// Used by the content fetcher and by self-update. Every request is limited to
// http and https, also after redirects; TLS is always verified.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/version.hpp"
#include "net/http_error.hpp"

namespace tarnwick {

// Settings of a client, fixed when it is built.
struct HttpClientOptions {
    // User-Agent of every request unless a request sets its own header.
    std::string user_agent = std::string(kUserAgent);
    // Redirects are followed up to this many hops (0: redirects are not followed,
    // the 3xx response itself is returned).
    long max_redirects = 10;
    // Only https for the first URL and every redirect target (self-update).
    bool https_only = false;
    // Only https for redirect targets; the first URL may still be http.
    bool redirect_https_only = false;
    // Limits applied to every request unless the request overrides them;
    // zero means none.
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds total_timeout{0};
    std::size_t max_body_bytes = 0;
    // Trust this CA bundle (PEM) instead of the system one. For tests only:
    // the product never sets it. Verification itself is never turned off.
    std::string ca_file;
};

// Optional per-request settings.
struct HttpRequestOptions {
    // Extra request headers, sent as "name: value".
    std::vector<std::pair<std::string, std::string>> headers;
    // Overrides of the client's limits; negative means "use the client's".
    std::chrono::milliseconds connect_timeout{-1};
    std::chrono::milliseconds total_timeout{-1};
    long long max_body_bytes = -1;
    // At the body cap, stop reading and return what arrived (HttpResponse::truncated)
    // instead of failing.
    bool truncate_at_cap = false;
    // When set, the body goes to this function piece by piece (the cap counts
    // every piece) and HttpResponse::body stays empty. Returning false stops
    // the transfer, which then fails at the body stage.
    std::function<bool(std::string_view)> body_sink;
    // Gives up on a transfer that moves fewer than `low_speed_bytes` bytes a
    // second for `low_speed_time` (both above zero, else never): the error
    // "the transfer stalled: ...".
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
};

struct HttpResponse {
    long status = 0;
    std::string final_url;                                     // the URL after redirects
    std::string content_type;                                  // the Content-Type header of the final response, or ""
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
    std::string body;                                          // raw bytes
    bool truncated = false;                                    // the body was cut at the cap (truncate_at_cap)
};

using net::HttpError;

class HttpClient {
public:
    // Builds the client; fails only when libcurl cannot give a handle.
    static Result<std::unique_ptr<HttpClient>, HttpError> create(HttpClientOptions options = {});

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends a GET and reads the whole body. Any status is a response, not an
    // error. Blocking; one request at a time per client (not thread-safe).
    Result<HttpResponse, HttpError> get(std::string_view url, const HttpRequestOptions& request = {});

    const HttpClientOptions& options() const noexcept { return options_; }

private:
    explicit HttpClient(HttpClientOptions options, void* handle);
    HttpClientOptions options_;
    void* handle_;  // CURL*
};

}  // namespace tarnwick

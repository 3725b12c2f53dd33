// Asynchronous HTTP client for the server's event loops.
//
// libcurl's multi interface driven by the Asio io_context of the calling thread:
// curl tells us which sockets to watch (posix::stream_descriptor waits) and when to
// wake it (a steady_timer). Every request is a coroutine:
//
//     auto client = net::AsyncHttpClient::create(co_await asio::this_coro::executor, {ua});
//     net::HttpResult r = co_await (*client)->get(url, {{"Accept", "application/json"}});
//
// One client is meant for one search: its engines share the client's connection pool.
// All calls on one client must come from the thread that runs its executor.
#pragma once

#include "common/result.hpp"
#include "net/http_error.hpp"
#include "common/version.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::net {

struct HttpHeader {
    std::string name;
    std::string value;
};
using Headers = std::vector<HttpHeader>;

struct HttpResponse {
    long status = 0;   // final status after redirects
    std::string body;  // raw bytes, as received
};

using HttpResult = Result<HttpResponse, HttpError>;

inline constexpr std::string_view kDefaultUserAgent = kUserAgent;

// Bodies longer than this fail with HttpError::Stage::body ("response body larger
// than N bytes"). Engine result pages are tens or hundreds of KiB; 4 MiB leaves
// room for the heaviest while one search of many engines stays bounded.
inline constexpr std::size_t kDefaultMaxBodyBytes = 4 * 1024 * 1024;

struct ClientOptions {
    // Default "User-Agent" header of every request.
    std::string user_agent = std::string(kDefaultUserAgent);
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
};

class AsyncHttpClient : public std::enable_shared_from_this<AsyncHttpClient> {
public:
    using executor_type = boost::asio::any_io_executor;

    // Fails (with a text) only when the curl multi handle cannot be created.
    static Result<std::shared_ptr<AsyncHttpClient>> create(executor_type executor, ClientOptions options = {});

    ~AsyncHttpClient();
    AsyncHttpClient(const AsyncHttpClient&) = delete;
    AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;

    // GET `url` with the default headers plus `headers`. Only http and https are
    // allowed, also for redirects (at most 10 followed); TLS peers are verified.
    // Transport failures come back as HttpError. When the awaiting coroutine is
    // cancelled (a deadline passed), the transfer is dropped and the await throws
    // boost::system::system_error(operation_aborted).
    boost::asio::awaitable<HttpResult> get(std::string url, Headers headers = {});

    executor_type get_executor() const { return executor_; }
    const ClientOptions& options() const { return options_; }

    struct Impl;  // curl multi state (defined in async_http.cpp)

private:
    AsyncHttpClient(executor_type executor, ClientOptions options);

    executor_type executor_;
    ClientOptions options_;
    std::shared_ptr<Impl> impl_;
};

#ifdef TARNWICK_TEST_SEAMS
// Test-only: redirect connections of every client made afterwards (curl
// CONNECT_TO entries such as "::127.0.0.1:8123"), and an extra CA file. Never
// reachable from configuration, environment or command line.
namespace test_seams {
void set_connect_to(std::vector<std::string> entries);
void set_ca_file(std::string path);
}  // namespace test_seams
#endif

}  // namespace tarnwick::net

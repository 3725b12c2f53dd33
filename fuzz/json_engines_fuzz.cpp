// The JSON engines' reply readers. The first byte picks the engine; the rest is
// the reply body, served by the tests' loopback listener on one thread, to which
// every request of the engines is routed.
#include "fuzz_support.hpp"
#include "loopback_server.hpp"
#include "net/async_http.hpp"
#include "search/engines.hpp"
#include "search/public_hosts.hpp"
#include "search/strict_json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace {

using namespace tarnwick;

// Answers every connection, one after the other, with the current body.
class ReplyServer {
public:
    ReplyServer()
        : server_([this](int fd, const testing_support::RequestHead&) { reply(fd); },
                  testing_support::LoopbackServer::Threads::one) {
        if (!server_.listening()) fuzz::property_failed("reply server listens");
    }
    int port() const { return server_.port(); }
    void set_body(std::string body) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
    }

private:
    void reply(int fd) {
        std::string out;
        {
            std::lock_guard lock(mutex_);
            out =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n\r\n" + body_;
        }
        (void)testing_support::send_all(fd, out);
    }

    std::mutex mutex_;
    std::string body_;
    testing_support::LoopbackServer server_;  // last: it replies with what is above
};

ReplyServer& server() {
    static ReplyServer* s = [] {
        auto* made = new ReplyServer();
        net::test_seams::set_connect_to({"::127.0.0.1:" + std::to_string(made->port())});
        public_hosts::test_seams::use_plain_http(true);
        return made;
    }();
    return *s;
}

EngineConfig engine_for(std::uint8_t pick) {
    switch (pick % 4) {
        case 0: return {CratesIoEngine{"http://registry.fuzz.invalid/api?q={}", {}}};
        case 1: return {SearXngEngine{"http://searxng.fuzz.invalid", {}}};
        case 2: return {WikipediaEngine{"en", {}}};
        default: return {MdnEngine{"en-US", {}}};
    }
}

// A named coroutine: g++ 12 mangles two coroutine lambdas of an extern "C"
// function to the same symbol.
boost::asio::awaitable<void> run_engine(const EngineConfig& engine, std::optional<EngineResult>& out) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = net::AsyncHttpClient::create(ex, {});
    if (!client) co_return;
    out.emplace(co_await search_engine(engine, "fuzz", **client));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string body(fuzz::as_text(data + 1, size - 1));

    // The document reader on its own.
    auto doc = strict_json::Document::parse(body);
    if (doc) (void)doc->top("struct ApiResponse");

    server().set_body(body);
    EngineConfig engine = engine_for(data[0]);
    boost::asio::io_context io;
    std::optional<EngineResult> result;
    boost::asio::co_spawn(io, run_engine(engine, result), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    if (!result) fuzz::property_failed("the engine finished");
    if (*result && (*result)->empty()) fuzz::property_failed("success means at least one result");
    if (!*result && (*result).error().message.empty()) fuzz::property_failed("a failure has a text");
    return 0;
}

// A small HTTP/1.1 server on 127.0.0.1 for engine tests and benchmarks, on the
// shared loopback listener: every connection gets its own thread, so delayed
// replies overlap. Every reply closes its connection.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"

namespace tarnwick::testing_support {

struct FakeReply {
    FakeReply(int status_ = 200, std::string content_type_ = "application/json", std::string body_ = {},
              std::chrono::milliseconds delay_ = {}, std::string extra_headers_ = {})
        : status(status_),
          content_type(std::move(content_type_)),
          body(std::move(body_)),
          delay(delay_),
          extra_headers(std::move(extra_headers_)) {}

    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::chrono::milliseconds delay{0};
    std::string extra_headers;  // raw "Name: value\r\n" lines
    // Held back, before its delay, until the server's gate opens (see open_gate).
    bool hold = false;
    // Sends `body` over and over, without a length, until the client goes away.
    bool endless = false;
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names; first value wins

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.count(name) != 0; }
};

class FakeHttpServer {
public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    explicit FakeHttpServer(Handler handler)
        : handler_(std::move(handler)), server_([this](int fd, const RequestHead& head) { serve(fd, head); }) {
        if (!server_.listening()) throw std::runtime_error("fake server: cannot listen");
    }

    ~FakeHttpServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
    }

    int port() const { return server_.port(); }
    std::string base_url() const { return server_.base_url(); }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Replies fully written (the client kept the connection until the end),
    // counted once every connection accepted so far is done with (up to a
    // minute): a client may see the whole reply before the count is taken.
    int replies_sent() const {
        (void)server_.wait_until_idle(std::chrono::minutes(1));
        return replies_sent_.load();
    }

    // Held replies go out once open_gate() was called or once `requests` requests
    // have arrived, whichever comes first.
    void open_gate_after(std::size_t requests) {
        {
            std::lock_guard lock(mutex_);
            gate_after_ = requests;
        }
        wake_.notify_all();
    }
    void open_gate() { open_gate_after(0); }
    // Held replies that gave up waiting for the gate (after a minute): what
    // the client did was serial or stuck where it had to be concurrent.
    int gate_timeouts() const { return gate_timeouts_.load(); }

    // A port on which nothing listens: bound without listening and kept for the
    // life of the process, so no other server can take it meanwhile.
    static int closed_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("fake server: cannot reserve a port");
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    // Body bytes that the endless replies got into the connection.
    long long body_bytes_sent() const { return body_bytes_sent_.load(); }

private:
    void serve(int fd, const RequestHead& head) {
        RecordedRequest req;
        req.method = head.method;
        req.target = head.target;
        for (const auto& [name, value] : head.headers) req.headers.emplace(name, value);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(req);
        }
        wake_.notify_all();
        FakeReply reply = handler_(req);
        if (reply.hold) {
            std::unique_lock lock(mutex_);
            if (!wake_.wait_for(lock, std::chrono::minutes(1),
                                [this] { return stopping_ || requests_.size() >= gate_after_; }))
                ++gate_timeouts_;
        }
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
        }
        if (reply.endless) {
            serve_endless(fd, reply);
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
                          "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" +
                          reply.extra_headers + "\r\n" + reply.body;
        if (send_all(fd, out)) ++replies_sent_;
        finish_and_drain(fd);
    }

    void serve_endless(int fd, const FakeReply& reply) {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
                           "\r\nConnection: close\r\n" + reply.extra_headers + "\r\n";
        bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        // At most 1 GiB, so a client that never stops cannot keep the test running.
        while (ok && !reply.body.empty() && body_bytes_sent_.load() < (1ll << 30)) {
            ssize_t n = ::send(fd, reply.body.data(), reply.body.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            body_bytes_sent_ += n;
        }
    }

    Handler handler_;
    std::atomic<long long> body_bytes_sent_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<RecordedRequest> requests_;
    std::atomic<int> replies_sent_{0};
    std::size_t gate_after_ = std::numeric_limits<std::size_t>::max();
    std::atomic<int> gate_timeouts_{0};
    LoopbackServer server_;  // last: its connections use everything above until it is gone
};

// Runs one coroutine to its end on a fresh io_context (and everything it spawned).
template <typename T>
T run_blocking(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            try {
                out.emplace(co_await std::move(work));
            } catch (...) {
                failure = std::current_exception();
            }
        },
        [](std::exception_ptr) {});
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace tarnwick::testing_support

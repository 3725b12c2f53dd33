// The one HTTP listener of the tests, benchmarks and fuzz targets: it listens on
// 127.0.0.1 on a free port, accepts connections, reads each request head and
// hands it, with the connection, to the owner's function, which writes whatever
// bytes it likes. The connection is closed when that function returns. It never
// throws: an owner checks listening() and reports the failure its own way.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::testing_support {

// One request head as it arrived.
struct RequestHead {
    std::string method;
    std::string target;                                        // the path with its query
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
};

// Writes all the bytes; false when the connection broke first.
inline bool send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Ends the sending side and reads until the client closes (or is quiet for a
// moment), so that the client sees the whole reply before the connection goes.
inline void finish_and_drain(int fd) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

class LoopbackServer {
public:
    using Serve = std::function<void(int fd, const RequestHead& head)>;
    // Each connection on a thread of its own (replies overlap), or each served in
    // turn on the accepting thread.
    enum class Threads { per_connection, one };

    explicit LoopbackServer(Serve serve, Threads threads = Threads::per_connection)
        : serve_(std::move(serve)), threads_(threads) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) return;
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 256) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(listener_);
            listener_ = -1;
            return;
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // Stops accepting and waits for every connection to be done with.
    ~LoopbackServer() {
        stopping_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : workers_) t.join();
        if (listener_ >= 0) ::close(listener_);
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Set once destruction began: a waiting reply should give up.
    bool stopping() const { return stopping_.load(); }

    // Waits, up to `limit`, until every connection accepted so far is closed;
    // false when some are still open then.
    bool wait_until_idle(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [this] { return open_connections_ == 0; });
    }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                std::lock_guard lock(mutex_);
                ++open_connections_;
            }
            if (threads_ == Threads::one)
                connection(fd);
            else
                workers_.emplace_back([this, fd] { connection(fd); });
        }
    }

    void connection(int fd) {
        RequestHead head;
        if (read_head(fd, head)) serve_(fd, head);
        ::close(fd);
        {
            std::lock_guard lock(mutex_);
            --open_connections_;
        }
        idle_.notify_all();
    }

    // A busy machine may take a while to send the head: waits up to half a
    // minute for it, or until the server stops.
    bool read_head(int fd, RequestHead& head) const {
        std::string data;
        char buf[4096];
        int waited_ms = 0;
        while (data.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, 100);
            if (ready == 0 && (waited_ms += 100) < 30000 && !stopping()) continue;
            if (ready <= 0) return false;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t head_end = data.find("\r\n\r\n");
        const std::size_t line_end = data.find("\r\n");
        const std::string_view request_line = std::string_view(data).substr(0, line_end);
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.find(' ', sp1 + 1);
        head.method = std::string(request_line.substr(0, sp1));
        head.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        for (std::size_t pos = line_end + 2; pos < head_end;) {
            const std::size_t e = data.find("\r\n", pos);
            const std::string_view line = std::string_view(data).substr(pos, e - pos);
            pos = e + 2;
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name(line.substr(0, colon));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            head.headers.emplace_back(std::move(name), std::string(value));
        }
        return true;
    }

    Serve serve_;
    Threads threads_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> workers_;  // used by the accepting thread only, then joined
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    int open_connections_ = 0;
    std::thread acceptor_;  // last: it starts once everything above is ready
};

}  // namespace tarnwick::testing_support

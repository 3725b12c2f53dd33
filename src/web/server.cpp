// The HTTP server on Beast/Asio: listeners, workers, connections and signals.
// This is the only translation unit that includes Beast.
#include "web/server.hpp"

#include "common/log.hpp"
#include "net/event_loop.hpp"
#include "search/shortcuts.hpp"
#include "storage/heap_cap.hpp"
#include "storage/storage.hpp"
#include "web/handlers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_set>

namespace tarnwick::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kKeepAlive = 5s;
constexpr auto kRequestHeadTimeout = 5s;
constexpr auto kShutdownTimeout = 30s;
// What a store call still gets to notice the stop once no request waits for it
// (it is asked every few milliseconds); the part of the graceful stop's time
// kept for it.
constexpr auto kStoreStopWait = 250ms;

// The time open requests get at a graceful stop. With the test seams built in,
// tests may set another with TARNWICK_TEST_SHUTDOWN_GRACE_MS.
std::chrono::milliseconds shutdown_grace() {
#ifdef TARNWICK_TEST_SEAMS
    if (const char* ms = std::getenv("TARNWICK_TEST_SHUTDOWN_GRACE_MS"); ms && *ms)
        return std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
#endif
    return kShutdownTimeout;
}
constexpr std::size_t kMaxConnectionsPerWorker = 25600;
constexpr int kBacklog = 1024;
constexpr int kIpv6Backlog = 128;
constexpr std::uint32_t kHeaderLimit = 32 * 1024;
constexpr std::uint64_t kBodyLimit = 256 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// On every reply: no other site may frame the pages or embed the replies, and
// no browser second-guesses a content type.
constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
};

const boost::system::error_category& http_error_category() {
    static const auto& cat = http::make_error_code(http::error::bad_target).category();
    return cat;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

struct BoundListener {
    int fd = -1;
    tcp::endpoint endpoint;
};

std::string endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// socket, SO_REUSEADDR, bind, listen. The error is the one-line OS text.
Result<BoundListener> open_listener(const sockaddr* addr, socklen_t len, int backlog, bool v6_only) {
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return make_error(os_error_text(errno));
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        (v6_only && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0) ||
        ::bind(fd, addr, len) < 0 || ::listen(fd, backlog) < 0) {
        int err = errno;
        ::close(fd);
        return make_error(os_error_text(err));
    }
    BoundListener l;
    l.fd = fd;
    std::memcpy(l.endpoint.data(), addr, len);
    l.endpoint.resize(len);
    return l;
}

// Every address the (host, port) pair resolves to that can be bound.
Result<std::vector<BoundListener>> bind_all(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        std::string detail = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return make_error("failed to lookup address information: " + detail);
    }
    std::vector<BoundListener> out;
    std::optional<std::string> last_error;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        auto l = open_listener(ai->ai_addr, ai->ai_addrlen, kBacklog, false);
        if (l) {
            out.push_back(*l);
        } else {
            last_error = l.error().message;
        }
    }
    ::freeaddrinfo(res);
    if (out.empty()) return make_error(last_error.value_or("Could not bind to address"));
    return out;
}

// The request parser: Beast's message parser plus the checks of a strict
// HTTP/1.1 server, made while the head is parsed and before any body is read.
// Refused: a folded header line (Beast unfolds it silently, so the raw line is
// looked at), a transfer coding other than one final "chunked" (501 for a coding
// we do not know), and a request without exactly one Host header (HTTP/1.0 may
// omit it). The body is read and dropped: no route takes one.
class RequestParser : public http::basic_parser<true> {
public:
    http::request<http::empty_body>& get() { return message_; }
    // The status of the refusal when parsing failed: 501 or 400.
    unsigned refusal() const { return refusal_; }

private:
    void refuse(unsigned status, boost::system::error_code& ec) {
        refusal_ = status;
        ec = http::error::bad_value;
    }

    void on_request_impl(http::verb method, beast::string_view method_str, beast::string_view target, int version,
                         boost::system::error_code&) override {
        message_.target(target);
        if (method != http::verb::unknown) {
            message_.method(method);
        } else {
            message_.method_string(method_str);
        }
        message_.version(static_cast<unsigned>(version));
    }
    void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}

    void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                       boost::system::error_code& ec) override {
        // `name_string` points into the received head. The parser has seen at
        // least one byte past the line's CRLF: a space or tab there is obs-fold.
        const char* p = name_string.data() + name_string.size();
        while (*p != '\r') ++p;
        if (p[2] == ' ' || p[2] == '\t') return refuse(400, ec);
        if (name == http::field::host) ++hosts_;
        if (name == http::field::transfer_encoding) {
            if (codings_) {
                codings_->push_back(',');
            } else {
                codings_.emplace();
            }
            codings_->append(value.data(), value.size());
        }
        message_.insert(name, name_string, value);
    }

    void on_header_impl(boost::system::error_code& ec) override {
        if (hosts_ > 1 || (hosts_ == 0 && message_.version() >= 11)) return refuse(400, ec);
        if (!codings_) return;
        std::size_t n = 0;
        std::string_view rest = *codings_;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            std::string_view coding = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty()) continue;
            if (!beast::iequals(coding, "chunked")) return refuse(501, ec);
            ++n;
        }
        if (n != 1) refuse(400, ec);  // "chunked" twice, or no coding at all
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code&) override {
        return body.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}

    http::request<http::empty_body> message_;
    std::optional<std::string> codings_;  // every Transfer-Encoding line, joined
    unsigned hosts_ = 0;
    unsigned refusal_ = 400;
};

class Worker;

// One open connection, as the worker sees it.
struct Connection {
    tcp::socket socket;
    bool idle = false;            // waiting for a request head, nothing received yet
    bool stop_requested = false;  // closed by a graceful stop while idle
    bool reading = false;         // a read under `deadline` is pending
    bool timed_out = false;       // the sweep cancelled that read
    std::chrono::steady_clock::time_point deadline{};
};

// Whether the client of a connection has gone: asked by the store calls of its
// requests, one at a time, on a store thread (the connection's coroutine waits
// for them meanwhile, so it is closed only when none runs). A closed connection, or a peer that has
// closed its side with nothing left unread, has gone (a pipelined request
// still waiting in the socket does not count).
class ClientWatch {
public:
    explicit ClientWatch(int fd) : fd_(fd) {}
    void closed() { fd_ = -1; }
    bool gone() {
        if (fd_ < 0 || gone_) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_check_) return false;
        next_check_ = now + 5ms;
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        gone_ = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        return gone_;
    }

private:
    int fd_;
    bool gone_ = false;
    std::chrono::steady_clock::time_point next_check_{};
};

// Read deadlines are checked by one sweep per worker instead of a timer per
// request (arming and cancelling a timer costs system calls on every request).
constexpr auto kSweepInterval = 100ms;

class Worker {
public:
    Worker(std::vector<BoundListener> listeners, const AppData& shared, bool loopback_only)
        : listeners_(std::move(listeners)), shared_(shared), loopback_only_(loopback_only) {}

    void start() {
        asio::post(ioc_, [this] { listen(); });
        loop_.start();
    }
    void join() { loop_.join(); }

    void graceful_stop() {
        asio::post(ioc_, [this] { begin_graceful(); });
    }
    void forced_stop() {
        asio::post(ioc_, [this] {
            stopping_ = true;
            ioc_.stop();
        });
    }

private:
    // The worker's first handler: its acceptors and the sweep.
    void listen() {
        for (const auto& l : listeners_) {
            auto acceptor = std::make_unique<tcp::acceptor>(ioc_);
            int fd = ::dup(l.fd);
            boost::system::error_code ec;
            if (fd >= 0) acceptor->assign(l.endpoint.protocol(), fd, ec);
            if (fd < 0 || ec) {
                log::error("Server error: {}", fd < 0 ? os_error_text(errno) : ec.message());
                if (fd >= 0) ::close(fd);
                continue;
            }
            acceptor->non_blocking(true, ec);
            auto app = build_app(shared_);
            asio::co_spawn(ioc_, accept_loop(*acceptor, app), asio::detached);
            acceptors_.push_back(std::move(acceptor));
        }
        arm_sweep();
    }

    void arm_sweep() {
        sweep_timer_.expires_after(kSweepInterval);
        sweep_timer_.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            const auto now = std::chrono::steady_clock::now();
            for (Connection* c : connections_) {
                if (c->reading && !c->timed_out && c->deadline <= now) {
                    c->timed_out = true;
                    boost::system::error_code ignored;
                    c->socket.cancel(ignored);
                }
            }
            arm_sweep();
        });
    }

    void begin_graceful() {
        if (stopping_) return;
        stopping_ = true;
        for (auto& a : acceptors_) {
            boost::system::error_code ec;
            a->close(ec);
        }
        slot_free_.cancel();
        for (Connection* c : connections_) {
            if (c->idle) {
                c->stop_requested = true;
                boost::system::error_code ec;
                c->socket.cancel(ec);
            }
        }
        if (connections_.empty()) {
            ioc_.stop();
            return;
        }
        shutdown_timer_.expires_after(std::max<std::chrono::milliseconds>(shutdown_grace() - kStoreStopWait, 0ms));
        shutdown_timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec) ioc_.stop();
        });
    }

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const AppData> app) {
        for (;;) {
            while (connections_.size() >= kMaxConnectionsPerWorker && !stopping_) {
                slot_free_.expires_at(asio::steady_timer::time_point::max());
                co_await slot_free_.async_wait(use_tuple);
            }
            if (stopping_) co_return;
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (stopping_ || !acceptor.is_open()) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                // Out of descriptors or a connection reset while queued: try again shortly.
                asio::steady_timer pause(ioc_, 50ms);
                co_await pause.async_wait(use_tuple);
                continue;
            }
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(ioc_, serve_connection(std::move(socket), app), asio::detached);
        }
    }

    static bool head_ok_for_loopback(const http::request<http::empty_body>& req) {
        auto it = req.find(http::field::host);
        if (it == req.end()) return true;
        return is_loopback_host(it->value());
    }

    // The value of a header that should come once; a repeated one gives the empty
    // text, which no check accepts.
    template <typename Name>
    static std::optional<std::string_view> single_value(const http::request<http::empty_body>& req, Name name) {
        auto [first, last] = req.equal_range(name);
        if (first == last) return std::nullopt;
        if (std::next(first) != last) return std::string_view{};
        return std::string_view(first->value().data(), first->value().size());
    }

    asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const AppData> app) {
        Connection conn{std::move(socket)};
        connections_.insert(&conn);
        struct Leave {
            Worker* w;
            Connection* c;
            ~Leave() { w->leave(c); }
        } leave{this, &conn};

        auto& sock = conn.socket;
        auto watch = std::make_shared<ClientWatch>(sock.native_handle());
        struct Unwatch {
            ClientWatch& w;
            ~Unwatch() { w.closed(); }
        } unwatch{*watch};
        beast::flat_buffer buffer;
        bool first = true;
        for (;;) {
            RequestParser parser;
            parser.header_limit(kHeaderLimit);
            parser.body_limit(kBodyLimit);

            conn.idle = buffer.size() == 0;
            if (conn.idle && stopping_) break;
            conn.timed_out = false;
            conn.deadline = std::chrono::steady_clock::now() +
                            (first || !conn.idle ? kRequestHeadTimeout : kKeepAlive);
            conn.reading = true;
            auto [ec, n] = co_await http::async_read(sock, buffer, parser, use_tuple);
            conn.reading = false;
            conn.idle = false;
            (void)n;
            if (ec) {
                if (conn.timed_out && !conn.stop_requested && (first || parser.got_some())) {
                    co_await write_simple(sock, http::status::request_timeout);
                } else if (ec.category() == http_error_category() && ec != http::error::end_of_stream &&
                           ec != http::error::partial_message) {
                    co_await write_simple(sock, static_cast<http::status>(parser.refusal()));
                }
                break;
            }
            first = false;

            auto& req = parser.get();
            const bool keep_alive = req.keep_alive();
            Reply reply;
            if (loopback_only_ && !head_ok_for_loopback(req)) {
                reply.status = 403;
            } else {
                Request r;
                std::string_view method(req.method_string().data(), req.method_string().size());
                r.method = method;
                r.target = std::string_view(req.target().data(), req.target().size());
                auto ua = req.find(http::field::user_agent);
                if (ua != req.end()) r.user_agent = std::string_view(ua->value().data(), ua->value().size());
                r.host = single_value(req, http::field::host);
                r.origin = single_value(req, http::field::origin);
                r.fetch_site = single_value(req, "Sec-Fetch-Site");
                r.client_gone = [watch] { return watch->gone(); };
                try {
                    reply = co_await handle_request(*app, r);
                } catch (const std::exception& e) {
                    log::error("Handler error: {}", e.what());
                    reply = Reply{};
                    reply.status = 500;
                }
            }
            const bool keep = keep_alive && !stopping_;
            bool ok = co_await write_reply(sock, std::move(reply), req.version(), keep);
            if (!ok || !keep || stopping_) break;
        }
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        sock.close(ignored);
    }

    // 408 and 400 replies: empty, and the connection closes after them.
    static asio::awaitable<void> write_simple(tcp::socket& sock, http::status status) {
        std::string head = reply_head(static_cast<unsigned>(status), 11, false, {}, {}, 0);
        co_await asio::async_write(sock, asio::buffer(head), use_tuple);
    }

    // The status line and headers of a reply with a known length, in one string.
    static std::string reply_head(unsigned status, unsigned version, bool keep, std::string_view content_type,
                                  const std::optional<std::string>& location, std::size_t length) {
        const auto reason = http::obsolete_reason(static_cast<http::status>(status));
        std::string head;
        head.reserve(256 + content_type.size() + (location ? location->size() : 0));
        head.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
        head.append(fmt::format_int(status).c_str());
        head.push_back(' ');
        head.append(reason.data(), reason.size());
        head.append("\r\n");
        if (!content_type.empty()) head.append("Content-Type: ").append(content_type).append("\r\n");
        if (location) head.append("Location: ").append(*location).append("\r\n");
        for (const auto& [name, value] : kSecurityHeaders) head.append(name).append(": ").append(value).append("\r\n");
        head.append("Content-Length: ").append(fmt::format_int(length).c_str()).append("\r\n");
        if (version >= 11 && !keep) head.append("Connection: close\r\n");
        if (version < 11 && keep) head.append("Connection: keep-alive\r\n");
        head.append("\r\n");
        return head;
    }

    static asio::awaitable<bool> write_reply(tcp::socket& sock, Reply reply, unsigned version, bool keep) {
        if (!reply.stream) {
            const std::string head = reply_head(reply.status, version, keep, reply.content_type, reply.location,
                                                reply.body.size());
            const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(reply.body)};
            auto [ec, n] = co_await asio::async_write(sock, pieces, use_tuple);
            co_return !ec;
        }
        // A body written piece by piece: chunked for HTTP/1.1, until close for 1.0.
        const bool chunked = version >= 11;
        http::response<http::empty_body> res{static_cast<http::status>(reply.status), version};
        if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
        for (const auto& [name, value] : kSecurityHeaders) res.set(name, value);
        res.keep_alive(chunked && keep);
        if (chunked) res.chunked(true);
        http::response_serializer<http::empty_body> sr{res};
        auto [ec, n] = co_await http::async_write_header(sock, sr, use_tuple);
        if (ec) co_return false;
        for (;;) {
            std::optional<std::string> piece = co_await reply.stream->next();
            if (!piece) break;
            if (piece->empty()) continue;
            boost::system::error_code wec;
            if (chunked) {
                std::tie(wec, n) = co_await asio::async_write(sock, http::make_chunk(asio::buffer(*piece)), use_tuple);
            } else {
                std::tie(wec, n) = co_await asio::async_write(sock, asio::buffer(*piece), use_tuple);
            }
            if (wec) {
                reply.stream.reset();  // the client went away: later sends fail at once
                co_return false;
            }
        }
        reply.stream.reset();
        if (!chunked) co_return false;
        std::tie(ec, n) = co_await asio::async_write(sock, http::make_chunk_last(), use_tuple);
        co_return !ec && keep;
    }

    void leave(Connection* c) {
        connections_.erase(c);
        slot_free_.cancel();
        if (stopping_ && connections_.empty()) ioc_.stop();
    }

    // One thread per loop. Only posting comes from other threads, so the
    // per-descriptor reactor locks are off; the scheduler keeps its lock. A
    // handler's exception is logged and ends the worker.
    EventLoop loop_{{.threads = 1,
                     .on_stop = EventLoop::OnStop::drop,
                     .concurrency_hint = BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO,
                     .on_error = [](const std::exception& e) { log::error("Server error: {}", e.what()); }}};
    asio::io_context& ioc_ = loop_.context();
    std::vector<BoundListener> listeners_;
    AppData shared_;
    bool loopback_only_;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
    std::unordered_set<Connection*> connections_;
    asio::steady_timer slot_free_{ioc_};
    asio::steady_timer shutdown_timer_{ioc_};
    asio::steady_timer sweep_timer_{ioc_};
    bool stopping_ = false;
};

asio::awaitable<void> sighup_reload_task(std::shared_ptr<asio::signal_set> signals,
                                         std::filesystem::path config_file,
                                         std::shared_ptr<SharedEngines> engines) {
    for (;;) {
        auto [ec, sig] = co_await signals->async_wait(use_tuple);
        if (ec) co_return;
        (void)sig;
        log::info("SIGHUP received, reloading engines from config");
        Config cfg = Config::load_from(config_file);
        engines->replace(std::move(cfg.engines),
                         [](std::size_t n) { log::info("Reloaded {} engines from config", n); });
    }
}

bool all_loopback(const std::vector<BoundListener>& listeners) {
    for (const auto& l : listeners) {
        if (!l.endpoint.address().is_loopback()) return false;
    }
    return !listeners.empty();
}

}  // namespace

namespace {

// SQLite's memory in the server: the page caches of its connections when
// full, and 1 GiB for the queries running on them. The heaviest ordinary
// searches at a million rows take 50 to 300 MB (a ranked word in every row, a
// prefix of a thousand words); past the cap one query fails as out of memory
// and the server goes on.
constexpr std::int64_t kQueryHeap = std::int64_t{1} << 30;

void cap_store_memory(std::size_t connections) {
    std::int64_t bytes = kQueryHeap + static_cast<std::int64_t>(connections) * kServerStorage.cache_kib * 1024;
#ifdef TARNWICK_TEST_SEAMS
    // Tests may set another cap with TARNWICK_TEST_SQLITE_HEAP_BYTES.
    if (const char* b = std::getenv("TARNWICK_TEST_SQLITE_HEAP_BYTES"); b && *b) bytes = std::strtoll(b, nullptr, 10);
#endif
    if (auto r = cap_sqlite_heap(bytes); !r) log::info("SQLite's memory is not capped: {}", r.error().message);
}

}  // namespace

std::vector<EngineConfig> SharedEngines::copy() const {
    std::shared_lock lock(mutex_);
    return engines_;
}

namespace {
void listen_on_ipv6_loopback(std::uint16_t port, std::vector<BoundListener>& listeners);
void serve_until_stopped(asio::io_context& control, asio::signal_set& stops, std::vector<BoundListener>& listeners,
                         std::vector<std::unique_ptr<Worker>>& workers, AppData& shared);
}  // namespace

Status<> run_server(const ServerConfig& config, const std::filesystem::path& db_path,
                    std::shared_ptr<SharedEngines> engines, ShortcutTable shortcuts) {
    // The values every worker shares: database pool, settings, shortcuts, engines.
    AppData shared;
    const std::size_t connections = std::max<std::size_t>(config.workers, 1);
    cap_store_memory(connections);
    auto db = DbPool::create(db_path, connections);
    if (!db) return db.error();
    shared.db = std::move(*db);
    shared.config = std::make_shared<const ServerConfig>(config);
    shared.shortcuts = std::make_shared<const ShortcutTable>(std::move(shortcuts));
    shared.engines = std::move(engines);
    TW_TRY(check_templates());

    log::info("Starting server on {}:{}, {} workers", config.bind_address, config.port, config.workers);
    if (config.workers == 0) return make_error("workers must be greater than 0");
    if (config.page_size == 0) return make_error("page_size must be greater than 0");

    auto bound = bind_all(config.bind_address, config.port);
    if (!bound) {
        log::error("Server error: {}", bound.error().message);
        return Unit{};
    }
    std::vector<BoundListener> listeners = std::move(*bound);

    if (config.bind_address == "127.0.0.1") listen_on_ipv6_loopback(config.port, listeners);
    const bool loopback_only = all_loopback(listeners);

    // Stop signals are handled on this thread from here on.
    asio::io_context control{1};
    asio::signal_set stops(control);
    boost::system::error_code sec;
    stops.add(SIGTERM, sec);
    stops.add(SIGINT, sec);
    stops.add(SIGQUIT, sec);

    log::info("starting {} workers", config.workers);
    std::vector<std::unique_ptr<Worker>> workers;
    for (std::size_t i = 0; i < config.workers; ++i) {
        workers.push_back(std::make_unique<Worker>(listeners, shared, loopback_only));
    }
    for (const auto& l : listeners) {
        log::info("starting service: \"tarnwick-web-{}\", workers: {}, listening on: {}",
                  endpoint_text(l.endpoint), config.workers, endpoint_text(l.endpoint));
    }
    for (auto& w : workers) w->start();

    serve_until_stopped(control, stops, listeners, workers, shared);
    return Unit{};
}

namespace {

// Beside 127.0.0.1 the server also listens on [::1] when it can.
void listen_on_ipv6_loopback(std::uint16_t port, std::vector<BoundListener>& listeners) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    auto v6 = open_listener(reinterpret_cast<const sockaddr*>(&a), sizeof a, kIpv6Backlog, true);
    if (v6) {
        listeners.push_back(*v6);
        log::info("Also listening on [::1]:{}", port);
    } else {
        log::info("Could not bind IPv6 ::1:{}: {} (IPv4 only)", port, v6.error().message);
    }
}

// Runs the stop signals on this thread until every worker has ended: SIGTERM
// stops gracefully, SIGINT and SIGQUIT at once; then closes the listeners.
void serve_until_stopped(asio::io_context& control, asio::signal_set& stops, std::vector<BoundListener>& listeners,
                         std::vector<std::unique_ptr<Worker>>& workers, AppData& shared) {
    bool listeners_closed = false;
    auto close_listeners = [&] {
        if (listeners_closed) return;
        listeners_closed = true;
        for (const auto& l : listeners) ::close(l.fd);
    };
    bool graceful_started = false;
    std::function<void(boost::system::error_code, int)> on_signal =
        [&](boost::system::error_code ec, int sig) {
            if (ec) return;
            if (sig == SIGTERM) {
                log::info("SIGTERM received; starting graceful shutdown");
                if (!graceful_started) {
                    graceful_started = true;
                    for (auto& w : workers) w->graceful_stop();
                    close_listeners();
                }
                stops.async_wait(on_signal);
            } else {
                log::info("{} received; starting forced shutdown", sig == SIGINT ? "SIGINT" : "SIGQUIT");
                shared.db->stop();  // running queries end now, queued ones do not start
                for (auto& w : workers) w->forced_stop();
                close_listeners();
            }
        };
    stops.async_wait(on_signal);

    std::thread joiner([&] {
        for (auto& w : workers) w->join();
        asio::post(control, [&] {
            boost::system::error_code ignored;
            stops.cancel(ignored);
            control.stop();
        });
    });
    control.run();
    joiner.join();
    close_listeners();
    // No request waits for the store any more: what still runs there is
    // stopped, and the last store calls hand their results to the workers'
    // loops. A call stuck inside the full-text engine (which neither the stop
    // check nor an interrupt reaches) is not waited for: the pool and the
    // workers it would hand its result to are left as they are, and the
    // process ends around them.
    shared.db->stop();
    std::size_t busy = 0;
    if (!shared.db->finish(kStoreStopWait, busy)) {
        log::info("{} store call{} still running; not waiting for {}", busy, busy == 1 ? "" : "s",
                  busy == 1 ? "it" : "them");
        for (auto& w : workers) (void)w.release();
        (void)new std::shared_ptr<DbPool>(shared.db);
        return;
    }
    workers.clear();
}

}  // namespace

Status<> run_serve(ServeOptions options) {
    // The SIGHUP handler comes first, so that an early SIGHUP cannot end the server.
    // Its loop drops what is left when the server has stopped.
    EventLoop hup_loop({.threads = 1, .on_stop = EventLoop::OnStop::drop});
    auto hup = std::make_shared<asio::signal_set>(hup_loop.context());
    boost::system::error_code ec;
    hup->add(SIGHUP, ec);
    if (ec) return make_error(fmt::format("failed to register SIGHUP: {}", ec.message()));
    ::signal(SIGPIPE, SIG_IGN);

    auto engines = std::make_shared<SharedEngines>(std::move(options.engines));
    log::info("Starting server on {}:{}", options.bind_address, options.port);
    asio::co_spawn(hup_loop.context(), sighup_reload_task(hup, options.config_file, engines), asio::detached);
    hup_loop.start();

    auto table = engines->read(
        [&](const std::vector<EngineConfig>& list) { return build_shortcut_table(list, options.bangs); });
    if (!table) return table.error();

    ServerConfig config;
    config.bind_address = options.bind_address;
    config.page_size = static_cast<std::size_t>(options.page_size);
    config.workers = static_cast<std::size_t>(options.workers);
    config.tag_weight = options.tag_weight;
    config.port = options.port;

    return run_server(config, options.db_path, engines, std::move(*table));
}

}  // namespace tarnwick::web

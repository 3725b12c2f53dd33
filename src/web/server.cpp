// The HTTP server on Asio: listeners, workers, connections and signals. The
// wire rules (request parsing, reply framing) are web/wire.hpp's.
#include "web/server.hpp"

#include "common/log.hpp"
#include "net/event_loop.hpp"
#include "search/shortcuts.hpp"
#include "storage/heap_cap.hpp"
#include "storage/storage.hpp"
#include "web/handlers.hpp"
#include "web/wire.hpp"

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

#include <fmt/format.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>

namespace tarnwick::web {

namespace asio = boost::asio;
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

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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
        (v6_only && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0) || ::bind(fd, addr, len) < 0 ||
        ::listen(fd, backlog) < 0) {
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
// requests on a store thread, while the connection's coroutine waits for them
// or writes a streamed reply. Gone is a connection closed here, or one the peer
// reset or that failed. A peer that has only ended its sending side (a FIN
// after a whole request, as HTTP/1.0 tools and `nc -N` send) is still there to
// read the reply. To tell it from a peer that closed altogether, an HTTP/1.1
// client whose request has run for kProbeAfter is sent one "100 Continue"
// (which it must be able to take before any reply) while nothing of the reply
// has been written: a closed peer answers that with a reset. Ordinary requests
// end long before that, so a half-closed client rarely sees it.
class ClientWatch {
public:
    static constexpr auto kProbeAfter = 200ms;
    explicit ClientWatch(int fd) : fd_(fd) {}
    void closed() {
        std::lock_guard lock(mutex_);
        fd_ = -1;
    }
    // A request is being handled; `interim_ok`: its client takes an interim reply.
    void handling(bool interim_ok) {
        std::lock_guard lock(mutex_);
        may_probe_ = interim_ok;
        probe_from_ = std::chrono::steady_clock::now() + kProbeAfter;
    }
    // The reply is about to be written: nothing may come before it any more.
    void replying() {
        std::lock_guard lock(mutex_);
        may_probe_ = false;
    }
    bool gone() {
        std::lock_guard lock(mutex_);
        if (fd_ < 0 || gone_) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_check_) return false;
        next_check_ = now + 5ms;
        pollfd p{fd_, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) < 0) return false;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            gone_ = true;
        } else if ((p.revents & POLLRDHUP) && may_probe_ && !probed_ && now >= probe_from_) {
            probed_ = true;
            const auto probe = wire::kContinue;
            gone_ = ::send(fd_, probe.data(), probe.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                    static_cast<ssize_t>(probe.size());
        }
        return gone_;
    }

private:
    std::mutex mutex_;
    int fd_;
    bool gone_ = false;
    bool may_probe_ = false;
    bool probed_ = false;  // once per connection: a reset would have come by the next request
    std::chrono::steady_clock::time_point probe_from_{};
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
        wire::RequestReader reader;
        bool first = true;
        for (;;) {
            conn.idle = !reader.buffered();
            if (conn.idle && stopping_) break;
            conn.timed_out = false;
            conn.deadline = std::chrono::steady_clock::now() + (first || !conn.idle ? kRequestHeadTimeout : kKeepAlive);
            conn.reading = true;
            const Step step = co_await read_request(sock, reader);
            conn.reading = false;
            conn.idle = false;
            if (step != Step::request) {
                if (conn.timed_out && !conn.stop_requested && (first || reader.got_some())) {
                    co_await write_simple(sock, 408);
                } else if (step == Step::refused) {
                    co_await write_simple(sock, reader.refusal());
                }
                break;
            }
            first = false;

            const bool keep_alive = reader.keep_alive();
            const unsigned version = reader.version();
            Reply reply;
            const auto host = reader.host();
            if (loopback_only_ && host && !is_loopback_host(*host)) {
                reply.status = 403;
            } else {
                Request r;
                r.method = reader.method();
                r.target = reader.target();
                r.user_agent = reader.user_agent();
                r.host = host;
                r.origin = reader.origin();
                r.fetch_site = reader.fetch_site();
                r.client_gone = [watch] { return watch->gone(); };
                watch->handling(version >= 11);
                try {
                    reply = co_await handle_request(*app, r);
                } catch (const std::exception& e) {
                    log::error("Handler error: {}", e.what());
                    reply = Reply{};
                    reply.status = 500;
                }
            }
            const bool keep = keep_alive && !stopping_;
            watch->replying();
            bool ok = co_await write_reply(sock, std::move(reply), version, keep);
            if (!ok || !keep || stopping_) break;
            reader.next();
        }
        watch->closed();  // before the descriptor can be reused
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_send, ignored);
        sock.close(ignored);
    }

    using Step = wire::RequestReader::Step;

    // Receives until `reader` has a whole request, a refusal or the end of the
    // peer's side, answering a request that waits for "100 Continue". A failed
    // read or write (a reset, the sweep's cancel) gives Step::more.
    static asio::awaitable<Step> read_request(tcp::socket& sock, wire::RequestReader& reader) {
        for (;;) {
            const Step step = reader.parse();
            if (step == Step::interim) {
                auto [ec, n] = co_await asio::async_write(sock, asio::buffer(wire::kContinue), use_tuple);
                if (ec) co_return Step::more;
                continue;
            }
            if (step != Step::more) co_return step;
            const std::span<char> space = reader.space();
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
            reader.commit(n);
            if (ec == asio::error::eof) co_return reader.eof();
            if (ec) co_return Step::more;
        }
    }

    // 408 and 400 replies: empty, and the connection closes after them.
    static asio::awaitable<void> write_simple(tcp::socket& sock, unsigned status) {
        std::string head = wire::reply_head(status, 11, false, {}, {}, 0);
        co_await asio::async_write(sock, asio::buffer(head), use_tuple);
    }

    static asio::awaitable<bool> write_reply(tcp::socket& sock, Reply reply, unsigned version, bool keep) {
        if (!reply.stream) {
            const std::string head =
                wire::reply_head(reply.status, version, keep, reply.content_type, reply.location, reply.body.size());
            const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(reply.body)};
            auto [ec, n] = co_await asio::async_write(sock, pieces, use_tuple);
            co_return !ec;
        }
        // A body written piece by piece: chunked for HTTP/1.1, until close for 1.0.
        const bool chunked = version >= 11;
        const std::string head = wire::stream_head(reply.status, version, keep, reply.content_type);
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), use_tuple);
        if (ec) co_return false;
        for (;;) {
            std::optional<std::string> piece = co_await reply.stream->next();
            if (!piece) break;
            if (piece->empty()) continue;
            boost::system::error_code wec;
            if (chunked) {
                const std::string size = wire::chunk_size_line(piece->size());
                const std::array<asio::const_buffer, 3> chunk{asio::buffer(size), asio::buffer(*piece),
                                                              asio::buffer(wire::kChunkEnd)};
                std::tie(wec, n) = co_await asio::async_write(sock, chunk, use_tuple);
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
        std::tie(ec, n) = co_await asio::async_write(sock, asio::buffer(wire::kLastChunk), use_tuple);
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

asio::awaitable<void> sighup_reload_task(std::shared_ptr<asio::signal_set> signals, std::filesystem::path config_file,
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

void listen_on_ipv6_loopback(std::uint16_t port, std::vector<BoundListener>& listeners);
void serve_until_stopped(asio::io_context& control, asio::signal_set& stops, std::vector<BoundListener>& listeners,
                         std::vector<std::unique_ptr<Worker>>& workers, AppData& shared);

}  // namespace

Status<> run_server(const ServerConfig& config, const std::filesystem::path& db_path,
                    std::shared_ptr<SharedEngines> engines, ShortcutTable shortcuts) {
    // The values every worker shares: database pool, settings, shortcuts, engines.
    AppData shared;
    const std::size_t connections = std::max<std::size_t>(config.workers, 1);
    // Every connection the pool may open keeps its page cache under the cap.
    cap_store_memory(connections + DbPool::spare_count());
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
        log::info("starting service: \"tarnwick-web-{}\", workers: {}, listening on: {}", endpoint_text(l.endpoint),
                  config.workers, endpoint_text(l.endpoint));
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
    std::function<void(boost::system::error_code, int)> on_signal = [&](boost::system::error_code ec, int sig) {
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

Status<> run_serve(ServeSettings settings) {
    // The SIGHUP handler comes first, so that an early SIGHUP cannot end the server.
    // Its loop drops what is left when the server has stopped.
    EventLoop hup_loop({.threads = 1, .on_stop = EventLoop::OnStop::drop});
    auto hup = std::make_shared<asio::signal_set>(hup_loop.context());
    boost::system::error_code ec;
    hup->add(SIGHUP, ec);
    if (ec) return make_error(fmt::format("failed to register SIGHUP: {}", ec.message()));
    ::signal(SIGPIPE, SIG_IGN);

    const ServerConfig& config = settings.server;
    auto engines = std::make_shared<SharedEngines>(std::move(settings.engines));
    log::info("Starting server on {}:{}", config.bind_address, config.port);
    asio::co_spawn(hup_loop.context(), sighup_reload_task(hup, settings.config_file, engines), asio::detached);
    hup_loop.start();

    auto table = engines->read(
        [&](const std::vector<EngineConfig>& list) { return build_shortcut_table(list, settings.bangs); });
    if (!table) return table.error();

    return run_server(config, settings.db_path, engines, std::move(*table));
}

}  // namespace tarnwick::web

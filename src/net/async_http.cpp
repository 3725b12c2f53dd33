/*
 * Runs HTTP GET requests with libcurl's multi interface on an Asio executor. Impl owns the multi
 * handle. Curl's socket callback asks for descriptors to be watched; each becomes a
 * stream_descriptor with at most one readiness wait per direction, and its timer callback drives a
 * steady_timer. Each readiness or timeout calls curl_multi_socket_action and then collect_done,
 * which turns finished transfers into posted completions. Each get makes a Transfer holding its
 * easy handle and completion handler, which is completed at most once: by finish, by cancel, by
 * the error posts in start, or never when ClientRegistry drops it at loop shutdown. Every
 * asynchronous callback holds only a weak pointer to Impl.
 */
#include "net/async_http.hpp"
#include "common/text.hpp"

#include "common/thread_annotations.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnwick::net {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code, HttpResult)>;

namespace {

// curl_global_init runs once per process, before the first multi handle is made; its result is not
// checked.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

#ifdef TARNWICK_TEST_SEAMS
// Tests set these before calling create, which copies them into the new client; later changes do
// not reach clients already made.
struct Seams {
    Mutex mutex;
    std::vector<std::string> connect_to TW_GUARDED_BY(mutex);
    std::string ca_file TW_GUARDED_BY(mutex);
};
Seams& seams() {
    static Seams s;
    return s;
}
#endif

}  // namespace

#ifdef TARNWICK_TEST_SEAMS
namespace test_seams {
void set_connect_to(std::vector<std::string> entries) {
    MutexLock lock(seams().mutex);
    seams().connect_to = std::move(entries);
}
void set_ca_file(std::string path) {
    MutexLock lock(seams().mutex);
    seams().ca_file = std::move(path);
}
}  // namespace test_seams
#endif

// One curl easy handle and the coroutine waiting for it.
struct Transfer {
    // Owned by the Transfer and cleaned up in its destructor, after finish or cancel has removed
    // it from the multi handle.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    // Empty once the completion has been posted or dropped; finish and cancel check it, so the
    // handler runs at most once.
    std::optional<Handler> handler;
    HttpResponse response;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Also set by the first body bytes; it makes a failure be reported as a body-stage error.
    bool head_received = false;  // a final (non-redirect) reply head arrived
    // Set by a Location header and cleared by each new status line, so it describes only the
    // current reply head.
    bool redirect_pending = false;
    std::size_t max_body = 0;  // 0: no cap
    // Set by write_callback when a chunk would push the body past max_body.
    bool cap_hit = false;
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }
};

struct Socket {
    explicit Socket(asio::any_io_executor ex, curl_socket_t fd) : descriptor(ex, fd) {}
    ~Socket() {
        // curl owns the descriptor: never let Asio close it.
        if (descriptor.is_open()) descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    // The last interest curl reported for this descriptor; arm reads it after each readiness
    // event.
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    // Each flag is true while an async_wait in that direction is pending; wait_for starts no
    // second one.
    bool reading = false;
    bool writing = false;
    // Set once curl has given up the descriptor, so waits still pending in Asio do nothing when
    // they complete.
    bool removed = false;
};

struct AsyncHttpClient::Impl : std::enable_shared_from_this<AsyncHttpClient::Impl> {
    asio::any_io_executor executor;
    CURLM* multi = nullptr;
    asio::steady_timer timer;
    // Keyed by descriptor number. A number is erased as curl closes it, because the system may
    // reuse the number at once.
    std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    // Holds each Transfer alive while curl keeps raw pointers to it through WRITEDATA and
    // HEADERDATA.
    std::map<CURL*, std::shared_ptr<Transfer>> transfers;
    std::vector<std::string> connect_to;
    std::string ca_file;
    curl_slist* connect_to_list = nullptr;
    // True while a zero-delay timeout is queued; further zero timeouts before it runs add nothing.
    bool timeout_posted = false;

    explicit Impl(asio::any_io_executor ex) : executor(ex), timer(ex) {}

    // Handles are removed before the descriptors are released, because removal can close sockets
    // through close_socket_callback, which erases them from sockets. Handlers still waiting are
    // destroyed with their Transfers and never called.
    ~Impl() {
        timer.cancel();
        for (auto& [easy, t] : transfers) curl_multi_remove_handle(multi, easy);
        transfers.clear();
        for (auto& [fd, s] : sockets) {
            s->removed = true;
            s->descriptor.release();
        }
        sockets.clear();
        if (multi) curl_multi_cleanup(multi);
        if (connect_to_list) curl_slist_free_all(connect_to_list);
    }

    static int socket_callback(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        static_cast<Impl*>(userp)->on_socket(fd, what);
        return 0;
    }

    static int timer_callback(CURLM*, long timeout_ms, void* userp) {
        static_cast<Impl*>(userp)->on_timer(timeout_ms);
        return 0;
    }

    // curl closes its sockets through this, and reports CURL_POLL_REMOVE only
    // afterwards (a cancelled transfer's socket is closed inside
    // curl_multi_remove_handle): the descriptor leaves the event loop first, while
    // its number is still ours, and is closed then. Deregistering it after the
    // close would reach whatever another thread has opened under that number since.
    static int close_socket_callback(void* userp, curl_socket_t fd) {
        static_cast<Impl*>(userp)->forget_socket(fd);
        return ::close(fd);
    }

    // An unknown descriptor is ignored, as when CURL_POLL_REMOVE arrives for a socket already
    // forgotten at close.
    void forget_socket(curl_socket_t fd) {
        auto it = sockets.find(fd);
        if (it == sockets.end()) return;
        it->second->removed = true;
        // curl owns the descriptor: give it back without closing it.
        it->second->descriptor.release();
        sockets.erase(it);
    }

    // A Socket is made the first time curl names a descriptor; later calls only update what it
    // wants and arm the waits again.
    void on_socket(curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            forget_socket(fd);
            return;
        }
        auto& s = sockets[fd];
        if (!s) s = std::make_shared<Socket>(executor, fd);
        s->wanted = what;
        arm(s, fd);
    }

    void arm(const std::shared_ptr<Socket>& s, curl_socket_t fd) {
        if (s->wanted & CURL_POLL_IN) wait_for(s, fd, &Socket::reading, CURL_CSELECT_IN);
        if (s->wanted & CURL_POLL_OUT) wait_for(s, fd, &Socket::writing, CURL_CSELECT_OUT);
    }

    // One pending readiness wait per direction; curl is told when it fires.
    void wait_for(const std::shared_ptr<Socket>& s, curl_socket_t fd, bool Socket::*pending, int direction) {
        // A second wait in the same direction is never started while one is pending.
        if ((*s).*pending) return;
        (*s).*pending = true;
        auto type = direction == CURL_CSELECT_IN ? asio::posix::descriptor_base::wait_read
                                                 : asio::posix::descriptor_base::wait_write;
        std::weak_ptr<Impl> weak = weak_from_this();
        s->descriptor.async_wait(type, [weak, s, fd, pending, direction](error_code ec) {
            (*s).*pending = false;
            auto self = weak.lock();
            if (!self || s->removed || ec) return;
            self->on_ready(s, fd, direction);
        });
    }

    // The waits are one-shot, so the socket is armed again after curl has acted, unless curl
    // removed it during the action.
    void on_ready(const std::shared_ptr<Socket>& s, curl_socket_t fd, int direction) {
        int running = 0;
        curl_multi_socket_action(multi, fd, direction, &running);
        collect_done();
        if (!s->removed) arm(s, fd);
    }

    // A negative timeout only cancels the timer. Zero is posted rather than run here, because this
    // runs inside curl's own callback. A cancelled wait completes with an error and is ignored.
    void on_timer(long timeout_ms) {
        timer.cancel();
        if (timeout_ms < 0) return;
        std::weak_ptr<Impl> weak = weak_from_this();
        if (timeout_ms == 0) {
            // Never drive curl from inside its own callback.
            if (timeout_posted) return;
            timeout_posted = true;
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) {
                    self->timeout_posted = false;
                    self->on_timeout();
                }
            });
            return;
        }
        timer.expires_after(std::chrono::milliseconds(timeout_ms));
        timer.async_wait([weak](error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->on_timeout();
        });
    }

    void on_timeout() {
        int running = 0;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        collect_done();
    }

    // A finished handle that is no longer in transfers, such as a cancelled one, is skipped. The
    // local shared_ptr keeps the Transfer alive through finish after the map entry is erased.
    void collect_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            auto it = transfers.find(easy);
            if (it == transfers.end()) continue;
            std::shared_ptr<Transfer> t = it->second;
            transfers.erase(it);
            curl_multi_remove_handle(multi, easy);
            finish(*t, code);
        }
    }

    // A body over the cap gets its own message. Otherwise the error buffer, with trailing line
    // ends cut, is appended to curl's code text unless it is empty or repeats that text.
    static std::string describe(const Transfer& t, CURLcode code) {
        if (t.cap_hit || code == CURLE_FILESIZE_EXCEEDED)
            return "response body larger than " + std::to_string(t.max_body) + " bytes";
        std::string detail = t.error_buffer;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        std::string base = curl_easy_strerror(code);
        if (detail.empty() || detail == base) return base;
        return base + ": " + detail;
    }

    // The cancellation slot is cleared so that a later cancel does not reach this transfer. The
    // handler is always posted, never called inline. The error_code is empty even on failure;
    // failures travel in HttpResult as an HttpError with a request or body stage.
    void finish(Transfer& t, CURLcode code) {
        if (!t.handler) return;
        Handler h = std::move(*t.handler);
        t.handler.reset();
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
            t.response.status = status;
            asio::post(executor, asio::append(std::move(h), error_code{}, HttpResult(std::move(t.response))));
        } else {
            // A length over the cap is refused as the head arrives: a body failure too.
            const bool body = t.head_received || t.cap_hit || code == CURLE_FILESIZE_EXCEEDED;
            HttpError e{body ? HttpError::Stage::body : HttpError::Stage::request, describe(t, code)};
            asio::post(executor, asio::append(std::move(h), error_code{}, HttpResult(std::move(e))));
        }
    }

    // Only a cancelled transfer completes with operation_aborted, and it also carries a
    // request-stage error in the result.
    void cancel(CURL* easy) {
        auto it = transfers.find(easy);
        if (it == transfers.end()) return;
        std::shared_ptr<Transfer> t = it->second;
        transfers.erase(it);
        curl_multi_remove_handle(multi, easy);
        if (!t->handler) return;
        Handler h = std::move(*t->handler);
        t->handler.reset();
        HttpResult aborted(HttpError{HttpError::Stage::request, "request cancelled"});
        asio::post(executor,
                   asio::append(std::move(h), error_code(asio::error::operation_aborted), std::move(aborted)));
    }

    // The cap test subtracts instead of adding, so it cannot overflow; the body never exceeds
    // max_body, so the subtraction never underflows. Example: cap 100, 90 bytes stored, a 20-byte
    // chunk: 20 > 10, so the cap is hit and curl stops the transfer with a write error.
    static size_t write_callback(char* data, size_t size, size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        t->head_received = true;
        const std::size_t len = size * n;
        if (t->max_body != 0 && len > t->max_body - t->response.body.size()) {
            t->cap_hit = true;
            return CURL_WRITEFUNC_ERROR;
        }
        t->response.body.append(data, len);
        return len;
    }

    // The blank line ends a reply head. It is final when the status is at least 200 and is not a
    // 3xx with a Location header (one curl follows). So 1xx heads and followed redirects do not
    // count, while a 304 without Location does. The size test requires text after "location:".
    static size_t header_callback(char* data, size_t size, size_t n, void* userp) {
        auto* t = static_cast<Transfer*>(userp);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            t->redirect_pending = false;
        } else if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l')) {
            std::string lower(line.substr(0, 9));
            ascii_lower_in_place(lower);
            if (lower == "location:") t->redirect_pending = true;
        } else if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            bool redirect = status >= 300 && status < 400 && t->redirect_pending;
            if (status >= 200 && !redirect) t->head_received = true;
        }
        return size * n;
    }

    // Destroys the handlers still waiting for a transfer, without calling them.
    // A waiting handler holds its coroutine frame, and the frame the client: when
    // the event loop goes away with transfers in flight, that cycle would
    // outlive it.
    void drop_handlers() {
        // Handlers are moved out first and destroyed together after the loop, not while the map is
        // being walked.
        std::vector<Handler> dropped;
        for (auto& [easy, t] : transfers) {
            if (t->handler) {
                dropped.push_back(std::move(*t->handler));
                t->handler.reset();
            }
        }
        dropped.clear();
    }

    // Every failure is reported by posting to the handler, never by calling it inline. Redirects
    // are followed up to ten times and only over http and https, with peer and host checks
    // enabled.
    void start(const ClientOptions& options, std::string url, Headers headers, Handler handler) {
        auto t = std::make_shared<Transfer>();
        t->easy = curl_easy_init();
        if (!t->easy) {
            asio::post(executor,
                       asio::append(std::move(handler), error_code{},
                                    HttpResult(HttpError{HttpError::Stage::request, "could not create a transfer"})));
            return;
        }
        CURL* e = t->easy;
        t->max_body = options.max_body_bytes;
        if (t->max_body != 0) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->max_body));
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::write_callback);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::header_callback);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::close_socket_callback);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
        if (connect_to_list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_list);
        if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
        // curl leaves the header out for an empty agent text; "Name;" sends it empty.
        if (options.user_agent.empty()) t->header_list = curl_slist_append(t->header_list, "User-Agent;");
        for (const auto& h : headers) {
            std::string line = h.name + (h.value.empty() ? ";" : ": " + h.value);
            t->header_list = curl_slist_append(t->header_list, line.c_str());
        }
        if (t->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

        // The slot is read before the handler is moved into the Transfer. The cancel callback
        // holds a weak Impl and the easy pointer, and cancel looks the handle up, so a cancel that
        // comes after completion finds nothing and does nothing.
        auto slot = asio::get_associated_cancellation_slot(handler);
        t->handler.emplace(std::move(handler));
        transfers.emplace(e, t);
        if (slot.is_connected()) {
            std::weak_ptr<Impl> weak = weak_from_this();
            slot.assign([weak, e](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto self = weak.lock()) self->cancel(e);
            });
        }
        // If adding fails, the registration is undone and the slot cleared before the error is
        // posted.
        CURLMcode mc = curl_multi_add_handle(multi, e);
        if (mc != CURLM_OK) {
            transfers.erase(e);
            if (slot.is_connected()) slot.clear();
            Handler h = std::move(*t->handler);
            t->handler.reset();
            asio::post(executor,
                       asio::append(std::move(h), error_code{},
                                    HttpResult(HttpError{HttpError::Stage::request, curl_multi_strerror(mc)})));
        }
    }
};

namespace {

// The clients of one event loop. When the loop shuts down, their waiting
// handlers are dropped, so coroutines suspended in a transfer are destroyed
// with the loop instead of keeping their client alive.
class ClientRegistry : public asio::execution_context::service {
public:
    using key_type = ClientRegistry;
    static inline asio::execution_context::id id;

    explicit ClientRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Expired clients are pruned on each add, so the list grows only with clients still alive.
    void add(const std::shared_ptr<AsyncHttpClient::Impl>& impl) {
        MutexLock lock(mutex_);
        std::erase_if(clients_, [](const auto& w) { return w.expired(); });
        clients_.push_back(impl);
    }

private:
    // The list is swapped out under the lock, and the handlers are destroyed after it is released.
    void shutdown() override {
        std::vector<std::weak_ptr<AsyncHttpClient::Impl>> clients;
        {
            MutexLock lock(mutex_);
            clients.swap(clients_);
        }
        for (auto& w : clients)
            if (auto impl = w.lock()) impl->drop_handlers();
    }

    Mutex mutex_;
    std::vector<std::weak_ptr<AsyncHttpClient::Impl>> clients_ TW_GUARDED_BY(mutex_);
};

}  // namespace

AsyncHttpClient::AsyncHttpClient(executor_type executor, ClientOptions options)
    : executor_(executor), options_(std::move(options)) {}

AsyncHttpClient::~AsyncHttpClient() = default;

// The socket and timer callbacks get a raw Impl pointer; Impl lives as long as the client that
// owns it. The registry is looked up in the executor's execution context, so one registry serves
// every client of that loop.
Result<std::shared_ptr<AsyncHttpClient>> AsyncHttpClient::create(executor_type executor, ClientOptions options) {
    global_init_once();
    std::shared_ptr<AsyncHttpClient> client(new AsyncHttpClient(executor, std::move(options)));
    auto impl = std::make_shared<Impl>(executor);
    impl->multi = curl_multi_init();
    if (!impl->multi) return make_error("could not create the HTTP client");
#ifdef TARNWICK_TEST_SEAMS
    {
        MutexLock lock(seams().mutex);
        impl->connect_to = seams().connect_to;
        impl->ca_file = seams().ca_file;
    }
    for (const auto& entry : impl->connect_to)
        impl->connect_to_list = curl_slist_append(impl->connect_to_list, entry.c_str());
#endif
    curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::socket_callback);
    curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
    curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::timer_callback);
    curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
    asio::use_service<ClientRegistry>(asio::query(executor, asio::execution::context)).add(impl);
    client->impl_ = std::move(impl);
    return client;
}

namespace {
struct GetInitiation {
    std::shared_ptr<AsyncHttpClient> client;
    std::shared_ptr<AsyncHttpClient::Impl> impl;
    template <typename CompletionHandler>
    void operator()(CompletionHandler&& handler, std::string url, Headers headers) const {
        impl->start(client->options(), std::move(url), std::move(headers),
                    Handler(std::forward<CompletionHandler>(handler)));
    }
};
}  // namespace

// The initiation holds shared pointers to the client and Impl, so both stay alive until start
// runs. start reads the options when the request starts.
asio::awaitable<HttpResult> AsyncHttpClient::get(std::string url, Headers headers) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, HttpResult)>(
        GetInitiation{shared_from_this(), impl_}, asio::use_awaitable, std::move(url), std::move(headers));
}

}  // namespace tarnwick::net

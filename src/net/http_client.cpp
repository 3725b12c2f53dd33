/*
 * Performs blocking HTTP GET requests through one reused libcurl easy handle. get merges the
 * per-request options with the client's defaults and sets up a Transfer, which the on_body and
 * on_header callbacks fill during curl_easy_perform. From that state it builds either an
 * HttpResponse through take_response or an HttpError through transfer_error. The handle is created
 * in create, reset before each request and freed in the destructor.
 */
#include "net/http_client.hpp"
#include "common/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace tarnwick {

namespace {

// curl_global_init runs at most once per process, before the first easy handle is made.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Strips spaces and tabs from the front, and also CR and LF from the back, because header lines
// arrive with their line ending.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// State of one transfer, shared with the callbacks.
struct Transfer {
    std::string body;
    const std::function<bool(std::string_view)>* sink = nullptr;  // instead of `body`
    // Counts the bytes accepted for both the body and the sink, so the cap applies to either.
    std::size_t received = 0;
    bool sink_refused = false;
    std::size_t cap = 0;  // 0: none
    bool cap_hit = false;
    bool truncate = false;  // keep the first `cap` bytes and succeed
    bool follow = false;
    // Headers of the response being received; moved to `headers` when it is final.
    long status = 0;
    std::vector<std::pair<std::string, std::string>> pending;
    std::vector<std::pair<std::string, std::string>> headers;
    bool final_started = false;  // the final response's headers are complete
};

// Refuses the chunk that would pass the cap. With cap 100, 90 bytes received and a 30-byte chunk,
// truncate keeps 10 more bytes so the body is exactly 100, and returning 0 stops the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->cap != 0 && t->received + len > t->cap) {
        t->cap_hit = true;
        if (t->truncate && !t->sink) t->body.append(data, t->cap - t->body.size());
        return 0;  // aborts with CURLE_WRITE_ERROR
    }
    t->received += len;
    if (t->sink) {
        if (!(*t->sink)(std::string_view(data, len))) {
            t->sink_refused = true;
            return 0;
        }
        return len;
    }
    t->body.append(data, len);
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    // Each status line starts a new header block, including those of interim and redirect
    // responses, so the pending headers of an earlier block are dropped. The code is the run of
    // digits after the first space.
    if (line.starts_with("HTTP/")) {
        t->pending.clear();
        t->status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            long code = 0;
            for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                code = code * 10 + (line[i] - '0');
            t->status = code;
        }
        return len;
    }
    // A blank line ends a block. When following redirects, a 3xx with Location is a hop that curl
    // will follow, so its headers stay pending until the next status line clears them. Any other
    // block that is not 1xx becomes the final headers.
    if (line == "\r\n" || line == "\n") {
        if (t->status >= 100 && t->status < 200) return len;  // interim response
        bool has_location = std::any_of(t->pending.begin(), t->pending.end(),
                                        [](const auto& h) { return ascii_iequals(h.first, "location"); });
        bool hop = t->follow && t->status >= 300 && t->status < 400 && has_location;
        if (!hop) {
            t->final_started = true;
            t->headers = std::move(t->pending);
            t->pending.clear();
        }
        return len;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->pending.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return len;
}

// The error of a transfer that failed, at the stage it reached.
HttpError transfer_error(CURLcode rc, const Transfer& t, const char* errbuf, std::size_t cap,
                         const HttpRequestOptions& request, bool total_limit) {
    HttpError err;
    // Failures after the final headers count as the body stage. The size and sink cases below are
    // the body stage regardless.
    err.stage = t.final_started ? HttpError::Stage::body : HttpError::Stage::request;
    // CURLE_FILESIZE_EXCEEDED comes from the file-size limit that get sets when not truncating,
    // and cap_hit comes from on_body. Both report the same cap.
    if (t.cap_hit || rc == CURLE_FILESIZE_EXCEEDED) {
        err.stage = HttpError::Stage::body;
        err.message = fmt::format("response body larger than {} bytes", cap);
        err.limit = HttpError::Limit::size;
    } else if (t.sink_refused) {
        err.stage = HttpError::Stage::body;
        err.message = "the body could not be stored";
    } else if (rc == CURLE_OPERATION_TIMEDOUT && !total_limit && request.low_speed_bytes > 0 &&
               request.low_speed_time.count() > 0) {
        err.message = fmt::format("the transfer stalled: less than {} bytes a second for {} s", request.low_speed_bytes,
                                  request.low_speed_time.count());
        err.limit = HttpError::Limit::speed;
    } else {
        // curl's detailed error buffer is preferred over the generic text for the code, and
        // trailing line endings are removed.
        err.message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!err.message.empty() && (err.message.back() == '\n' || err.message.back() == '\r'))
            err.message.pop_back();
    }
    return err;
}

// The response of a finished transfer: status, final URL, type, headers, body.
HttpResponse take_response(CURL* h, Transfer& t, bool cut) {
    // Status and final URL come from curl after any redirects. Headers and body are moved out of
    // the Transfer, which is spent afterwards.
    HttpResponse resp;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    resp.status = code;
    char* eff = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) resp.final_url = eff;
    char* ct = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) resp.content_type = ct;
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.body);
    resp.truncated = cut;
    return resp;
}

}  // namespace

Result<std::unique_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
    global_init_once();
    CURL* h = curl_easy_init();
    if (h == nullptr) return HttpError{HttpError::Stage::request, "failed to initialise libcurl"};
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(options), h));
}

HttpClient::HttpClient(HttpClientOptions options, void* handle) : options_(std::move(options)), handle_(handle) {}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

Result<HttpResponse, HttpError> HttpClient::get(std::string_view url, const HttpRequestOptions& request) {
    CURL* h = static_cast<CURL*>(handle_);
    curl_easy_reset(h);  // keeps the connection cache

    std::string url_text(url);
    // A NUL would silently shorten the C string that curl receives, so such URLs are refused.
    if (url_text.find('\0') != std::string::npos)
        return HttpError{HttpError::Stage::request, "URL contains a NUL byte"};

    const char* protocols = options_.https_only ? "https" : "http,https";
    // A negative request value falls back to the client option. Zero is passed on, and below it
    // leaves that limit unset.
    auto connect = request.connect_timeout.count() >= 0 ? request.connect_timeout : options_.connect_timeout;
    auto total = request.total_timeout.count() >= 0 ? request.total_timeout : options_.total_timeout;
    std::size_t cap =
        request.max_body_bytes >= 0 ? static_cast<std::size_t>(request.max_body_bytes) : options_.max_body_bytes;

    Transfer t;
    t.cap = cap;
    t.truncate = request.truncate_at_cap;
    if (request.body_sink) t.sink = &request.body_sink;
    // Redirects are followed only when max_redirects is positive, and on_header uses the same flag
    // to tell hops from final responses.
    t.follow = options_.max_redirects > 0;
    // curl writes its message here during perform. It is cleared from the handle afterwards
    // because the array ends with this call.
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';

    curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, options_.redirect_https_only ? "https" : protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    if (connect.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    if (total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    // When truncating, curl's own file-size limit is left off so that only on_body enforces the
    // cap and the first bytes can be kept.
    if (cap > 0 && !t.truncate) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }

    curl_slist* hdrs = nullptr;
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        // A CR, LF or NUL in a header line could end it early or add another line, so the request
        // is refused and the list built so far is freed.
        if (line.find_first_of("\r\n") != std::string::npos || line.find('\0') != std::string::npos) {
            curl_slist_free_all(hdrs);
            return HttpError{HttpError::Stage::request, fmt::format("invalid header {}", name)};
        }
        hdrs = curl_slist_append(hdrs, line.c_str());
    }
    if (hdrs != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(hdrs);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    // A write error caused by the cap while truncating is the expected cut, so the first cap bytes
    // come back as a response marked truncated.
    bool cut = rc == CURLE_WRITE_ERROR && t.cap_hit && t.truncate;
    if (rc != CURLE_OK && !cut) return transfer_error(rc, t, errbuf, cap, request, total.count() > 0);
    return take_response(h, t, cut);
}

}  // namespace tarnwick

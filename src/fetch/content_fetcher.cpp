#include "common/fd_io.hpp"
#include "fetch/content_fetcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/stale_files.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "common/version.hpp"
#include "fetch/charset.hpp"
#include "fetch/markdown.hpp"
#include "fetch/robots.hpp"
#include "net/event_loop.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace tarnwick {

namespace {

// Writes one whole line to stderr in a single call where the system allows.
void write_stderr_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_all(STDERR_FILENO, text);
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// Keeps the whole lines of a robots text cut at the size cap.
std::string_view whole_lines(std::string_view text) {
    auto nl = text.find_last_of("\r\n");
    return nl == std::string_view::npos ? std::string_view{} : text.substr(0, nl + 1);
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view content_type) {
    std::string_view essence = content_type.substr(0, content_type.find(';'));
    auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!essence.empty() && space(essence.front())) essence.remove_prefix(1);
    while (!essence.empty() && space(essence.back())) essence.remove_suffix(1);
    std::string out(essence);
    ascii_lower_in_place(out);
    return out;
}

// A byte that never occurs in text (the binary data bytes of MIME sniffing).
bool is_binary_byte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Why a page body is not stored as text, or "" when it is text: HTML, XHTML or
// plain text by its Content-Type. A reply without one is text unless its first
// bytes hold a byte that no text has (the text-or-binary rule of MIME sniffing):
// minimal servers often send pages untyped, while images and archives show
// such bytes at once.
std::string not_text_reason(std::string_view content_type, std::string_view body) {
    const std::string type = media_type(content_type);
    if (type.empty()) {
        const std::string_view head = body.substr(0, 1445);
        if (std::any_of(head.begin(), head.end(), [](char c) { return is_binary_byte(static_cast<unsigned char>(c)); }))
            return "no content type and a binary body";
        return {};
    }
    if (type == "text/html" || type == "application/xhtml+xml" || type == "text/plain") return {};
    return fmt::format("content type \"{}\" is not text", type);
}

// Removes the temporary files of cache write-backs whose process was killed
// before its rename ("robots_cache.json.tmp.<pid>.<n>").
void remove_stale_cache_temps(const std::filesystem::path& cache_path) {
    const std::string prefix = cache_path.filename().native() + ".tmp.";
    for (const auto& p : files_of_gone_processes(cache_path.parent_path(), prefix)) ::unlink(p.c_str());
}

}  // namespace

Result<std::unique_ptr<ContentFetcher>> ContentFetcher::create(std::filesystem::path cache_path,
                                                               FetcherOptions options) {
    std::unique_ptr<ContentFetcher> f(new ContentFetcher(std::move(cache_path), std::move(options)));

    HttpClientOptions copts;
    copts.user_agent = std::string(kUserAgent);
    copts.max_redirects = 10;
    copts.connect_timeout = f->options_.connect_timeout;
    copts.total_timeout = f->options_.transfer_timeout;
    copts.ca_file = f->options_.ca_file;
    auto client = HttpClient::create(std::move(copts));
    if (!client) return make_error(client.error().message);
    f->client_ = std::move(*client);

    // One thread of its own, so a blocking fetch never runs inside whatever loop
    // the caller's thread may be driving; it finishes queued work when destroyed.
    // A caller whose thread drives none fetches on that thread.
    if (f->options_.own_thread) {
        try {
            f->loop_ =
                std::make_unique<EventLoop>(EventLoop::Options{.threads = 1, .on_stop = EventLoop::OnStop::drain});
            f->loop_->start();
        } catch (const std::exception& e) {
            f->client_.reset();
            return make_error(fmt::format("failed to start the fetcher thread: {}", e.what()));
        }
    }

    // Load the cache; anything but a whole, well-formed file gives an empty cache.
    // So does anything but a regular file (opened without waiting, should it be a
    // FIFO), or one longer than kMaxRobotsCacheBytes (checked before reading and
    // while reading, should it grow meanwhile).
    remove_stale_cache_temps(f->cache_path_);
    int fd = ::open(f->cache_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        std::string text;
        struct stat st {};
        const bool read_ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                             static_cast<std::uintmax_t>(st.st_size) <= kMaxRobotsCacheBytes &&
                             read_all(fd, kMaxRobotsCacheBytes, text) == 0;
        ::close(fd);
        if (read_ok) {
            if (auto cache = parse_robots_cache(text)) {
                MutexLock lock(f->cache_mutex_);
                f->robots_cache_ = std::move(*cache);
            }
        }
    }
    return f;
}

ContentFetcher::ContentFetcher(std::filesystem::path cache_path, FetcherOptions options)
    : options_(std::move(options)), cache_path_(std::move(cache_path)) {}

ContentFetcher::~ContentFetcher() {
    if (client_) save_robots_cache();
    client_.reset();
    loop_.reset();
}

std::chrono::system_clock::time_point ContentFetcher::now() const {
    return options_.now ? options_.now() : std::chrono::system_clock::now();
}

RobotsCache ContentFetcher::robots_cache_snapshot() const {
    MutexLock lock(cache_mutex_);
    return robots_cache_;
}

std::shared_ptr<const RobotsRules> ContentFetcher::cached_rules(const std::string& key, bool any_age) {
    MutexLock lock(cache_mutex_);
    auto it = robots_cache_.find(key);
    if (it == robots_cache_.end() || (!any_age && now() - it->second.fetched_at > kRobotsMaxAge)) return nullptr;
    auto& rules = robots_rules_[key];
    if (!rules) rules = std::make_shared<const RobotsRules>(it->second.body, kProductToken);
    return rules;
}

namespace {

bool excluded_host(const Url& parsed, const std::vector<std::string>& exclude_urls) {
    if (parsed.host_type() == HostType::none || parsed.host_type() == HostType::empty) return false;
    std::string_view host = parsed.host_unbracketed();
    for (const std::string& entry : exclude_urls)
        if (entry == host) return true;
    return false;
}

}  // namespace

std::optional<std::string> ContentFetcher::known_refusal(std::string_view url) { return screen(url, {}).refusal; }

ContentFetcher::Screening ContentFetcher::screen(std::string_view url, const std::vector<std::string>& exclude_urls) {
    auto parsed = parse_url(url);
    if (!parsed) return {false, "invalid url: " + parsed.error().message};
    if (excluded_host(*parsed, exclude_urls)) return {true, std::nullopt};
    if (!is_web_scheme(parsed->scheme()))
        return {false, fmt::format("failed to fetch {}: URL scheme \"{}\" is not allowed", url_for_log(url),
                                   parsed->scheme())};
    auto rules = cached_rules(std::string(parsed->hostname()), /*any_age=*/false);
    if (!rules) return {};
    // The path and query that robots_allowed_url would take from the URL text.
    std::string path(parsed->pathname());
    if (auto q = parsed->query()) {
        path += '?';
        path.append(*q);
    }
    if (!rules->allows(path)) return {false, std::string("blocked by robots.txt")};
    return {};
}

Result<std::string> ContentFetcher::fetch(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return make_error("invalid url: " + parsed.error().message);
    const std::string shown = url_for_log(url);
    if (!is_web_scheme(parsed->scheme()))
        return make_error(fmt::format("failed to fetch {}: URL scheme \"{}\" is not allowed", shown, parsed->scheme()));

    std::string key(parsed->hostname());
    auto rules = cached_rules(key, /*any_age=*/false);
    if (!rules) {
        std::string robots_url = fmt::format("{}://{}", parsed->scheme(), key);
        if (auto port = parsed->port()) robots_url += fmt::format(":{}", *port);
        robots_url += "/robots.txt";
        HttpRequestOptions ropts;
        ropts.max_body_bytes = static_cast<long long>(options_.robots_max_bytes);
        ropts.truncate_at_cap = true;
        std::string body;
        auto resp = client_->get(robots_url, ropts);
        if (resp) {
            std::string_view text = resp->body;
            if (resp->truncated) text = whole_lines(text);
            body = to_utf8_lossy(text);
        }
        {
            MutexLock lock(cache_mutex_);
            robots_cache_[key] = CacheEntry{std::move(body), now()};
            robots_rules_.erase(key);
        }
        // The entry just stored is used whatever the clock says meanwhile.
        rules = cached_rules(key, /*any_age=*/true);
    }
    if (rules && !rules->allows_url(url)) return make_error("blocked by robots.txt");

    HttpRequestOptions popts;
    popts.max_body_bytes = static_cast<long long>(options_.page_max_bytes);
    // The parsed form is sent, so the host that robots.txt was checked for is the
    // host that is asked for the page.
    auto resp = client_->get(parsed->serialize(true), popts);
    if (!resp) {
        if (resp.error().stage == HttpError::Stage::body)
            return make_error(fmt::format("failed to read body for {}: {}", shown, resp.error().message));
        return make_error(fmt::format("failed to fetch {}: {}", shown, resp.error().message));
    }
    if (std::string why = not_text_reason(resp->content_type, resp->body); !why.empty())
        return make_error(fmt::format("failed to fetch {}: {}", shown, why));
    auto text = decode_page_text(resp->content_type, resp->body);
    if (!text) return make_error(fmt::format("failed to fetch {}: {}", shown, text.error().message));
    return text;
}

std::string warning_prefix(std::optional<unsigned> worker) {
    return worker ? "[importer-" + std::to_string(*worker) + "] " : std::string();
}

// The line's controls escaped piece by piece: the pieces around the URL are
// ASCII quotes and spaces, so no escaped sequence spans two of them.
void append_fetch_warning_line(std::string& out, std::optional<unsigned> worker, std::string_view shown_url,
                               std::string_view error) {
    out += warning_prefix(worker);
    out += "Warning: failed to fetch URL '";
    out += shown_url;
    out += "': ";
    append_escaped_controls(out, error);
}

std::string fetch_warning_line(std::optional<unsigned> worker, std::string_view url, std::string_view error) {
    std::string out;
    append_fetch_warning_line(out, worker, escape_controls(url_for_log(url)), error);
    return out;
}

std::optional<std::string> ContentFetcher::fetch_content(std::string_view url, std::optional<unsigned> worker) {
    std::string prefix = warning_prefix(worker);
    std::string url_text(url);
    // A refusal known without the network (a host whose cached robots.txt
    // forbids the page) is answered here, without a trip to the fetcher's thread.
    if (auto why = known_refusal(url_text)) {
        write_stderr_line(fetch_warning_line(worker, url_text, *why));
        return std::nullopt;
    }
    auto work = [this, &url_text, &prefix]() -> Outcome {
        try {
            return fetch_and_convert(url_text, prefix);
        } catch (const std::exception& e) {  // out of memory and the like: a warning, not a crash
            return {std::nullopt,
                    fmt::format("{}Warning: failed to fetch URL '{}': {}", prefix, url_for_log(url_text), e.what())};
        }
    };
    Outcome out = loop_ ? loop_->run(work) : work();
    if (!out.warning.empty()) write_stderr_line(escape_controls(out.warning));
    return std::move(out.markdown);
}

ContentFetcher::Outcome ContentFetcher::fetch_and_convert(const std::string& url_text, const std::string& prefix) {
    auto body = fetch(url_text);
    if (!body)
        return {std::nullopt, fmt::format("{}Warning: failed to fetch URL '{}': {}", prefix, url_for_log(url_text),
                                          body.error().message)};
    auto md = html_to_markdown(*body);
    if (!md)
        return {std::nullopt,
                fmt::format("{}Warning: failed to convert HTML to Markdown: {}", prefix, md.error().message)};
    return {std::move(*md), {}};
}

void ContentFetcher::save_robots_cache() {
    std::string text;
    {
        MutexLock lock(cache_mutex_);
        try {
            text = serialize_robots_cache(robots_cache_);
        } catch (...) {
            return;
        }
    }
    // Write a temporary file beside the cache and rename it over the old one, so a
    // reader (or a parallel worker) never sees a torn file.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = cache_path_;
    tmp += fmt::format(".tmp.{}.{}", static_cast<long>(::getpid()), counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return;
    bool ok = write_all(fd, text) == 0;
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (!ok || std::rename(tmp.c_str(), cache_path_.c_str()) != 0) ::unlink(tmp.c_str());
    remove_stale_cache_temps(cache_path_);
}

bool is_excluded_url(std::string_view url, const std::vector<std::string>& exclude_urls) {
    if (exclude_urls.empty()) return false;
    auto parsed = parse_url(url);
    return parsed && excluded_host(*parsed, exclude_urls);
}

std::string serialize_robots_cache(const RobotsCache& cache) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [host, entry] : cache) {
        doc[host] = {{"body", entry.body}, {"fetched_at", format_rfc3339_utc(entry.fetched_at)}};
    }
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<RobotsCache> parse_robots_cache(std::string_view text) {
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    RobotsCache cache;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const auto& v = it.value();
        if (!v.is_object()) return std::nullopt;
        auto body = v.find("body");
        auto at = v.find("fetched_at");
        if (body == v.end() || at == v.end() || !body->is_string() || !at->is_string()) return std::nullopt;
        auto when = parse_rfc3339(at->get_ref<const std::string&>());
        // The clock holds the years 1677 to 2262; a time beyond them is as unreadable as a malformed one.
        const auto fetched = when ? when->to_system_clock() : std::nullopt;
        if (!fetched) return std::nullopt;
        cache[it.key()] = CacheEntry{body->get<std::string>(), *fetched};
    }
    return cache;
}

}  // namespace tarnwick

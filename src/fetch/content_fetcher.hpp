// The page fetcher: robots.txt check with a cache file, page download, and
// HTML to Markdown. One fetcher serves one thread at a time.
//
// Use:
//   if (!is_excluded_url(url, exclude_urls)) {
//       auto fetcher = ContentFetcher::create(robots_cache_file);   // once
//       if (!fetcher) { /* "failed to create HTTP client: " + fetcher.error().message */ }
//       std::optional<std::string> md = (*fetcher)->fetch_content(url, worker);  // per URL
//       ...
//   }   // destroying the fetcher writes robots_cache.json
//
// fetch_content writes its own warnings to stderr (one line each):
//   "{prefix}Warning: failed to fetch URL '{url}': {error}"
//   "{prefix}Warning: failed to convert HTML to Markdown: {error}"
// with prefix "[importer-{n}] " for worker n, else "". The URL in these lines has
// its password replaced by "***" and its control characters escaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/thread_annotations.hpp"

namespace tarnwick {

class EventLoop;
class HttpClient;
class RobotsRules;

// One cached robots.txt: the text as received (empty after a failed attempt) and
// when the attempt finished.
struct CacheEntry {
    std::string body;
    std::chrono::system_clock::time_point fetched_at;

    bool operator==(const CacheEntry&) const = default;
};

using RobotsCache = std::map<std::string, CacheEntry>;

// Limits and seams of a fetcher. The defaults are the product's.
struct FetcherOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds transfer_timeout{60'000};
    std::size_t page_max_bytes = 10 * 1024 * 1024;
    std::size_t robots_max_bytes = 500 * 1024;
    // Whether fetch_content runs the fetch on a thread of the fetcher's own
    // (safe from inside another runtime's task), or on the calling thread, for a
    // caller whose thread drives no event loop (the import's workers): that
    // saves two thread switches per page.
    bool own_thread = true;
    // Tests only: trust this CA bundle, and use this clock.
    std::string ca_file;
    std::function<std::chrono::system_clock::time_point()> now;
};

// A robots.txt entry older than this is fetched again.
inline constexpr std::chrono::seconds kRobotsMaxAge{2'592'000};  // 30 days
// The longest robots cache file read: 512 robots files of the largest size kept,
// or tens of thousands of ordinary ones. A longer file is ignored like a
// malformed one (the cache starts empty and the file is rewritten).
inline constexpr std::size_t kMaxRobotsCacheBytes = 256u << 20;

class ContentFetcher {
public:
    // Builds the HTTP client and the fetcher's runtime, and loads the cache
    // file (a missing or malformed file gives an empty cache, silently).
    static Result<std::unique_ptr<ContentFetcher>> create(std::filesystem::path cache_path,
                                                          FetcherOptions options = {});

    // Writes the cache back (save_robots_cache), then releases the client and runtime.
    ~ContentFetcher();
    ContentFetcher(const ContentFetcher&) = delete;
    ContentFetcher& operator=(const ContentFetcher&) = delete;

    // Robots check and page download; returns the body as UTF-8 (decoded from the
    // charset a browser would read it in: byte-order mark, Content-Type charset,
    // <meta> among the first 1024 bytes, else UTF-8; undecodable bytes as U+FFFD)
    // or an error text: "invalid url: ...", "blocked by robots.txt",
    // "failed to fetch {url}: ...", "failed to read body for {url}: ...". A reply
    // that is not text (HTML, XHTML or plain text by its Content-Type; untyped
    // with binary bytes at its start) is "failed to fetch {url}: content type
    // \"image/png\" is not text" (or "...: no content type and a binary body"); a
    // text-typed body that is not text (decode_page_text) is "failed to fetch
    // {url}: the body is not text (NUL bytes)" or the like.
    // Runs on the calling thread; fetch_content runs it on the fetcher's own
    // thread.
    Result<std::string> fetch(std::string_view url);

    // Blocking: fetch + HTML to Markdown. Safe to call from inside another
    // runtime's task (the work runs on the fetcher's own thread) unless the
    // fetcher was made without one (FetcherOptions::own_thread). Returns the
    // Markdown, or nothing after writing a warning line to stderr.
    std::optional<std::string> fetch_content(std::string_view url, std::optional<unsigned> worker = std::nullopt);

    // The error text that fetch gives for this URL without using the network (a
    // URL that does not parse, a scheme other than http and https, a page that
    // the cached and fresh robots.txt of its host forbids), else nothing. Cheap:
    // each robots text is read once.
    std::optional<std::string> known_refusal(std::string_view url);

    // is_excluded_url and then known_refusal, from one reading of the URL.
    struct Screening {
        bool excluded = false;
        std::optional<std::string> refusal;  // when not excluded
    };
    Screening screen(std::string_view url, const std::vector<std::string>& exclude_urls);

    // A copy of the in-memory cache (for tests and diagnostics).
    RobotsCache robots_cache_snapshot() const;

private:
    ContentFetcher(std::filesystem::path cache_path, FetcherOptions options);
    // Writes the whole cache to cache_path through a temporary file in the same
    // directory and a rename; every error is ignored. Called by the destructor only.
    void save_robots_cache();
    std::chrono::system_clock::time_point now() const;
    // The rules of the cached robots.txt of a host: nothing when there is no
    // entry, or (unless any_age) when it is older than kRobotsMaxAge.
    std::shared_ptr<const RobotsRules> cached_rules(const std::string& key, bool any_age);
    // The result of fetch_content before its warning is written.
    struct Outcome {
        std::optional<std::string> markdown;
        std::string warning;
    };
    Outcome fetch_and_convert(const std::string& url, const std::string& prefix);

    FetcherOptions options_;
    std::unique_ptr<HttpClient> client_;
    std::unique_ptr<EventLoop> loop_;  // the fetcher's own thread, if it has one
    mutable Mutex cache_mutex_;
    RobotsCache robots_cache_ TW_GUARDED_BY(cache_mutex_);
    // The rules read from robots_cache_'s texts, by host, as they are needed.
    std::map<std::string, std::shared_ptr<const RobotsRules>> robots_rules_ TW_GUARDED_BY(cache_mutex_);
    std::filesystem::path cache_path_;
};

// The prefix of fetch_content's warnings: "[importer-{n}] " for worker n, else "".
std::string warning_prefix(std::optional<unsigned> worker);
// fetch_content's warning line (without its newline) for a URL that was not
// fetched: "{prefix}Warning: failed to fetch URL '{url}': {error}".
std::string fetch_warning_line(std::optional<unsigned> worker, std::string_view url, std::string_view error);
// The same line appended to `out`, for a URL already in its log form
// (url_for_log) with its controls escaped (escape_controls).
void append_fetch_warning_line(std::string& out, std::optional<unsigned> worker, std::string_view shown_url,
                               std::string_view error);

// True when the URL's host, rendered as the URL parser gives it (IPv6 without
// brackets), equals an entry of the list byte for byte. A text that is not a URL,
// or a URL without a host, is never excluded.
bool is_excluded_url(std::string_view url, const std::vector<std::string>& exclude_urls);

// robots_cache.json: the compact JSON writer and the reader (nullopt when the text
// is not a whole, well-formed cache).
std::string serialize_robots_cache(const RobotsCache& cache);
std::optional<RobotsCache> parse_robots_cache(std::string_view text);

}  // namespace tarnwick

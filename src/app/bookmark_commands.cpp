#include "app/bookmark_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "app/cli.hpp"
#include "app/startup.hpp"
#include "common/log.hpp"
#include "common/colour.hpp"
#include "common/system_info.hpp"
#include "common/text.hpp"
#include "fetch/content_fetcher.hpp"
#include "net/url.hpp"
#include "search/tag_rank.hpp"
#include "storage/storage.hpp"

namespace tarnwick {
namespace {

constexpr std::size_t kPageSize = 10000;

// Standard output of the subcommands: buffered stdio, so the log (which flushes
// stdout before each of its lines) and these lines keep their order.
class Stdout {
public:
    bool write(std::string_view text) {
        if (failed_) return false;
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) fail(errno);
        return !failed_;
    }
    bool line(std::string_view text) {
        std::string s(text);
        s += '\n';
        return write(s);
    }
    // Flushes; on a failed write reports it (quietly for a closed pipe) and gives 1.
    int finish() {
        if (!failed_ && std::fflush(stdout) != 0) fail(errno);
        if (!failed_) return 0;
        if (errno_ != EPIPE) {
            std::string msg = fmt::format("Error: failed to write to standard output: {}\n", std::strerror(errno_));
            std::fwrite(msg.data(), 1, msg.size(), stderr);
        }
        return 1;
    }

private:
    void fail(int e) {
        failed_ = true;
        errno_ = e;
    }
    bool failed_ = false;
    int errno_ = 0;
};

Stdout& out() {
    static Stdout s;
    return s;
}

std::string paint(bool colour, std::string_view esc, std::string_view text) { return ansi_style(colour, esc, text); }

namespace {

void append_digits(std::string& out, long long v, int width) {
    char buf[24];
    int n = 0;
    bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        buf[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (neg) out += '-';
    for (int i = n; i < width; ++i) out += '0';
    while (n) out += buf[--n];
}

// "YYYY-MM-DD HH:MM:SS" in the process's local time zone.
void append_local_time(std::string& out, Timestamp t) {
    std::time_t tt = static_cast<std::time_t>(t.whole_seconds().time_since_epoch().count());
    std::tm tm{};
    if (!::localtime_r(&tt, &tm)) {
        out += "0000-00-00 00:00:00";
        return;
    }
    append_digits(out, tm.tm_year + 1900LL, 4);
    out += '-';
    append_digits(out, tm.tm_mon + 1, 2);
    out += '-';
    append_digits(out, tm.tm_mday, 2);
    out += ' ';
    append_digits(out, tm.tm_hour, 2);
    out += ':';
    append_digits(out, tm.tm_min, 2);
    out += ':';
    append_digits(out, tm.tm_sec, 2);
}

// Appends text wrapped in an SGR sequence when colour is on.
void append_painted(std::string& out, bool colour, std::string_view esc, auto&& append_text) {
    if (colour) out += esc;
    append_text();
    if (colour) out += "\x1b[0m";
}

Storage open_database_or_exit(const std::filesystem::path& db_path) {
    auto storage = Storage::open(db_path);
    if (!storage) fatal("Failed to open database", storage.error().message);
    return std::move(storage).value();
}

}  // namespace

constexpr std::string_view kTaggingHint = "rebuild with tagging support to use it";

}  // namespace

bool bookmark_colour() {
    static const bool on = use_colour(ColourRule::bookmarks, colour_env(STDOUT_FILENO));
    return on;
}

namespace {

// Calls label(piece) for each non-empty trimmed piece of the tag text.
void for_each_tag(std::string_view tags, auto&& label) {
    size_t pos = 0;
    while (pos <= tags.size()) {
        size_t hit = tags.find(", ", pos);
        std::string_view piece = tags.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos);
        piece = trim_white_space(piece);
        if (!piece.empty()) label(piece);
        if (hit == std::string_view::npos) break;
        pos = hit + 2;
    }
}

}  // namespace

std::vector<std::string> format_tags(std::string_view tags, bool colour) {
    std::vector<std::string> labels;
    for_each_tag(tags, [&](std::string_view piece) {
        std::string label = "[";
        label += escape_controls(piece, Tabs::escape);
        label += ']';
        labels.push_back(paint(colour, "\x1b[33m", label));
    });
    return labels;
}

std::vector<std::string> format_tags(std::string_view tags) { return format_tags(tags, bookmark_colour()); }

namespace {

// Appends the two lines of format_bookmark to `s`.
void append_bookmark(std::string& s, const BookmarkRecord& r, bool colour) {
    append_painted(s, colour, "\x1b[1;36m", [&] {
        s += '#';
        append_digits(s, r.id, 0);
    });
    s += "  ";
    append_painted(s, colour, "\x1b[1m", [&] { append_escaped_controls(s, r.title, Tabs::escape); });
    s += "  ";
    append_painted(s, colour, "\x1b[2m", [&] { append_escaped_controls(s, r.url, Tabs::escape); });
    s += "\n     ";
    append_painted(s, colour, "\x1b[2m", [&] { append_local_time(s, r.created_at); });
    if (r.tags) {
        bool first = true;
        for_each_tag(*r.tags, [&](std::string_view piece) {
            s += first ? "  " : " ";
            first = false;
            append_painted(s, colour, "\x1b[33m", [&] {
                s += '[';
                append_escaped_controls(s, piece, Tabs::escape);
                s += ']';
            });
        });
    }
    s += '\n';
}

}  // namespace

std::string format_bookmark(const BookmarkRecord& r, bool colour) {
    std::string s;
    s.reserve(r.title.size() + r.url.size() + 64);
    append_bookmark(s, r, colour);
    return s;
}

namespace {

// Writes the bookmarks' lines to stdout in large pieces; false when a write failed.
bool print_bookmarks(const std::vector<BookmarkRecord>& rows) {
    // Small enough that the same few pages of the buffer serve every piece.
    constexpr std::size_t kChunk = 64 << 10;
    const bool colour = bookmark_colour();
    std::string s;
    s.reserve(std::min<std::size_t>(kChunk + 4096, rows.size() * 200 + 64));
    for (const auto& r : rows) {
        append_bookmark(s, r, colour);
        if (s.size() >= kChunk) {
            if (!out().write(s)) return false;
            s.clear();
        }
    }
    return out().write(s);
}

}  // namespace

int run_insert(const std::string& title, const std::string& url, const std::optional<std::string>& description,
               const std::filesystem::path& db_path, const InsertSettings& settings) {
    Storage storage = open_database_or_exit(db_path);
    BookmarkRecord record;
    record.title = title;
    record.url = url;
    record.description = description;
    record.source = "bookmark";
    if (!is_absolute_url(url) || !fit_record_to_store(record)) {
        err_line("Error: invalid URL '" + escape_controls(url_for_log(url)) + "'");
        return out().finish();
    }

    auto fetcher = ContentFetcher::create(settings.robots_cache_file);
    if (!fetcher) {
        err_line("Warning: failed to create HTTP client: " + escape_controls(fetcher.error().message));
        if (auto r = storage.insert_bookmark(record); !r) fatal("Failed to insert bookmark", r.error().message);
        out().line("Bookmark inserted successfully (skipped HTTP fetch).");
        return out().finish();
    }
    if (is_excluded_url(url, settings.exclude_urls)) {
        log::info("skipping fetch for excluded URL: {}", escape_controls(url_for_log(url)));
    } else {
        std::fflush(stdout);
        record.content = (*fetcher)->fetch_content(url);
    }
    if (settings.tagging_enabled) {
        err_line(
            fmt::format("Warning: tagging is enabled in config but this build does not support it ({})", kTaggingHint));
    }
    if (auto r = storage.insert_bookmark(record); !r) fatal("Failed to insert bookmark", r.error().message);
    out().line("Bookmark inserted successfully.");
    int status = out().finish();
    fetcher.value().reset();  // writes the robots cache
    return status;
}

int run_list(const std::filesystem::path& db_path) {
    Storage storage = open_database_or_exit(db_path);
    // The lines are gathered as the rows are read and written once all of them
    // were read: a row that fails to read leaves only the error.
    const bool colour = bookmark_colour();
    // Room for a page of typical rows, reserved once: growing by doubling would
    // copy the lines again at each step and touch every new buffer.
    std::string lines;
    lines.reserve(kPageSize * 256);
    auto listed = storage.visit_bookmarks(1, kPageSize, PageText::skip,
                                          [&](const BookmarkRecord& r) { append_bookmark(lines, r, colour); });
    if (!listed) fatal("Failed to list bookmarks", listed.error().message);
    out().write(lines);
    return out().finish();
}

int run_remove(std::int32_t id, const std::filesystem::path& db_path) {
    Storage storage = open_database_or_exit(db_path);
    if (auto r = storage.delete_bookmark(id); !r) fatal("Failed to delete bookmark", r.error().message);
    out().line("Bookmark removed successfully.");
    return out().finish();
}

// Connections to rank a large result set on besides the command's own, one
// per further CPU (eight in all at most). None when the matches are few, when
// they are not counted, or when a connection cannot be opened.
std::vector<Storage> ranking_helpers(const std::filesystem::path& db_path, const Result<std::int64_t>& matches) {
    std::vector<Storage> helpers;
    if (!matches || *matches < kParallelRankingMatches) return helpers;
    const std::size_t n = std::min<std::size_t>(available_cpus(1), 8) - 1;
    for (std::size_t i = 0; i < n; ++i) {
        auto s = Storage::open(db_path);
        if (!s) return {};
        helpers.push_back(std::move(*s));
    }
    return helpers;
}

int run_search(const std::string& query, const std::filesystem::path& db_path, double tag_weight) {
    Storage storage = open_database_or_exit(db_path);
    const auto matches = storage.count_matching(query);
    std::vector<Storage> helpers = ranking_helpers(db_path, matches);
    std::vector<Storage*> parts;
    for (auto& h : helpers) parts.push_back(&h);
    auto found =
        storage.search_bookmarks(query, 1, kPageSize, PageText::skip, RankHelpers{parts, matches ? *matches : -1});
    if (!found) fatal("Failed to search", found.error().message);
    rerank_by_tags(found->rows, found->ranks, query, tag_weight);
    const std::vector<BookmarkRecord>& rows = found->rows;
    if (rows.empty()) {
        out().line("No results for \"" + escape_controls(query) + "\"");
        return out().finish();
    }
    size_t n = rows.size();
    out().write(fmt::format("{} result{} for \"{}\":\n\n", n, n == 1 ? "" : "s", escape_controls(query)));
    print_bookmarks(rows);
    return out().finish();
}

int run_retag() {
    out().line("Tagging is not available in this build. Rebuild with tagging support to use it.");
    return out().finish();
}

}  // namespace tarnwick

#include "app/import_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "app/fetch_phase.hpp"
#include "app/pending_fetch.hpp"
#include "app/progress.hpp"
#include "app/startup.hpp"
#include "common/text.hpp"
#include "config/defaults.hpp"
#include "fetch/content_fetcher.hpp"
#include "importer/browser_importer.hpp"
#include "importer/db_copy.hpp"
#include "net/url.hpp"
#include "storage/storage.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

std::string_view kind_label(commands::ImportKind k) {
    switch (k) {
        case commands::ImportKind::Bookmarks: return "bookmarks";
        case commands::ImportKind::History: return "history";
        case commands::ImportKind::All: return "bookmarks and history";
    }
    return "bookmarks";
}

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The signal that interrupted the command, or 0.
std::atomic<int> g_interrupted{0};
extern "C" void on_interrupt(int sig) { g_interrupted.store(sig); }

// SIGINT and SIGTERM set a flag while the command runs, so that every phase can
// stop at its next step: copies and reads of browser files end (their temporary
// copies removed), the open batch of rows is committed, no new page is fetched.
// Guards nest; the outermost one installs and restores the handlers.
class InterruptGuard {
public:
    InterruptGuard() {
        if (depth_++ > 0) return;
        g_interrupted.store(0);
        struct sigaction sa{};
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
        set_import_stop_flag(&g_interrupted);
    }
    ~InterruptGuard() {
        if (--depth_ > 0) return;
        set_import_stop_flag(nullptr);
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
    int signal() const { return g_interrupted.load(); }

private:
    static inline int depth_ = 0;
    struct sigaction old_int_{}, old_term_{};
};

// Ends the process by the signal that interrupted it, as if it had not been caught.
int die_by(int sig) {
    std::fflush(stdout);
    signal(sig, SIG_DFL);
    raise(sig);
    return 128 + sig;
}

constexpr std::size_t kBatchRows = 2000;
constexpr auto kBatchTime = std::chrono::milliseconds(250);

}  // namespace

std::vector<fs::path> parse_profile_selection(std::string_view answer, const std::vector<fs::path>& profiles) {
    std::vector<fs::path> chosen;
    size_t start = 0;
    for (;;) {
        size_t comma = answer.find(',', start);
        std::string_view part = trim(answer.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                          : comma - start));
        if (!part.empty()) {
            std::string_view digits = part;
            if (digits.front() == '+') digits.remove_prefix(1);
            bool ok = !digits.empty();
            std::size_t n = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') { ok = false; break; }
                std::size_t d = static_cast<std::size_t>(c - '0');
                if (n > (SIZE_MAX - d) / 10) { ok = false; break; }
                n = n * 10 + d;
            }
            if (ok && n >= 1 && n <= profiles.size()) chosen.push_back(profiles[n - 1]);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return chosen;
}

std::vector<std::vector<FetchJob>> chunk_jobs(const std::vector<FetchJob>& jobs, std::size_t workers) {
    std::vector<std::vector<FetchJob>> chunks;
    if (jobs.empty()) return chunks;
    if (workers == 0) workers = 1;
    std::size_t size = (jobs.size() + workers - 1) / workers;
    for (std::size_t i = 0; i < jobs.size(); i += size)
        chunks.emplace_back(jobs.begin() + static_cast<std::ptrdiff_t>(i),
                            jobs.begin() + static_cast<std::ptrdiff_t>(std::min(jobs.size(), i + size)));
    return chunks;
}

std::vector<bool> normalise_urls(std::vector<BookmarkRecord>& entries) {
    // Fragments go; scheme and host are lower-cased, default ports dropped.
    std::vector<bool> parses(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto u = parse_url(entries[i].url);
        parses[i] = u.ok();
        if (u) entries[i].url = u->serialize(/*exclude_fragment=*/true);
        // A URL too long to store is invalid too; long titles are cut.
        if (parses[i]) parses[i] = fit_record_to_store(entries[i]);
    }
    return parses;
}

InsertPass insert_entries(Storage& db, const std::vector<BookmarkRecord>& entries, const std::vector<bool>& parses,
                          const std::vector<std::string>& exclude, ProgressBar& bar) {
    InsertPass pass;
    // Rows are committed in batches; an interrupt commits the open batch first.
    InterruptGuard guard;
    bool batch_open = false;
    std::size_t batch_rows = 0;
    auto batch_start = std::chrono::steady_clock::now();
    auto commit = [&]() -> bool {
        if (!batch_open) return true;
        batch_open = false;
        auto c = db.commit_batch();
        if (!c) {
            pass.error = "Failed to insert entry: " + c.error().message;
            return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (guard.signal()) break;
        const auto& e = entries[i];
        if (!parses[i]) {
            ++pass.invalid;
            bar.set_message("✗ invalid url");
        } else if (is_excluded_url(e.url, exclude)) {
            ++pass.skipped;
            bar.set_message("✗ excluded");
        } else if (db.url_exists(e.url)) {
            ++pass.skipped;
            bar.set_message("✗ skipped");
        } else {
            if (!batch_open && db.begin_batch()) {
                batch_open = true;
                batch_rows = 0;
                batch_start = std::chrono::steady_clock::now();
            }
            auto id = db.insert_bookmark(e);
            if (!id) {
                std::string msg = id.error().message;
                commit();
                pass.error = "Failed to insert entry: " + msg;
                return pass;
            }
            ++pass.inserted;
            pass.jobs.push_back(FetchJob{*id, e.url});
            bar.set_message("✓ inserted");
            if (batch_open &&
                (++batch_rows >= kBatchRows || std::chrono::steady_clock::now() - batch_start >= kBatchTime)) {
                if (!commit()) return pass;
            }
        }
        bar.inc();
    }
    if (!commit()) return pass;
    pass.interrupted_by = guard.signal();
    return pass;
}

namespace {

// An answer longer than this is no list of profile numbers.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

enum class AnswerRead { ok, too_long, failed };

// One line of standard input, without its newline (end of input ends it too).
AnswerRead read_answer(std::string& line) {
    line.clear();
    for (int c; (c = std::getc(stdin)) != EOF;) {
        if (c == '\n') return AnswerRead::ok;
        if (line.size() == kMaxAnswerBytes) return AnswerRead::too_long;
        line.push_back(static_cast<char>(c));
    }
    return std::ferror(stdin) ? AnswerRead::failed : AnswerRead::ok;
}

// The profiles to read: the one given, the only one found, or those the
// user picks. Nothing when there is none or the answer is unusable.
std::optional<std::vector<fs::path>> choose_profiles(BrowserImporter& importer, const std::string& name,
                                                     const std::optional<std::string>& profile) {
    std::vector<fs::path> profiles;
    if (profile) {
        profiles.emplace_back(*profile);
    } else {
        auto found = importer.discover_profiles();
        if (found.empty()) {
            err_line(fmt::format("No {} profile found. Specify --profile.", name));
            return std::nullopt;
        }
        if (found.size() == 1) {
            std::printf("Using %s profile: %s\n", name.c_str(), quoted_path(found[0]).c_str());
            profiles = found;
        } else {
            std::printf("Found %zu %s profiles:\n", found.size(), name.c_str());
            for (std::size_t i = 0; i < found.size(); ++i)
                std::printf("  %zu. %s\n", i + 1, quoted_path(found[i]).c_str());
            std::printf("\nEnter numbers (comma-separated) or 'all': ");
            if (std::fflush(stdout) != 0) {
                err_line("Error: failed to write the prompt to stdout");
                return std::nullopt;
            }
            std::string line;
            switch (read_answer(line)) {
                case AnswerRead::ok:
                    break;
                case AnswerRead::too_long:
                    err_line("Error: the answer is longer than 64 KiB");
                    return std::nullopt;
                case AnswerRead::failed:
                    err_line("Error: failed to read the answer from stdin");
                    return std::nullopt;
            }
            if (!is_valid_utf8(line)) {
                err_line("Error: the answer is not valid UTF-8 text");
                return std::nullopt;
            }
            std::string_view answer = trim(line);
            if (answer.empty()) {
                err_line("No profiles selected.");
                return std::nullopt;
            }
            profiles = answer == "all" ? found : parse_profile_selection(answer, found);
            if (profiles.empty()) {
                err_line("No valid profiles selected.");
                return std::nullopt;
            }
        }
    }
    return profiles;
}

// Reads the bookmarks and/or history of every profile into `entries`; the
// signal number when one came between two reads, else 0.
int collect_entries(BrowserImporter& importer, const std::vector<fs::path>& profiles, commands::ImportKind kind,
                    std::string_view label, const InterruptGuard& guard, std::vector<BookmarkRecord>& entries) {
    auto collect = [&](const fs::path& p, bool bookmarks) {
        auto r = bookmarks ? importer.import_bookmarks(p) : importer.import_history(p);
        if (!r) {
            err_line(fmt::format("Warning: failed to import {} from {}: {}", label, quoted_path(p),
                                 escape_controls(r.error())));
            return;
        }
        for (auto& e : *r) entries.push_back(std::move(e));
    };
    for (const auto& p : profiles) {
        if (kind != commands::ImportKind::History) collect(p, true);
        if (guard.signal()) return guard.signal();
        if (kind != commands::ImportKind::Bookmarks) collect(p, false);
        if (guard.signal()) return guard.signal();
    }
    return 0;
}

}  // namespace

int run_import(commands::ImportKind kind, std::string_view source, const std::optional<std::string>& profile,
               const fs::path& db_path, const fs::path& robots_cache_file, const Config& config) {
    const std::vector<std::string> exclude = config.exclude_urls ? *config.exclude_urls : default_exclude_urls();
    const bool tagging = config.tagging.enabled.value_or(kDefaultTaggingEnabled);
    const std::string_view label = kind_label(kind);

    auto importer = importer_for(source);
    if (!importer) {
        err_line(fmt::format("Unknown browser source: '{}'. Supported: firefox, zen, chrome, chromium",
                             escape_controls(source)));
        return 1;
    }
    const std::string name = importer->name();

    auto chosen = choose_profiles(*importer, name, profile);
    if (!chosen) return 1;
    const std::vector<fs::path> profiles = std::move(*chosen);
    std::fflush(stdout);

    // From here on SIGINT and SIGTERM end the command at its next step.
    InterruptGuard guard;
    auto db = Storage::open(db_path);
    if (!db) {
        err_line("Failed to open target database: " + db.error().message);
        return 1;
    }

    std::vector<BookmarkRecord> entries;
    if (int sig = collect_entries(*importer, profiles, kind, label, guard, entries)) return die_by(sig);

    const std::vector<bool> parses = normalise_urls(entries);

    if (entries.empty()) {
        std::printf("No %.*s found to import.\n", static_cast<int>(label.size()), label.data());
        return 0;
    }

    // The rows this run inserts are owed their pages until its fetch phase ends.
    PendingFetch pending(db_path);
    if (auto top = db->max_rowid()) pending.begin_insert(*top);

    auto insert_bar = std::make_unique<ProgressBar>(entries.size());
    InsertPass pass = insert_entries(*db, entries, parses, exclude, *insert_bar);
    const std::uint64_t inserted = pass.inserted, skipped = pass.skipped, invalid = pass.invalid;
    std::vector<FetchJob> jobs = std::move(pass.jobs);
    if (pass.error) {
        insert_bar->finish_and_clear();
        err_line(*pass.error);
        return 1;
    }
    if (int sig = pass.interrupted_by) {
        insert_bar->finish_with_message(
            fmt::format("interrupted: ✔ {} imported, ✘ {} skipped, ⚠ {} invalid", inserted, skipped, invalid));
        return die_by(sig);
    }

    // Rows that earlier imports inserted and never fetched (they were killed,
    // interrupted or stopped by a full disk) are fetched with the new ones.
    auto owed = pending.take_over(*db, jobs);
    jobs.insert(jobs.end(), std::make_move_iterator(owed.begin()), std::make_move_iterator(owed.end()));

    const std::string summary = fmt::format("✔ {} imported, ✘ {} skipped, ⚠ {} invalid", inserted, skipped, invalid);
    if (jobs.empty()) {
        pending.finish();
        insert_bar->finish_with_message(summary);
        return 0;
    }
    insert_bar->finish_and_clear();
    insert_bar.reset();

    pending.start_fetch(jobs);
    FetchSettings settings{exclude, robots_cache_file, tagging, 0};
    return run_fetch_phase(*db, jobs, settings, pending, g_interrupted, die_by, summary);
}

}  // namespace tarnwick

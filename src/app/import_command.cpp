#include "app/import_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/bounded_queue.hpp"
#include "app/fetch_phase.hpp"
#include "app/pending_fetch.hpp"
#include "app/progress.hpp"
#include "app/startup.hpp"
#include "common/system_info.hpp"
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
        struct sigaction sa {};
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
    struct sigaction old_int_ {
    }, old_term_{};
};

// Ends the process by the signal that interrupted it, as if it had not been caught.
int die_by(int sig) {
    std::fflush(stdout);
    signal(sig, SIG_DFL);
    raise(sig);
    return 128 + sig;
}

// A batch ends after this many rows or this long: a kill loses at most the open
// batch, and another writer waits at most this long for the write lock. Fewer,
// larger batches write less (each commit writes the full-text index's pages anew).
constexpr std::size_t kBatchRows = 20000;
constexpr auto kBatchTime = std::chrono::milliseconds(250);

}  // namespace

std::vector<fs::path> parse_profile_selection(std::string_view answer, const std::vector<fs::path>& profiles) {
    std::vector<fs::path> chosen;
    size_t start = 0;
    for (;;) {
        size_t comma = answer.find(',', start);
        std::string_view part =
            trim(answer.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!part.empty()) {
            std::string_view digits = part;
            if (digits.front() == '+') digits.remove_prefix(1);
            std::size_t n = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            bool ok = ec == std::errc() && end == digits.data() + digits.size();
            if (ok && n >= 1 && n <= profiles.size()) chosen.push_back(profiles[n - 1]);
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return chosen;
}

bool normalise_url(BookmarkRecord& entry) {
    // Fragments go; scheme and host are lower-cased, default ports dropped.
    auto u = parse_url(entry.url);
    if (!u) return false;
    entry.url = u->serialize(/*exclude_fragment=*/true);
    // A URL too long to store is invalid too; long titles are cut.
    return fit_record_to_store(entry);
}

std::vector<bool> normalise_urls(std::vector<BookmarkRecord>& entries) {
    std::vector<bool> parses(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) parses[i] = normalise_url(entries[i]);
    return parses;
}

// ---- FetchQueue ----

void FetchQueue::push(std::int64_t rowid) {
    if (!runs_.empty() && runs_.back().last != INT64_MAX && runs_.back().last + 1 == rowid)
        ++runs_.back().last;
    else
        runs_.push_back(Run{rowid, rowid});
    ++size_;
}

FetchQueue FetchQueue::slice(std::uint64_t first, std::uint64_t count) const {
    FetchQueue out;
    std::uint64_t skip = first;
    for (const Run& r : runs_) {
        if (count == 0) break;
        if (skip >= r.size()) {
            skip -= r.size();
            continue;
        }
        const std::uint64_t take = std::min(count, r.size() - skip);
        const std::int64_t from = r.first + static_cast<std::int64_t>(skip);
        out.runs_.push_back(Run{from, from + static_cast<std::int64_t>(take - 1)});
        out.size_ += take;
        count -= take;
        skip = 0;
    }
    return out;
}

void FetchQueue::append(const FetchQueue& more) {
    for (const Run& r : more.runs_) {
        if (!runs_.empty() && runs_.back().last != INT64_MAX && runs_.back().last + 1 == r.first)
            runs_.back().last = r.last;
        else
            runs_.push_back(r);
    }
    size_ += more.size_;
}

std::vector<FetchQueue> FetchQueue::chunks(std::size_t workers) const {
    std::vector<FetchQueue> out;
    if (empty()) return out;
    if (workers == 0) workers = 1;
    const std::uint64_t size = (size_ + workers - 1) / workers;
    for (std::uint64_t i = 0; i < size_; i += size) out.push_back(slice(i, size));
    return out;
}

Status<> FetchQueue::visit(Storage& db, const std::function<bool(const FetchJob&)>& job) const {
    // A few hundred rows a statement: a read that stayed open while pages are
    // fetched would hold back the checkpoints of the write-ahead log.
    constexpr std::int64_t kChunk = 256;
    // The jobs of a chunk are refilled in place: their URLs keep their buffers.
    std::vector<FetchJob> chunk;
    for (const Run& r : runs_) {
        for (std::int64_t from = r.first;;) {
            const std::int64_t to = r.last - from < kChunk ? r.last : from + (kChunk - 1);
            std::size_t n = 0;
            auto read = db.visit_urls(from, to, [&](std::int64_t rowid, std::string_view url) {
                if (n == chunk.size()) chunk.emplace_back();
                chunk[n].rowid = rowid;
                chunk[n].url.assign(url);
                ++n;
                return true;
            });
            if (!read) return read;
            for (std::size_t i = 0; i < n; ++i)
                if (!job(chunk[i])) return Unit{};
            if (to == r.last) break;
            from = to + 1;
        }
    }
    return Unit{};
}

// ---- InsertPass ----

InsertPass::InsertPass(Storage& db, std::vector<std::string> exclude, ProgressBar& bar)
    : db_(db), exclude_(std::move(exclude)), bar_(bar) {
    db_.begin_bulk_writes();
}

InsertPass::~InsertPass() {
    // A pass left with its batch open (an exception) keeps what it inserted.
    if (batch_open_) (void)db_.commit_batch();
    db_.end_bulk_writes();
}

bool InsertPass::finish() {
    const bool ok = flush();
    db_.end_bulk_writes();
    return ok;
}

void InsertPass::expect(std::uint64_t count) { bar_.add_length(count); }

void InsertPass::message(const char* text) {
    if (text == message_) return;
    message_ = text;
    bar_.set_message(text);
}

bool InsertPass::flush() {
    if (!batch_open_) return true;
    batch_open_ = false;
    auto c = db_.commit_batch();
    if (!c) {
        error = "Failed to insert entry: " + c.error().message;
        return false;
    }
    return true;
}

// One entry whose URL parses and is not excluded; false when the pass must stop.
bool InsertPass::insert(const BookmarkRecord& e) {
    if (!batch_open_) {
        // The existence check and the insert run in one write transaction.
        // Waiting for another writer's lock is the connection's busy timeout, once.
        auto b = db_.begin_batch();
        if (!b) {
            error = "Failed to insert entry: " + b.error().message;
            return false;
        }
        batch_open_ = true;
        batch_rows_ = batch_entries_ = 0;
        batch_start_ = std::chrono::steady_clock::now();
    }
    if (db_.url_exists(e.url)) {
        ++skipped;
        message("✗ skipped");
    } else {
        auto id = db_.insert_bookmark(e);
        if (!id) {
            std::string msg = id.error().message;
            flush();
            error = "Failed to insert entry: " + msg;
            return false;
        }
        ++inserted;
        ++batch_rows_;
        jobs.push(*id);
        message("✓ inserted");
    }
    // The clock is read every few hundred entries.
    if (batch_rows_ >= kBatchRows ||
        (++batch_entries_ % 256 == 0 && std::chrono::steady_clock::now() - batch_start_ >= kBatchTime))
        return flush();
    return true;
}

InsertPass::Verdict InsertPass::classify(BookmarkRecord& e) const {
    if (!normalise_url(e)) return Verdict::invalid;
    if (is_excluded_url(e.url, exclude_)) return Verdict::excluded;
    return Verdict::candidate;
}

bool InsertPass::take(std::vector<BookmarkRecord>& batch) {
    std::vector<Verdict> verdicts(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) verdicts[i] = classify(batch[i]);
    return take(batch, verdicts);
}

bool InsertPass::take(const std::vector<BookmarkRecord>& batch, const std::vector<Verdict>& verdicts) {
    // The bar moves by the entries done, once per batch and on the way out.
    std::uint64_t done = 0;
    struct Advance {
        ProgressBar& bar;
        std::uint64_t& n;
        ~Advance() { bar.inc(n); }
    } advance{bar_, done};
    // The existence check of an entry a few places ahead starts loading its part
    // of the store's URL index now.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (int sig = g_interrupted.load()) {
            interrupted_by = sig;
            break;
        }
        if (i + kAhead < batch.size() && verdicts[i + kAhead] == Verdict::candidate)
            db_.prefetch_url(batch[i + kAhead].url);
        ++entries;
        switch (verdicts[i]) {
            case Verdict::invalid:
                ++invalid;
                message("✗ invalid url");
                break;
            case Verdict::excluded:
                ++skipped;
                message("✗ excluded");
                break;
            case Verdict::candidate:
                if (!insert(batch[i])) return false;
                break;
        }
        ++done;
    }
    if (interrupted_by) {
        flush();
        return false;
    }
    return true;
}

namespace {

// Entries read on one thread and stored on another: the importer and the URL
// work run beside the store's inserts. A few batches wait at most. Each stored
// batch goes back to the reading thread to be freed there, where its texts were
// allocated: freed by the storing thread, they cost it much in the allocator.
struct Batch {
    std::vector<BookmarkRecord> records;
    std::vector<InsertPass::Verdict> verdicts;
};
constexpr BoundedQueue<Batch>::Limits kBatchesToStore{.items = 4};
// More than can be stored between two of the reader's takes.
constexpr BoundedQueue<Batch>::Limits kBatchesStored{.items = 16};

}  // namespace

Status<std::string> read_into(InsertPass& pass, const BrowserImporter& importer, const fs::path& profile,
                              bool bookmarks) {
    struct Sink final : RecordSink {
        Sink(InsertPass& p, BoundedQueue<Batch>& to, BoundedQueue<Batch>& back) : pass(p), to_store(to), stored(back) {}
        void expect(std::uint64_t count) override { pass.expect(count); }
        bool take(std::vector<BookmarkRecord>& records) override {
            (void)stored.take_for(spent, SIZE_MAX, std::chrono::seconds(0));
            spent.clear();
            std::vector<Batch> b(1);
            b[0].verdicts.resize(records.size());
            b[0].records = std::move(records);
            for (std::size_t i = 0; i < b[0].records.size(); ++i) b[0].verdicts[i] = pass.classify(b[0].records[i]);
            return to_store.push(b);
        }
        InsertPass& pass;
        BoundedQueue<Batch>&to_store, &stored;
        std::vector<Batch> spent;
    };
    BoundedQueue<Batch> to_store(kBatchesToStore, 1), stored(kBatchesStored, 1);
    Sink sink(pass, to_store, stored);
    ReadStatus read = Unit{};
    std::thread reader([&] {
        read = bookmarks ? importer.read_bookmarks(profile, sink) : importer.read_history(profile, sink);
        to_store.producer_done();
    });
    std::vector<Batch> batches;
    for (bool more = true; more;) {
        more = to_store.take(batches, 1);
        if (!batches.empty() && !pass.take(batches[0].records, batches[0].verdicts)) {
            to_store.stop();
            break;
        }
        (void)stored.push(batches);
    }
    reader.join();
    pass.flush();
    return read;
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
                case AnswerRead::ok: break;
                case AnswerRead::too_long: err_line("Error: the answer is longer than 64 KiB"); return std::nullopt;
                case AnswerRead::failed: err_line("Error: failed to read the answer from stdin"); return std::nullopt;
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

// Hands the bookmarks and/or history of every profile to the insert pass as they
// are read; the batch open after each read is committed before the next one.
void read_entries(BrowserImporter& importer, const std::vector<fs::path>& profiles, commands::ImportKind kind,
                  std::string_view label, InsertPass& pass) {
    auto read = [&](const fs::path& p, bool bookmarks) {
        auto r = read_into(pass, importer, p, bookmarks);
        // A read cut short by the pass itself ends quietly: the pass says why.
        if (!r && pass.running() && !g_interrupted.load())
            err_line(fmt::format("Warning: failed to import {} from {}: {}", label, quoted_path(p),
                                 escape_controls(r.error())));
        if (g_interrupted.load() && !pass.interrupted_by) pass.interrupted_by = g_interrupted.load();
    };
    for (const auto& p : profiles) {
        if (kind != commands::ImportKind::History) read(p, true);
        if (!pass.running()) return;
        if (kind != commands::ImportKind::Bookmarks) read(p, false);
        if (!pass.running()) return;
    }
}

}  // namespace

int run_import(commands::ImportKind kind, std::string_view source, const std::optional<std::string>& profile,
               const fs::path& db_path, const InsertSettings& insert) {
    const std::vector<std::string>& exclude = insert.exclude_urls;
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

    // The rows this run inserts are owed their pages until its fetch phase ends.
    PendingFetch pending(db_path);
    if (auto top = db->max_rowid()) pending.begin_insert(*top);

    // The entries go from the browser's files to the store as they are read; the
    // bar grows by each read's count.
    auto insert_bar = std::make_unique<ProgressBar>(0);
    InsertPass pass(*db, exclude, *insert_bar);
    read_entries(*importer, profiles, kind, label, pass);
    pass.finish();
    const std::uint64_t inserted = pass.inserted, skipped = pass.skipped, invalid = pass.invalid;
    if (pass.error) {
        insert_bar->finish_and_clear();
        err_line(*pass.error);
        return 1;
    }
    if (int sig = pass.interrupted_by) {
        if (pass.entries == 0) {
            insert_bar->finish_and_clear();
            return die_by(sig);
        }
        insert_bar->finish_with_message(
            fmt::format("interrupted: ✔ {} imported, ✘ {} skipped, ⚠ {} invalid", inserted, skipped, invalid));
        return die_by(sig);
    }
    if (pass.entries == 0) {
        insert_bar->finish_and_clear();
        std::printf("No %.*s found to import.\n", static_cast<int>(label.size()), label.data());
        return 0;
    }
    FetchQueue jobs = std::move(pass.jobs);

    // Rows that earlier imports inserted and never fetched (they were killed,
    // interrupted or stopped by a full disk) are fetched with the new ones.
    jobs.append(pending.take_over(*db, jobs));

    const std::string summary = fmt::format("✔ {} imported, ✘ {} skipped, ⚠ {} invalid", inserted, skipped, invalid);
    if (jobs.empty()) {
        pending.finish();
        insert_bar->finish_with_message(summary);
        return 0;
    }
    insert_bar->finish_and_clear();
    insert_bar.reset();

    pending.start_fetch(jobs);
    FetchSettings settings{insert, 0};
    return run_fetch_phase(*db, db_path, jobs, settings, pending, g_interrupted, die_by, summary);
}

}  // namespace tarnwick

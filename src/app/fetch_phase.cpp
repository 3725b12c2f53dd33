#include "app/fetch_phase.hpp"

#include <limits.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/bounded_queue.hpp"
#include "app/pending_fetch.hpp"
#include "app/progress.hpp"
#include "app/startup.hpp"
#include "common/fd_io.hpp"
#include "common/system_info.hpp"
#include "common/text.hpp"
#include "common/thread_annotations.hpp"
#include "fetch/content_fetcher.hpp"
#include "net/url.hpp"
#include "storage/storage.hpp"

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;

// Many senders, one receiver, never blocking a sender. The receiver takes every
// line queued so far at once, and sees the end once every sender is gone.
class LineChannel {
public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<LineChannel> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
        Sender(const Sender& o) : ch_(o.ch_) { ch_->add_sender(); }
        Sender& operator=(const Sender&) = delete;
        ~Sender() { ch_->drop_sender(); }
        // One line, or several joined by "\n" (in order, written together).
        void send(std::string line) const { ch_->push(std::move(line)); }

    private:
        std::shared_ptr<LineChannel> ch_;
    };

    // The lines queued so far, in order, once there are kWakeLines of them or
    // kLinger has passed since the first; false once every sender is gone and
    // nothing is left.
    bool receive_all(std::deque<std::string>& out) {
        out.clear();
        MutexLock lock(mu_);
        while (queue_.empty() && senders_ > 0) cv_.wait(lock);
        if (queue_.empty()) return false;
        const auto until = Clock::now() + kLinger;
        while (queue_.size() < kWakeLines && senders_ > 0 &&
               cv_.wait_until(lock, until) == std::cv_status::no_timeout) {
        }
        out.swap(queue_);
        return true;
    }

private:
    void add_sender() {
        MutexLock lock(mu_);
        ++senders_;
    }
    void drop_sender() {
        {
            MutexLock lock(mu_);
            --senders_;
        }
        cv_.notify_all();
    }
    // Lines are written in groups: the receiver is woken by the first line and
    // then by the kWakeLines-th, else it looks again after kLinger.
    static constexpr std::size_t kWakeLines = 256;
    static constexpr auto kLinger = std::chrono::milliseconds(20);

    void push(std::string line) {
        std::size_t size;
        {
            MutexLock lock(mu_);
            queue_.push_back(std::move(line));
            size = queue_.size();
        }
        if (size == 1 || size == kWakeLines) cv_.notify_one();
    }
    Mutex mu_;
    CondVar cv_;
    std::deque<std::string> queue_ TW_GUARDED_BY(mu_);
    int senders_ TW_GUARDED_BY(mu_) = 0;
};

// Several lines go out in one write, but a write to a pipe is kept whole (never
// mixed with another writer's bytes) only up to PIPE_BUF bytes: so groups of
// whole lines of at most that size (a longer line alone), each ending in "\n".
template <typename F>
void for_each_line_group(std::string_view text, F&& write_group) {
    while (!text.empty()) {
        std::size_t end = 0;
        for (std::size_t nl; (nl = text.find('\n', end)) != std::string_view::npos && (end == 0 || nl < PIPE_BUF);)
            end = nl + 1;
        if (end == 0) end = text.size();
        write_group(text.substr(0, end));
        text.remove_prefix(end);
    }
}

// One job a worker has finished: its page text, or none (excluded, refused by
// robots.txt, not fetched, not convertible).
struct Finished {
    std::int64_t rowid = 0;
    std::optional<std::string> markdown;
};

// The workers' finished jobs on their way to the writer. Bounded: a worker waits
// while the writer is behind by more than 1,024 jobs or 32 MiB of text. The
// writer looks every kTakeWait, and is woken early only for a heap of work.
using FinishedQueue = BoundedQueue<Finished>;
constexpr FinishedQueue::Limits kFinishedLimits{
    .items = 1024,
    .bytes = 32u << 20,
    .bytes_of = [](const Finished& f) -> std::size_t { return f.markdown ? f.markdown->size() : 0; },
    .wake_items = 256};
constexpr auto kTakeWait = std::chrono::milliseconds(50);

struct WorkerShared {
    const FetchSettings& settings;
    const std::filesystem::path& db_path;
    ProgressBar& bar;
    FinishedQueue& queue;
};

// Jobs without a page are handed over in groups of this many, or once the first
// of a group has waited kStoreBatchTime (a page at once).
constexpr std::size_t kFinishedGroup = 256;

void fetch_worker(unsigned w, FetchQueue jobs, LineChannel::Sender tx, WorkerShared& shared) {
    struct Done {
        FinishedQueue& q;
        ~Done() { q.producer_done(); }
    } done{shared.queue};
    // A worker's thread drives no event loop: its fetcher fetches on it.
    FetcherOptions options;
    options.own_thread = false;
    auto fetcher = ContentFetcher::create(shared.settings.pages.robots_cache_file, std::move(options));
    if (!fetcher) {
        tx.send(fmt::format("[{}] failed to create HTTP client: {}", w, fetcher.error().message));
        return;
    }
    // The jobs' URLs are read from the store a few hundred at a time, on a
    // connection of the worker's own that only reads (the writer is the
    // command's connection).
    auto reader = Storage::open(shared.db_path);
    if (!reader) {
        tx.send(fmt::format("[{}] failed to read the pages to fetch: {}", w, reader.error().message));
        return;
    }
    std::vector<Finished> out;
    Clock::time_point first_out;
    std::uint64_t unshown = 0;  // jobs done that the bar does not count yet
    // Jobs answered without the network (robots.txt forbids them) go fast: their
    // log lines (one text, a line each) and warnings are held and written in
    // groups, the groups flushed before anything that may wait.
    std::string held_lines, held_warnings;
    std::size_t held = 0;
    const std::string line_start = fmt::format("[{}] → ", w);
    auto flush = [&] {
        if (!held_lines.empty()) {
            held_lines.pop_back();  // the printer ends the last line
            tx.send(std::move(held_lines));
            held_lines.clear();
        }
        held = 0;
        for_each_line_group(held_warnings, [](std::string_view g) { (void)write_all(STDERR_FILENO, g); });
        held_warnings.clear();
    };
    struct FlushAtEnd {
        decltype(flush)& f;
        ~FlushAtEnd() { f(); }
    } flush_at_end{flush};
    auto visited = jobs.visit(*reader, [&](const FetchJob& job) {
        if (shared.queue.stopped()) return false;
        Finished f{job.rowid, std::nullopt};
        auto screening = (*fetcher)->screen(job.url, shared.settings.pages.exclude_urls);
        if (!screening.excluded) {
            const std::string shown = escape_controls(url_for_log(job.url));
            held_lines += line_start;
            held_lines += shown;
            held_lines += '\n';
            ++held;
            if (screening.refusal) {
                append_fetch_warning_line(held_warnings, w, shown, *screening.refusal);
                held_warnings += '\n';
                if (held >= kFinishedGroup) flush();
            } else {
                flush();
                f.markdown = (*fetcher)->fetch_content(job.url, w);
                if (f.markdown) {
                    if (shared.settings.pages.tagging_enabled)
                        tx.send(
                            fmt::format("[{}] Warning: tagging is enabled in config but this build does not "
                                        "support it (no build option enables it: automatic tagging is not part "
                                        "of tarnwick)",
                                        w));
                    tx.send("  ✓ tags: none");
                }
            }
        }
        const bool page = f.markdown.has_value();
        if (out.empty()) first_out = Clock::now();
        out.push_back(std::move(f));
        // The bar moves with each group handed over (a page is one).
        ++unshown;
        if (page || out.size() >= kFinishedGroup || Clock::now() - first_out >= kStoreBatchTime) {
            if (!shared.queue.push(out)) return false;
            shared.bar.inc(std::exchange(unshown, 0));
        }
        return true;
    });
    if (!visited) tx.send(fmt::format("[{}] failed to read the pages to fetch: {}", w, visited.error().message));
    flush();
    (void)shared.queue.push(out);
    shared.bar.inc(unshown);
}

void log_printer(std::shared_ptr<LineChannel> rx, ProgressBar& bar) {
    std::deque<std::string> lines;
    std::string text;
    while (rx->receive_all(lines)) {
        text.clear();
        for (const auto& l : lines) {
            text += l;
            text += '\n';
        }
        for_each_line_group(text, [&](std::string_view g) {
            if (g.ends_with('\n')) g.remove_suffix(1);  // println ends the line
            bar.println(g);
        });
    }
}

// Stores the finished jobs' pages in batched transactions and tells the pending
// file which rows are done once their batch is committed.
class StoreWriter {
public:
    StoreWriter(Storage& db, PendingFetch& pending) : db_(db), pending_(pending) {}

    // Writes the pages of `items` into the open batch; false after a failure.
    bool add(std::vector<Finished>& items) {
        for (auto& f : items) {
            if (done_.empty()) since_ = Clock::now();
            done_.push_back(f.rowid);
            if (!f.markdown) continue;
            if (!db_.in_batch()) {
                if (auto b = db_.begin_batch(); !b) return fail(b.error().message);
                pages_ = bytes_ = 0;
            }
            if (auto r = db_.update_content(f.rowid, *f.markdown, std::nullopt); !r) return fail(r.error().message);
            ++pages_;
            bytes_ += f.markdown->size();
        }
        items.clear();
        return true;
    }

    bool due(bool more) const {
        return !done_.empty() && (!more || pages_ >= kStoreBatchPages || bytes_ >= kStoreBatchBytes ||
                                  Clock::now() - since_ >= kStoreBatchTime);
    }

    // Commits the open batch; false after a failure.
    bool commit() {
        if (db_.in_batch()) {
            if (auto c = db_.commit_batch(); !c) return fail(c.error().message);
            pages_ = bytes_ = 0;
        }
        committed_ += done_.size();
        pending_.done(done_);
        done_.clear();
        return true;
    }

    std::uint64_t committed() const { return committed_; }
    const std::string& error() const { return error_; }

private:
    bool fail(std::string message) {
        if (db_.in_batch()) (void)db_.rollback_batch();
        done_.clear();
        error_ = std::move(message);
        return false;
    }

    Storage& db_;
    PendingFetch& pending_;
    std::vector<std::int64_t> done_;  // rows finished since the last commit
    Clock::time_point since_;         // when the first of them came
    std::size_t pages_ = 0, bytes_ = 0;
    std::uint64_t committed_ = 0;
    std::string error_;
};

}  // namespace

int run_fetch_phase(Storage& db, const std::filesystem::path& db_path, const FetchQueue& jobs,
                    const FetchSettings& settings, PendingFetch& pending, const std::atomic<int>& interrupted,
                    int (*die)(int), const std::string& summary) {
    ProgressBar bar(jobs.size());
    bar.set_message("fetching and tagging...");
    auto chunks = jobs.chunks(settings.workers ? settings.workers : available_cpus(4));
    FinishedQueue queue(kFinishedLimits, chunks.size());
    WorkerShared shared{settings, db_path, bar, queue};
    auto channel = std::make_shared<LineChannel>();
    std::optional<LineChannel::Sender> tx(std::in_place, channel);
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < chunks.size(); ++w)
        workers.emplace_back(fetch_worker, static_cast<unsigned>(w), std::move(chunks[w]), *tx, std::ref(shared));
    std::thread printer(log_printer, channel, std::ref(bar));

    StoreWriter writer(db, pending);
    std::vector<Finished> items;
    bool failed = false;
    for (bool more = true; more;) {
        more = queue.take_for(items, SIZE_MAX, kTakeWait);
        if (int sig = interrupted.load()) {
            // A fetch may wait long for its server: the command ends at once,
            // with the pages already converted committed.
            if (writer.add(items)) (void)writer.commit();
            bar.finish_with_message("interrupted: " + summary);
            return die(sig);
        }
        if (!writer.add(items) || (writer.due(more) && !writer.commit())) {
            failed = true;
            break;
        }
    }
    if (failed) queue.stop();
    for (auto& t : workers) t.join();
    tx.reset();  // the printer sees the end once the workers' senders are gone too
    printer.join();
    if (failed) {
        bar.finish_with_message(summary);
        err_line(fmt::format("Failed to store page text: {}; {} of {} pages not stored", writer.error(),
                             jobs.size() - writer.committed(), jobs.size()));
        return 1;
    }
    // Jobs of a worker that could not start its fetcher stay owed.
    if (writer.committed() == jobs.size()) pending.finish();
    bar.finish_with_message(summary);
    return 0;
}

}  // namespace tarnwick

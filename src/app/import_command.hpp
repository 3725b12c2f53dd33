// `tarnwick import bookmarks|history|all SOURCE`: read browser profiles, insert
// the new URLs, then fetch their pages in parallel workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "storage/bookmark_record.hpp"

namespace tarnwick {

class Storage;
struct InsertSettings;  // app/startup.hpp

struct FetchJob {
    std::int64_t rowid = 0;
    std::string url;
};

// The chosen profiles for a typed answer (already trimmed, not "all"), in the
// order typed; repetitions count. Empty when nothing valid was typed.
std::vector<std::filesystem::path> parse_profile_selection(std::string_view answer,
                                                           const std::vector<std::filesystem::path>& profiles);

// Parses the entry's URL; a URL that parses loses its fragment and is replaced by
// its serialisation, and the record is fitted to the store's bounds. False when
// the URL does not parse or is too long to store.
bool normalise_url(BookmarkRecord& entry);

// normalise_url for each entry; per entry, whether it parsed.
std::vector<bool> normalise_urls(std::vector<BookmarkRecord>& entries);

class ProgressBar;

// The pages to fetch after the insert pass: the rows this run inserted, in
// insertion order. The rows of one batch get consecutive rowids, so the queue
// keeps runs of them and a million jobs take a few bytes; the URLs are read back
// from the store, a chunk at a time, when the jobs are handed out.
class FetchQueue {
public:
    void push(std::int64_t rowid);
    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The jobs from position `first` on, at most `count` of them.
    FetchQueue slice(std::uint64_t first, std::uint64_t count) const;

    // Hands the jobs to `job` in order, with their URLs as stored, until it returns
    // false. A row deleted since it was inserted is left out. No statement of `db`
    // is open while `job` runs.
    Status<> visit(Storage& db, const std::function<bool(const FetchJob&)>& job) const;

    // Consecutive slices of ceiling(size / workers) jobs: at most `workers` of them.
    std::vector<FetchQueue> chunks(std::size_t workers) const;

    // The jobs of `more`, after these.
    void append(const FetchQueue& more);
    // f(first, last) for each run of consecutive rowids, in order.
    template <typename F>
    void for_each_run(F&& f) const {
        for (const Run& r : runs_) f(r.first, r.last);
    }

private:
    struct Run {
        std::int64_t first;
        std::int64_t last;
        std::uint64_t size() const { return static_cast<std::uint64_t>(last - first) + 1; }
    };
    std::vector<Run> runs_;
    std::uint64_t size_ = 0;
};

// The insert pass, fed by the importers as they read: each entry's URL is
// normalised (normalise_url); an entry whose URL parses, is not excluded and is not
// stored yet is inserted. Rows are written in batches, each one BEGIN IMMEDIATE
// transaction in which the existence checks are made, so that imports running at
// once never store one URL twice; a batch is committed after 20,000 rows or 250 ms,
// and at every flush. SIGINT and SIGTERM stop the pass after committing.
class InsertPass {
public:
    InsertPass(Storage& db, std::vector<std::string> exclude, ProgressBar& bar);
    ~InsertPass();
    InsertPass(const InsertPass&) = delete;
    InsertPass& operator=(const InsertPass&) = delete;

    // The number of entries that follow (it lengthens the bar); safe on any thread.
    void expect(std::uint64_t count);
    // The next entries, in order (their texts are taken). False once the pass
    // cannot go on: an insert failed or a signal came.
    bool take(std::vector<BookmarkRecord>& batch);

    // What the pass does with an entry, decided from it alone (its URL normalised
    // on the way); safe on any thread while the pass runs on another.
    enum class Verdict : std::uint8_t { candidate, invalid, excluded };
    Verdict classify(BookmarkRecord& entry) const;
    // take for entries already classified.
    bool take(const std::vector<BookmarkRecord>& batch, const std::vector<Verdict>& verdicts);
    // Commits the open batch; false when that failed (see error).
    bool flush();
    // flush, and the store's connection back to its usual commits (it copies the
    // log of the batches into the database).
    bool finish();
    // Whether the pass can take more: no error and no signal.
    bool running() const { return !error && !interrupted_by; }

    std::uint64_t entries = 0;  // taken, whatever became of them
    std::uint64_t inserted = 0;
    std::uint64_t skipped = 0;
    std::uint64_t invalid = 0;
    FetchQueue jobs;
    int interrupted_by = 0;
    std::optional<std::string> error;  // "Failed to insert entry: ..."

private:
    bool insert(const BookmarkRecord& entry);
    void message(const char* text);

    Storage& db_;
    const std::vector<std::string> exclude_;
    ProgressBar& bar_;
    bool batch_open_ = false;
    std::size_t batch_rows_ = 0;     // inserted in the open batch
    std::size_t batch_entries_ = 0;  // taken by the open batch
    std::chrono::steady_clock::time_point batch_start_{};
    const char* message_ = nullptr;
};

class BrowserImporter;

// Reads the bookmarks (else the history) of one profile into the pass, as the
// importer hands them on, and commits the open batch; the importer's error, if any.
Status<std::string> read_into(InsertPass& pass, const BrowserImporter& importer, const std::filesystem::path& profile,
                              bool bookmarks);

// Runs the whole command; returns the exit status (0, or 1 after an argument,
// profile or database error, which it has already reported on stderr).
int run_import(commands::ImportKind kind, std::string_view source, const std::optional<std::string>& profile,
               const std::filesystem::path& db_path, const InsertSettings& insert);

}  // namespace tarnwick

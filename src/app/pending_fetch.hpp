// The pages an import still owes its store, kept in a small file beside it, so
// that an import that was killed, interrupted or stopped by a full disk has its
// rows fetched by the next one.
//
// Each running import owns "<db>.pending.<pid>": written atomically before its
// insert pass ("every row above the highest rowid"), replaced by the exact job
// list when its fetch phase starts, appended to as batches of pages are
// committed, and removed when the fetch phase ends. A later import takes over
// the files of processes that are gone and fetches their rows that still have
// no page text. A row counts as done once its fetch was tried (a page that failed
// for good, such as a 404 or a robots.txt refusal, is not tried again).
//
// Text lines: "tarnwick-pending 1", then "+ FIRST LAST" (rows owed) and
// "- FIRST LAST" (rows done), rowid ranges, inclusive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/import_command.hpp"

namespace tarnwick {

class Storage;

// The largest pending file read; a longer one is read up to here.
inline constexpr std::size_t kMaxPendingFileBytes = 64u << 20;

class PendingFetch {
public:
    // For the store at db_path; nothing is written yet. A store named in URI
    // form or kept in memory has no file (every call does nothing).
    explicit PendingFetch(const std::filesystem::path& db_path);
    ~PendingFetch();
    PendingFetch(const PendingFetch&) = delete;
    PendingFetch& operator=(const PendingFetch&) = delete;

    // Before the insert pass: every row above `max_rowid` is owed.
    void begin_insert(std::int64_t max_rowid);

    // The jobs that imports which are gone still owe (rows without page text),
    // except the rowids of `own`. Their files are taken over: start_fetch
    // removes them.
    FetchQueue take_over(Storage& db, const FetchQueue& own);

    // The fetch phase starts with these jobs.
    void start_fetch(const FetchQueue& jobs);

    // These rows are done (pages committed, or their fetch failed). Sorts `rowids`.
    void done(std::vector<std::int64_t>& rowids);

    // The fetch phase ended: the file (and those taken over) go.
    void finish();

    const std::filesystem::path& path() const { return path_; }

private:
    void write_whole(const std::string& text);
    void remove_taken();

    std::filesystem::path dir_;
    std::string prefix_;          // "<db file name>.pending."
    std::filesystem::path path_;  // empty: no file
    std::vector<std::filesystem::path> taken_;
    int fd_ = -1;  // open for appending after start_fetch
};

// Rowid ranges of a sorted list, "{sign} FIRST LAST\n" each.
std::string rowid_range_lines(char sign, const std::vector<std::int64_t>& sorted_rowids);

}  // namespace tarnwick

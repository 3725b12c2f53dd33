// `tarnwick import bookmarks|history|all SOURCE`: read browser profiles, insert
// the new URLs, then fetch their pages in parallel workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"
#include "config/config.hpp"
#include "storage/bookmark_record.hpp"

namespace tarnwick {

class Storage;

struct FetchJob {
    std::int64_t rowid = 0;
    std::string url;
};

// The chosen profiles for a typed answer (already trimmed, not "all"), in the
// order typed; repetitions count. Empty when nothing valid was typed.
std::vector<std::filesystem::path> parse_profile_selection(std::string_view answer,
                                                           const std::vector<std::filesystem::path>& profiles);

// Consecutive chunks of ceiling(jobs / workers) jobs: at most `workers` chunks.
std::vector<std::vector<FetchJob>> chunk_jobs(const std::vector<FetchJob>& jobs, std::size_t workers);

// Parses each entry's URL; a URL that parses loses its fragment and is replaced
// by its serialisation. Returns, per entry, whether it parsed.
std::vector<bool> normalise_urls(std::vector<BookmarkRecord>& entries);

class ProgressBar;

// The outcome of the insert pass: counters, the pages to fetch, and the signal
// that interrupted it (rows inserted until then are committed) or an error.
struct InsertPass {
    std::uint64_t inserted = 0;
    std::uint64_t skipped = 0;
    std::uint64_t invalid = 0;
    std::vector<FetchJob> jobs;
    int interrupted_by = 0;
    std::optional<std::string> error;  // "Failed to insert entry: ..."
};

// Inserts every entry whose URL parses, is not excluded and is not stored yet, in
// committed batches; SIGINT and SIGTERM stop it after committing.
InsertPass insert_entries(Storage& db, const std::vector<BookmarkRecord>& entries, const std::vector<bool>& parses,
                          const std::vector<std::string>& exclude, ProgressBar& bar);

// Runs the whole command; returns the exit status (0, or 1 after an argument,
// profile or database error, which it has already reported on stderr).
int run_import(commands::ImportKind kind, std::string_view source, const std::optional<std::string>& profile,
               const std::filesystem::path& db_path, const std::filesystem::path& robots_cache_file,
               const Config& config);

}  // namespace tarnwick

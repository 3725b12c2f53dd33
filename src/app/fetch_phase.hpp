// The fetch phase of an import: the pages of the inserted rows fetched and
// converted by parallel workers (one per CPU, each with its own fetcher and its
// consecutive slice of the jobs) and stored by one writer, the calling thread,
// in batched transactions on the command's own connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "app/import_command.hpp"
#include "app/startup.hpp"

namespace tarnwick {

class PendingFetch;
class Storage;

struct FetchSettings {
    InsertSettings pages;     // the excluded hosts, the tagging flag, the robots cache file
    std::size_t workers = 0;  // 0: one per available CPU
};

// A batch of page texts is committed once it holds this many pages, this many
// bytes of text, or is this old; and when the jobs run out.
inline constexpr std::size_t kStoreBatchPages = 1000;
inline constexpr std::size_t kStoreBatchBytes = 16u << 20;
inline constexpr auto kStoreBatchTime = std::chrono::milliseconds(250);

// Fetches and stores the pages of `jobs` (their URLs read from the store at
// `db_path`, each worker on a reading connection of its own), drawing the fetch bar and finishing it
// with `summary`. Returns the exit status: 0, or 1 after a failure of the store
// (reported once, with the number of pages not stored: the phase stops at the
// first one). When `interrupted` turns non-zero the open batch is committed and
// the process ends through `die` with that signal. `pending` learns which rows
// are done as their batches are committed, and is finished (its file removed)
// when every job is done.
int run_fetch_phase(Storage& db, const std::filesystem::path& db_path, const FetchQueue& jobs,
                    const FetchSettings& settings, PendingFetch& pending, const std::atomic<int>& interrupted,
                    int (*die)(int), const std::string& summary);

}  // namespace tarnwick

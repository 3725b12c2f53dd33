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

namespace tarnwick {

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

// The number of CPUs available to this process; 4 when it cannot be read.
std::size_t available_cpus();

// Runs the whole command; returns the exit status (0, or 1 after an argument,
// profile or database error, which it has already reported on stderr).
int run_import(commands::ImportKind kind, std::string_view source, const std::optional<std::string>& profile,
               const std::filesystem::path& db_path, const std::filesystem::path& robots_cache_file,
               const Config& config);

}  // namespace tarnwick

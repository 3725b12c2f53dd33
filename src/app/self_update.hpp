// self-update: replace the running executable with a newer release from the feed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tarnwick {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    auto operator<=>(const Version&) const = default;
    std::string to_string() const;
};

// "v1.2.3" and "1.2.3" give 1.2.3; anything else an error message.
Result<Version, std::string> parse_version(std::string_view text);
std::optional<std::pair<Version, std::string>> try_parse_version(std::string_view title);

// The download URL of a release: base, version, "/dist/tarnwick-", version, "-", asset.
std::string release_binary_url(const Version& version, std::string_view asset_name);

namespace self_update {

struct Options {
    std::string feed_url;
    std::string target;
    bool dry_run = false;
};

// The defaults of the build: feed URL and target triple.
std::string release_base_url();
std::string default_feed_url();
std::string default_target();
std::string asset_name(std::string_view target);

std::vector<std::string> release_titles(std::string_view feed);
std::optional<std::pair<Version, std::string>> latest_release(const std::vector<std::string>& titles);

// The ELF header checks of a download: magic, then class and machine equal to `own`.
Status<std::string> check_elf(std::string_view bytes, std::string_view own_header);

// A new executable being written beside the running one ("{path}.{pid}.tmp"),
// removed unless install() renamed it over the running one. The errors are the
// messages to report.
class StagedExecutable {
public:
    // "Cannot determine current executable path" or "Failed to write temporary file".
    static Result<StagedExecutable, std::string> create();
    StagedExecutable(StagedExecutable&& other) noexcept;
    StagedExecutable& operator=(StagedExecutable&&) = delete;
    ~StagedExecutable();

    // Appends bytes; false when they could not be written.
    bool write(std::string_view bytes);
    // Flushes the file, gives it the running executable's permission bits and
    // renames it over that one.
    Status<std::string> install();

private:
    StagedExecutable() = default;
    std::filesystem::path exe_;
    std::filesystem::path tmp_;  // empty once renamed, or when not ours
    int fd_ = -1;
};

// Every step; the error is the one message to report.
Status<std::string> check_and_update(const Options& options);

}  // namespace self_update

// The subcommand: reports progress on stdout and a failure as one ERROR log line;
// always returns normally.
void run_self_update(const std::optional<std::string>& feed_url, const std::optional<std::string>& target,
                     bool dry_run);

}  // namespace tarnwick

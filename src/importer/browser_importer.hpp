// The interface of a browser importer and the helpers the importers share.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "storage/bookmark_record.hpp"

namespace tarnwick {

using ImportResult = Result<std::vector<BookmarkRecord>, std::string>;

class BrowserImporter {
public:
    virtual ~BrowserImporter() = default;
    virtual std::string name() const = 0;
    virtual std::vector<std::filesystem::path> discover_profiles() const = 0;
    virtual ImportResult import_bookmarks(const std::filesystem::path& profile) const = 0;
    virtual ImportResult import_history(const std::filesystem::path& profile) const = 0;
};

// The importer for a source text exactly as typed: "firefox", "zen", "chrome",
// "chromium"; nullptr for anything else.
std::unique_ptr<BrowserImporter> importer_for(std::string_view source);

// A path in messages: double-quoted, with \" \\ \n \r \t, \u{hex} for other
// non-printable characters and \xHH for bytes that are not UTF-8.
std::string quoted_path(const std::filesystem::path& path);
std::string quoted_text(std::string_view text);

}  // namespace tarnwick

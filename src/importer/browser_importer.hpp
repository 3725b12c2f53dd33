// The interface of a browser importer and the helpers the importers share.
#pragma once

#include <cstdint>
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
using ReadStatus = Status<std::string>;

// Entries handed to a sink at a time: a browser file of any size is read in
// pieces of this many records.
inline constexpr std::size_t kRecordBatch = 1000;

// Where an importer hands the entries of one profile and kind as it reads them.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    // How many entries follow, told once: it sizes a progress display, and may
    // come from another thread than the batches, before or among them.
    virtual void expect(std::uint64_t count) { (void)count; }
    // The next entries, in order; the sink may take their texts. False stops the
    // reading (the read then ends without an error).
    virtual bool take(std::vector<BookmarkRecord>& batch) = 0;
};

// Gathers every entry in one list.
class CollectSink : public RecordSink {
public:
    bool take(std::vector<BookmarkRecord>& batch) override {
        for (auto& r : batch) records.push_back(std::move(r));
        return true;
    }
    std::vector<BookmarkRecord> records;
};

class BrowserImporter {
public:
    virtual ~BrowserImporter() = default;
    virtual std::string name() const = 0;
    virtual std::vector<std::filesystem::path> discover_profiles() const = 0;
    // The entries of one profile, handed to `sink` in batches as they are read.
    // An entry that cannot be read fails the profile before any batch is handed
    // on, so that such a profile gives nothing; a failure of the file or the
    // query after that (a read error, a query stopped at its budget) keeps what
    // was handed on.
    virtual ReadStatus read_bookmarks(const std::filesystem::path& profile, RecordSink& sink) const = 0;
    virtual ReadStatus read_history(const std::filesystem::path& profile, RecordSink& sink) const = 0;

    // The same entries in one list.
    ImportResult import_bookmarks(const std::filesystem::path& profile) const {
        return collect([&](RecordSink& s) { return read_bookmarks(profile, s); });
    }
    ImportResult import_history(const std::filesystem::path& profile) const {
        return collect([&](RecordSink& s) { return read_history(profile, s); });
    }

    template <typename Read>
    static ImportResult collect(Read read) {
        CollectSink sink;
        if (auto st = read(sink); !st) return std::move(st.error());
        return std::move(sink.records);
    }
};

// The importer for a source text exactly as typed: "firefox", "zen", "chrome",
// "chromium"; nullptr for anything else.
std::unique_ptr<BrowserImporter> importer_for(std::string_view source);

// A path in messages: double-quoted, with \" \\ \n \r \t, \u{hex} for other
// non-printable characters and \xHH for bytes that are not UTF-8.
std::string quoted_path(const std::filesystem::path& path);
std::string quoted_text(std::string_view text);

}  // namespace tarnwick

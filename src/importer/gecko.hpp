// Firefox and Zen: profiles with a places.sqlite database.
#pragma once

#include "importer/browser_importer.hpp"
#include "importer/db_copy.hpp"

namespace tarnwick {

// Profiles under each root (relative to the home directory), in order.
std::vector<std::filesystem::path> discover_gecko_profiles(const std::vector<std::filesystem::path>& roots);
std::vector<std::filesystem::path> discover_gecko_profiles(const std::filesystem::path& root);
ReadStatus read_gecko_bookmarks(const std::filesystem::path& profile, RecordSink& sink);
ReadStatus read_gecko_history(const std::filesystem::path& profile, RecordSink& sink);
ImportResult import_gecko_bookmarks(const std::filesystem::path& profile);
ImportResult import_gecko_history(const std::filesystem::path& profile);
Result<DbCopy, std::string> open_places_copy(const std::filesystem::path& profile);

// What Firefox and Zen share: the reading of a profile's places.sqlite.
class GeckoImporter : public BrowserImporter {
public:
    ReadStatus read_bookmarks(const std::filesystem::path& p, RecordSink& s) const override {
        return read_gecko_bookmarks(p, s);
    }
    ReadStatus read_history(const std::filesystem::path& p, RecordSink& s) const override {
        return read_gecko_history(p, s);
    }
};

class FirefoxImporter : public GeckoImporter {
public:
    std::string name() const override { return "Firefox"; }
    std::vector<std::filesystem::path> discover_profiles() const override;
};

class ZenImporter : public GeckoImporter {
public:
    std::string name() const override { return "Zen"; }
    std::vector<std::filesystem::path> discover_profiles() const override;
};

}  // namespace tarnwick

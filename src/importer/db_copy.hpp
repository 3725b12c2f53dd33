// Read-only temporary copies of browser databases.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarnwick {

// An open read-only connection to a private copy of a browser database. The copy
// (and its -wal, -shm and -journal side files) is deleted when this is destroyed.
class DbCopy {
public:
    DbCopy(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
    DbCopy(DbCopy&& o) noexcept : db_(o.db_), path_(std::move(o.path_)) { o.db_ = nullptr; o.path_.clear(); }
    DbCopy& operator=(DbCopy&&) = delete;
    DbCopy(const DbCopy&) = delete;
    ~DbCopy();

    sqlite3* db() const { return db_; }
    const std::filesystem::path& path() const { return path_; }

private:
    sqlite3* db_;
    std::filesystem::path path_;
};

// Copies profile/file_name (and its -wal file, when there is one) to a new file with
// mode 0600 in TMPDIR (else /tmp) and opens the copy read-only.
Result<DbCopy, std::string> open_db_copy(const std::filesystem::path& profile, std::string_view file_name);

// The temporary directory: TMPDIR (relative to the working directory) or /tmp.
Result<std::filesystem::path, std::string> temporary_directory();

}  // namespace tarnwick

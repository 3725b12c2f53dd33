// Read-only temporary copies of browser databases.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarnwick {

// An open read-only connection to a private copy of a browser database. The copy
// (and its -wal, -shm and -journal side files) is deleted when this is destroyed.
// While it lives, `lock_fd` holds an exclusive flock(2) on the copy: a copy that
// nobody holds belongs to a process that is gone (killed before it could delete
// it), and the next open_db_copy of that kind of file deletes it.
class DbCopy {
public:
    DbCopy(sqlite3* db, std::filesystem::path path, int lock_fd) : db_(db), path_(std::move(path)), lock_fd_(lock_fd) {}
    DbCopy(DbCopy&& o) noexcept : db_(o.db_), path_(std::move(o.path_)), lock_fd_(o.lock_fd_) {
        o.db_ = nullptr;
        o.path_.clear();
        o.lock_fd_ = -1;
    }
    DbCopy& operator=(DbCopy&&) = delete;
    DbCopy(const DbCopy&) = delete;
    ~DbCopy();

    sqlite3* db() const { return db_; }
    const std::filesystem::path& path() const { return path_; }

private:
    sqlite3* db_;
    std::filesystem::path path_;
    int lock_fd_;
};

// Deletes, in `dir`, the copies of `file_name` (".tmp", six letters or digits,
// ".", the file name) and their side files that are left by processes that are
// gone: a copy is left when no process holds its lock, and it has not changed for
// a few seconds (a copy only just created is not locked yet). Only the user's own
// regular files are touched.
void sweep_stale_copies(const std::filesystem::path& dir, std::string_view file_name);

// Copies profile/file_name (and its -wal and -journal files, when there are) to a
// new file with mode 0600 in TMPDIR (else /tmp) and opens the copy read-only: it
// shows the source's last committed state.
Result<DbCopy, std::string> open_db_copy(const std::filesystem::path& profile, std::string_view file_name);

// Opens a regular file (or a symbolic link to one) for reading. Anything else (a
// directory, FIFO or device) is refused before it is opened.
Result<int, std::string> open_regular_file(const std::filesystem::path& path);

// Fails when one of the named objects of the database is a view or a virtual table
// rather than a plain table; a missing one is left to the query that uses it.
Status<std::string> require_plain_tables(sqlite3* db, std::initializer_list<const char*> names);

// The error of a copy, read or query that stopped because the import was asked to stop.
inline constexpr const char* kInterrupted = "interrupted";

// Makes copies, reads and queries of browser files stop early (with kInterrupted)
// once *flag is not zero; a signal handler may set it. nullptr: they never stop.
void set_import_stop_flag(const std::atomic<int>* flag);
bool import_stop_requested();

// The temporary directory: TMPDIR (relative to the working directory) or /tmp.
Result<std::filesystem::path, std::string> temporary_directory();

}  // namespace tarnwick

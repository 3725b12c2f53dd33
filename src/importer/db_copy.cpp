#include "common/fd_io.hpp"
#include "importer/db_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "importer/browser_importer.hpp"
#include "storage/sqlite_stmt.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

std::atomic<const std::atomic<int>*> g_stop_flag{nullptr};

constexpr const char* kNotRegular = "the source path is not a regular file";

constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

void remove_copy(const fs::path& path) {
    if (path.empty()) return;
    ::unlink(path.c_str());
    for (const char* s : kSideSuffixes) ::unlink((path.native() + s).c_str());
}

std::string random_name(std::mt19937_64& rng) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<int> pick(0, 61);
    std::string s;
    for (int i = 0; i < 6; ++i) s += alphabet[pick(rng)];
    return s;
}

// Copies the bytes of `from` (a regular file) into the open descriptor.
Status<std::string> copy_into(const fs::path& from, int out) {
    auto in = open_regular_file(from);
    if (!in) return in.error();
    // In the kernel where the file systems allow it (the bytes never pass through
    // this process), a few MB a call; else, or from where that stops, by reads
    // and writes.
    for (;;) {
        if (import_stop_requested()) {
            ::close(*in);
            return std::string(kInterrupted);
        }
        ssize_t n = ::copy_file_range(*in, nullptr, out, nullptr, 8u << 20, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF))
            break;
        if (n < 0) {
            std::string e = std::strerror(errno);
            ::close(*in);
            return e;
        }
        if (n == 0) {
            ::close(*in);
            return Unit{};
        }
    }
    char buf[1 << 16];
    for (;;) {
        if (import_stop_requested()) {
            ::close(*in);
            return std::string(kInterrupted);
        }
        ssize_t n = ::read(*in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string e = std::strerror(errno);
            ::close(*in);
            return e;
        }
        if (n == 0) break;
        if (int err = write_all(out, std::string_view(buf, static_cast<size_t>(n)))) {
            ::close(*in);
            return std::string(std::strerror(err));
        }
    }
    ::close(*in);
    return Unit{};
}

std::string with_path(const std::string& message, const fs::path& p) { return message + " at path " + quoted_path(p); }

// Copies source+suffix beside the copy at path, when the source has such a side file.
Status<std::string> copy_side_file(const fs::path& source, const fs::path& path, const char* suffix, bool& copied) {
    copied = false;
    fs::path side_source = source.native() + suffix;
    struct stat st {};
    if (::stat(side_source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Unit{};
    fs::path side_copy = path.native() + suffix;
    int fd = ::open(side_copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return with_path(std::strerror(errno), side_copy);
    auto w = copy_into(side_source, fd);
    ::close(fd);
    if (!w) return w.error();
    copied = true;
    return Unit{};
}

// Whether name is ".tmp", six letters or digits, "." and file_name, followed by
// one of the side suffixes when `side` is set to receive it.
bool copy_name(std::string_view name, std::string_view file_name, std::string_view& side) {
    constexpr std::size_t kHead = 4 + 6 + 1;  // ".tmp" XXXXXX "."
    if (name.size() < kHead + file_name.size() || name.substr(0, 4) != ".tmp" || name[10] != '.') return false;
    for (std::size_t i = 4; i < 10; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    if (name.substr(kHead, file_name.size()) != file_name) return false;
    side = name.substr(kHead + file_name.size());
    if (side.empty()) return true;
    for (const char* s : kSideSuffixes)
        if (side == s) return true;
    return false;
}

// A copy, or a side file, changed this recently may belong to a process that has
// only just created it.
constexpr time_t kStaleAfterSeconds = 10;

bool old_own_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::getuid() && ::time(nullptr) - st.st_mtime >= kStaleAfterSeconds;
}

}  // namespace

void sweep_stale_copies(const fs::path& dir, std::string_view file_name) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> mains, sides;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view side;
        if (copy_name(e->d_name, file_name, side)) (side.empty() ? mains : sides).emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : mains) {
        const fs::path p = dir / name;
        int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // The lock is free only when the process that made the copy is gone.
        if (::fstat(fd, &st) == 0 && old_own_file(st) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) remove_copy(p);
        ::close(fd);
    }
    // Side files whose copy is gone (a kill between two deletions).
    for (const std::string& name : sides) {
        const fs::path p = dir / name;
        std::string_view side;
        copy_name(name, file_name, side);
        struct stat st {
        }, main_st{};
        const std::string main = p.native().substr(0, p.native().size() - side.size());
        if (::lstat(p.c_str(), &st) == 0 && old_own_file(st) && ::lstat(main.c_str(), &main_st) != 0 && errno == ENOENT)
            ::unlink(p.c_str());
    }
}

void set_import_stop_flag(const std::atomic<int>* flag) { g_stop_flag.store(flag); }

bool import_stop_requested() {
    const std::atomic<int>* f = g_stop_flag.load();
    return f && f->load() != 0;
}

Result<int, std::string> open_regular_file(const fs::path& path) {
    // The type is checked before the open: opening a FIFO for reading waits for a
    // writer, and a device may never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    // The name may have been replaced between the two looks.
    struct stat fst {};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) {
        ::close(fd);
        return std::string(kNotRegular);
    }
    return fd;
}

Status<std::string> require_plain_tables(sqlite3* db, std::initializer_list<const char*> names) {
    auto st = sqlite::Stmt::prepare(db,
                                    "SELECT type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' FROM sqlite_master"
                                    " WHERE name = ?1 COLLATE NOCASE AND type IN ('table', 'view')");
    if (!st) return std::move(st.error().message);
    for (const char* name : names) {
        sqlite3_reset(st->get());
        st->bind_text(1, name);
        int rc = sqlite3_step(st->get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::string(sqlite3_errmsg(db));
        // A missing table is left to the query, which names it as SQLite does.
        if (rc == SQLITE_ROW && sqlite3_column_int(st->get(), 0) == 0)
            return std::string(name) + " is not a plain table";
    }
    return Unit{};
}

DbCopy::~DbCopy() {
    if (db_) sqlite3_close_v2(db_);
    remove_copy(path_);
    // Only now: closing a descriptor of the file drops the connection's locks on it.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<fs::path, std::string> temporary_directory() {
    const char* t = std::getenv("TMPDIR");
    if (!t) return fs::path("/tmp");
    fs::path p(t);
    if (p.is_relative()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (ec) return ec.message();
        p = cwd / p;
    }
    return p;
}

Result<DbCopy, std::string> open_db_copy(const fs::path& profile, std::string_view file_name) {
    const fs::path source = profile / file_name;
    std::error_code ec;
    if (!fs::exists(source, ec)) return std::string(file_name) + " not found in " + quoted_path(profile);

    auto dir = temporary_directory();
    if (!dir) return dir.error();
    sweep_stale_copies(*dir, file_name);

    std::random_device rd;
    std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(::getpid()));
    fs::path path;
    int fd = -1;
    for (int attempt = 0; attempt < 65536; ++attempt) {
        fs::path candidate = *dir / (".tmp" + random_name(rng) + "." + std::string(file_name));
        // Owner-only whatever the source's bits: the copy holds the user's history.
        fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            path = candidate;
            break;
        }
        if (errno != EEXIST) return with_path(std::strerror(errno), candidate);
    }
    if (fd < 0) return with_path("too many temporary files exist", *dir);
    // Held until the copy is deleted: it tells a later sweep that the copy is in use.
    ::flock(fd, LOCK_EX | LOCK_NB);
    ::fchmod(fd, 0600);
    auto fail = [&](std::string e) {
        remove_copy(path);
        ::close(fd);
        return e;
    };

    auto copied = copy_into(source, fd);
    if (!copied) return fail(copied.error());
    // Pages the browser has not yet checkpointed live in the -wal file; a write
    // transaction that has spilled pages into the main file keeps their committed
    // form in the -journal file, and SQLite rolls it back when it opens the copy.
    bool wal = false, journal = false;
    for (auto [suffix, copied_side] : {std::pair{"-wal", &wal}, std::pair{"-journal", &journal}}) {
        auto side = copy_side_file(source, path, suffix, *copied_side);
        if (!side) return fail(side.error());
    }

    sqlite3* db = nullptr;
    // Rolling a hot journal back writes to the copy (never to the browser's file).
    const int flags = (journal ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string e = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return fail(e);
    }
    // Fail now, not at the first query, when the copy is no database. Sorts and
    // other temporary tables go to files that are unlinked as soon as they are
    // made (a million rows of history sorted in memory took some 100 MB); for the
    // importers' queries they hold at most about what the copy holds.
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master; PRAGMA temp_store = FILE; PRAGMA query_only = ON",
                      nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        std::string e = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return fail(e);
    }
    return DbCopy(db, path, fd);
}

}  // namespace tarnwick

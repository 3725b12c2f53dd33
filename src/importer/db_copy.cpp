#include "common/fd_io.hpp"
#include "importer/db_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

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

std::string with_path(const std::string& message, const fs::path& p) {
    return message + " at path " + quoted_path(p);
}

// Copies source+suffix beside the copy at path, when the source has such a side file.
Status<std::string> copy_side_file(const fs::path& source, const fs::path& path, const char* suffix, bool& copied) {
    copied = false;
    fs::path side_source = source.native() + suffix;
    struct stat st{};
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

}  // namespace

void set_import_stop_flag(const std::atomic<int>* flag) { g_stop_flag.store(flag); }

bool import_stop_requested() {
    const std::atomic<int>* f = g_stop_flag.load();
    return f && f->load() != 0;
}

Result<int, std::string> open_regular_file(const fs::path& path) {
    // The type is checked before the open: opening a FIFO for reading waits for a
    // writer, and a device may never end.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    // The name may have been replaced between the two looks.
    struct stat fst{};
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
        if (rc == SQLITE_ROW && sqlite3_column_int(st->get(), 0) == 0) return std::string(name) + " is not a plain table";
    }
    return Unit{};
}

DbCopy::~DbCopy() {
    if (db_) sqlite3_close_v2(db_);
    remove_copy(path_);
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
    ::fchmod(fd, 0600);

    auto copied = copy_into(source, fd);
    ::close(fd);
    if (!copied) {
        remove_copy(path);
        return copied.error();
    }
    // Pages the browser has not yet checkpointed live in the -wal file; a write
    // transaction that has spilled pages into the main file keeps their committed
    // form in the -journal file, and SQLite rolls it back when it opens the copy.
    bool wal = false, journal = false;
    for (auto [suffix, copied_side] : {std::pair{"-wal", &wal}, std::pair{"-journal", &journal}}) {
        auto side = copy_side_file(source, path, suffix, *copied_side);
        if (!side) {
            remove_copy(path);
            return side.error();
        }
    }

    sqlite3* db = nullptr;
    // Rolling a hot journal back writes to the copy (never to the browser's file).
    const int flags = (journal ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string e = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        remove_copy(path);
        return e;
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
        remove_copy(path);
        return e;
    }
    return DbCopy(db, path);
}

}  // namespace tarnwick

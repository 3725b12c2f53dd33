#include "common/fd_io.hpp"
#include "importer/db_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "importer/browser_importer.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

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
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::string(std::strerror(errno));
    struct stat st{};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return std::string("the source path is not a regular file");
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string e = std::strerror(errno);
            ::close(in);
            return e;
        }
        if (n == 0) break;
        if (int err = write_all(out, std::string_view(buf, static_cast<size_t>(n)))) {
            ::close(in);
            return std::string(std::strerror(err));
        }
    }
    ::close(in);
    return Unit{};
}

std::string with_path(const std::string& message, const fs::path& p) {
    return message + " at path " + quoted_path(p);
}

}  // namespace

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
    // Pages the browser has not yet checkpointed live in the -wal file: copy it too.
    fs::path wal_source = source.native() + "-wal";
    if (fs::is_regular_file(wal_source, ec)) {
        fs::path wal_copy = path.native() + "-wal";
        int wfd = ::open(wal_copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (wfd < 0) {
            std::string e = with_path(std::strerror(errno), wal_copy);
            remove_copy(path);
            return e;
        }
        auto w = copy_into(wal_source, wfd);
        ::close(wfd);
        if (!w) {
            remove_copy(path);
            return w.error();
        }
    }

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string e = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        remove_copy(path);
        return e;
    }
    // Fail now, not at the first query, when the copy is no database.
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        std::string e = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        remove_copy(path);
        return e;
    }
    return DbCopy(db, path);
}

}  // namespace tarnwick

// The bookmark store over the SQLite C API.
#include "storage/storage.hpp"

#include "storage/query_bounds.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite_stmt.hpp"

#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "common/thread_annotations.hpp"
#include "common/time_text.hpp"

namespace tarnwick {
namespace {

constexpr const char* kUrlExists = "SELECT COUNT(*) FROM bookmarks WHERE url = ?";
constexpr const char* kInsert =
    "INSERT INTO bookmarks (title, url, description, source, content, tags, created_at) VALUES "
    "(?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdate = "UPDATE bookmarks SET content = ?, tags = ? WHERE rowid = ?";
constexpr const char* kList =
    "SELECT rowid, title, url, description, source, content, tags, created_at FROM bookmarks "
    "ORDER BY rowid LIMIT ? OFFSET ?";
// The same statements without the page text: a row's `content` is most of it,
// and a column that is not selected is not copied out of the full-text table.
constexpr const char* kListNoText =
    "SELECT rowid, title, url, description, source, NULL, tags, created_at FROM bookmarks "
    "ORDER BY rowid LIMIT ? OFFSET ?";
constexpr const char* kSearch = kSearchStatement;
constexpr const char* kSearchNoText =
    "SELECT rowid, title, url, description, source, NULL, tags, created_at, rank FROM "
    "bookmarks WHERE bookmarks MATCH ? ORDER BY rank LIMIT ? OFFSET ?";
constexpr const char* kCountMatching = kCountMatchingStatement;
constexpr const char* kCount = "SELECT COUNT(*) FROM bookmarks";
constexpr const char* kDelete = "DELETE FROM bookmarks WHERE rowid = ?";

using sqlite::column_text;
using sqlite::column_type_error;
using sqlite::exec;
using sqlite::Stmt;

// Runs a statement that yields one integer (a count) and reads it.
Result<std::int64_t> single_int(sqlite3* db, Stmt& s) {
    int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW) return sqlite::last_error(db);
    return static_cast<std::int64_t>(sqlite3_column_int64(s.get(), 0));
}

Result<std::int64_t> run_change(sqlite3* db, Stmt& s) {
    if (sqlite3_step(s.get()) != SQLITE_DONE) return sqlite::last_error(db);
    return static_cast<std::int64_t>(sqlite3_changes64(db));
}

// ---- reading rows ----

// Reads one row of the list or search statement (columns 0 to 7) into `r`. The
// strings of `r` keep their room, so a record read again and again row after
// row allocates only for a text longer than any before it.
Status<> read_record(sqlite3_stmt* s, PageText page_text, BookmarkRecord& r) {
    auto id = sqlite::column_i32(s, 0);
    if (!id) return sqlite::column_error(s, 0);
    r.id = *id;
    auto text = [&](int i) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    };
    for (int i : {1, 2}) {
        if (sqlite3_column_type(s, i) != SQLITE_TEXT) return column_type_error(s, i);
    }
    r.title.assign(text(1));
    r.url.assign(text(2));
    auto opt = [&](int i, std::optional<std::string>& out) -> bool {
        int t = sqlite3_column_type(s, i);
        if (t == SQLITE_NULL) {
            out.reset();
            return true;
        }
        if (t != SQLITE_TEXT) return false;
        if (out) {
            out->assign(text(i));
        } else {
            out.emplace(text(i));
        }
        return true;
    };
    if (!opt(3, r.description)) return column_type_error(s, 3);
    // Rows carried over from a layout without `source` hold NULL there.
    switch (sqlite3_column_type(s, 4)) {
        case SQLITE_NULL: r.source = "bookmark"; break;
        case SQLITE_TEXT: r.source.assign(text(4)); break;
        default: return column_type_error(s, 4);
    }
    if (page_text == PageText::read) {
        if (!opt(5, r.content)) return column_type_error(s, 5);
    } else {
        r.content.reset();
    }
    if (!opt(6, r.tags)) return column_type_error(s, 6);
    if (sqlite3_column_type(s, 7) != SQLITE_TEXT) return column_type_error(s, 7);
    auto t = parse_created_at(text(7));
    if (!t) return Error{"invalid created_at value: " + std::string(text(7))};
    r.created_at = *t;
    return Unit{};
}

// LIMIT and OFFSET of a page; nullopt when the offset does not fit an int64.
struct Page {
    std::int64_t limit;
    std::int64_t offset;
};
std::optional<Page> page_bounds(std::size_t page, std::size_t page_size) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t index = page == 0 ? 0 : static_cast<std::uint64_t>(page) - 1;
    const auto size = static_cast<std::uint64_t>(page_size);
    if (size != 0 && index > kMax / size) return std::nullopt;
    const std::uint64_t offset = index * size;
    return Page{static_cast<std::int64_t>(std::min(size, kMax)), static_cast<std::int64_t>(offset)};
}

// How long a statement waits for another connection's lock before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// Virtual-machine steps between two calls of the stop check: a few milliseconds
// of the costliest full-text queries, a negligible share of any query.
constexpr int kProgressSteps = 100;

// Whether the database file lies on a network file system, where the
// write-ahead log's shared-memory index cannot be shared between machines.
bool on_network_file_system(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    struct statfs fs {};
    if (::statfs(std::filesystem::exists(path, ec) ? path.c_str() : dir.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x01021997UL:  // 9p
        case 0x00C36400UL:  // Ceph
        case 0x65735546UL:  // FUSE (sshfs and others)
        case 0x0BD00BD0UL:  // Lustre
        case 0x47504653UL:  // GPFS
        case 0x5346414FUL:  // AFS
            return true;
        default: return false;
    }
}

// Write-ahead logging lets searches read while one writer (an import) writes.
// On a network file system the file keeps (or goes back to) the rollback
// journal. A file already in the mode it should have is left alone (no lock
// taken); a switch waits for no lock: when another process holds the file (a
// write transaction) or the file cannot be written (a read-only directory, where
// the log could not be made), the file simply stays in the mode it has.
void choose_journal_mode(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    const bool network = file && *file && on_network_file_system(file);
    if (auto s = Stmt::prepare(db, "PRAGMA journal_mode"); s && sqlite3_step(s->get()) == SQLITE_ROW) {
        if (column_text(s->get(), 0).value_or("") == (network ? "delete" : "wal")) return;
    }
    if (sqlite3_db_readonly(db, "main") != 0) return;
    sqlite3_busy_timeout(db, 0);
    sqlite3_exec(db, network ? "PRAGMA journal_mode=DELETE" : "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
}

// The system error behind the connection's last failure, as " (cause)".
std::string system_cause(sqlite3* db) {
    const int e = db ? sqlite3_system_errno(db) : 0;
    return e > 0 ? std::string(" (") + std::strerror(e) + ")" : std::string();
}

// Why a file could not be opened. A missing file in a directory that cannot be
// written says so (SQLite's last try, reading, only found no file).
std::string open_cause(const char* name, sqlite3* db) {
    std::error_code ec;
    const std::filesystem::path file(name);
    if (std::string_view(name).starts_with("file:") || std::filesystem::exists(file, ec)) return system_cause(db);
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (std::filesystem::is_directory(dir, ec) && ::access(dir.c_str(), W_OK) != 0) {
        return " (the file does not exist and cannot be created in " + dir.string() + ": " + std::strerror(errno) + ")";
    }
    return system_cause(db);
}

// Failures of a first read that come from the write-ahead log's shared-memory
// file (`-shm`), which cannot be created or mapped where the file lies: a
// read-only directory or mount, a full disk.
bool shared_memory_failure(int code) {
    switch (code) {
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY_CANTINIT:
        case SQLITE_READONLY_DIRECTORY:
        case SQLITE_READONLY_CANTLOCK:
        case SQLITE_IOERR_SHMOPEN:
        case SQLITE_IOERR_SHMSIZE:
        case SQLITE_IOERR_SHMMAP:
        case SQLITE_IOERR_SHMLOCK: return true;
        default: return false;
    }
}

// The URI that opens the file as immutable (read without locks or a shared-memory
// file) when that reads exactly what is committed: the file is in write-ahead
// mode and its log is missing or empty, so everything committed is in the file
// itself. A log with content cannot be read without its shared memory: then
// `cause` says so.
std::optional<std::string> immutable_uri(sqlite3* db, std::string& cause) {
    const char* file = sqlite3_db_filename(db, "main");
    if (!file || !*file) return std::nullopt;
    std::FILE* f = std::fopen(file, "rbe");
    if (!f) return std::nullopt;
    unsigned char header[20] = {};
    const bool wal = std::fread(header, 1, sizeof header, f) == sizeof header && header[18] == 2 && header[19] == 2;
    std::fclose(f);
    if (!wal) return std::nullopt;
    std::error_code ec;
    const auto log_size = std::filesystem::file_size(std::string(file) + "-wal", ec);
    if (!ec && log_size > 0) {
        const std::filesystem::path dir = std::filesystem::path(file).parent_path();
        const int e = ::access(dir.c_str(), W_OK) != 0 ? errno : sqlite3_system_errno(db);
        cause =
            " (its write-ahead log holds changes, which cannot be read without the log's shared-memory file; "
            "that cannot be created in " +
            dir.string() + (e > 0 ? std::string(": ") + std::strerror(e) : "") + ")";
        return std::nullopt;
    }
    std::string uri = "file:";
    for (unsigned char c : std::string_view(file)) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            uri += hex;
        }
    }
    return uri + "?immutable=1";
}

#ifdef TARNWICK_TEST_SEAMS
// A call that never returns, as a query of a shape that FTS5 evaluates without
// coming back to the virtual machine: with the test seams built in, the query
// text TARNWICK_TEST_STALL_QUERY, once its statement runs, creates the file
// TARNWICK_TEST_STALL_MARK and then stays in the progress handler for good.
thread_local bool stall_armed = false;

void arm_stall(std::string_view query) {
    const char* stalled = std::getenv("TARNWICK_TEST_STALL_QUERY");
    stall_armed = stalled && *stalled && query == stalled;
}

void stall_if_armed() {
    if (!stall_armed) return;
    if (const char* mark = std::getenv("TARNWICK_TEST_STALL_MARK"); mark && *mark) {
        if (std::FILE* f = std::fopen(mark, "w")) std::fclose(f);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
#endif

// A full-text query past the shape bounds fails before FTS5 sees it.
Status<> admit(std::string_view query) {
    if (auto why = query_over_bounds(query)) return Error{"query too complex: " + *why, ErrorKind::too_complex};
#ifdef TARNWICK_TEST_SEAMS
    arm_stall(query);
#endif
    return Unit{};
}

// Room reserved up front for the rows of a page (the rest grows as needed).
std::size_t initial_rows(std::int64_t limit) { return static_cast<std::size_t>(std::min<std::int64_t>(limit, 10000)); }

// Tables of a few MB and more in huge pages where the system gives them: their
// random reads then miss the address translation cache far less often.
template <typename T>
struct HugePageAllocator {
    using value_type = T;
    static constexpr std::size_t kHuge = std::size_t{2} << 20;

    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHuge) return static_cast<T*>(::operator new(bytes));
        void* p = std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge);
        if (!p) throw std::bad_alloc();
        (void)::madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kHuge)
            ::operator delete(p);
        else
            std::free(p);
    }
    bool operator==(const HugePageAllocator&) const noexcept { return true; }
};

// The URLs of the table as 64-bit hashes with their rowids, in one table with
// open addressing: 16 bytes a slot, 32 MB for a million rows, where a set of
// the texts themselves took five times as much. A matching hash is only a
// candidate: the caller confirms it against the row's URL. Rows with one URL, or
// with URLs of one hash, each have their own slot.
class UrlIndex {
public:
    static std::uint64_t hash(std::string_view url) noexcept {
        const std::uint64_t h = std::hash<std::string_view>{}(url);
        return h == 0 ? 1 : h;  // 0 marks a free slot
    }

    void insert(std::uint64_t h, std::int64_t rowid) {
        if ((size_ + 1) * 2 > slots_.size()) grow();  // at most half full: short probes for new URLs
        place(slots_, Slot{h, rowid});
        ++size_;
    }

    // Whether `same(rowid)` holds for one of the rows whose hash is h.
    template <typename Same>
    bool find(std::uint64_t h, Same&& same) const {
        if (slots_.empty()) return false;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
            const Slot& s = slots_[i];
            if (s.hash == 0) return false;
            if (s.hash == h && same(s.rowid)) return true;
        }
    }

    void prefetch(std::uint64_t h) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<std::size_t>(h) & (slots_.size() - 1)]);
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::int64_t rowid = 0;
    };
    using Slots = std::vector<Slot, HugePageAllocator<Slot>>;

    static void place(Slots& slots, Slot s) {
        const std::size_t mask = slots.size() - 1;
        std::size_t i = static_cast<std::size_t>(s.hash) & mask;
        while (slots[i].hash != 0) i = (i + 1) & mask;
        slots[i] = s;
    }

    void grow() {
        Slots bigger(slots_.empty() ? 1024 : slots_.size() * 2);
        for (const Slot& s : slots_)
            if (s.hash != 0) place(bigger, s);
        slots_.swap(bigger);
    }

    Slots slots_;
    std::size_t size_ = 0;
};

}  // namespace

// Copies the write-ahead log into the database while a writer of many batches
// goes on, on a connection and a thread of its own: after each of the writer's
// commits, as much of the log as no reader still needs (a passive checkpoint,
// which never waits for a lock). The writer's own last checkpoint then has only
// the rest to copy, and the copying of the others overlaps its work.
class BackgroundCheckpoint {
public:
    static std::unique_ptr<BackgroundCheckpoint> start(const char* file) {
        sqlite3* db = nullptr;
        if (!file || !*file ||
            sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db);
            return nullptr;
        }
        // Waits for the disk as the writer's batches do: before copying, and after.
        sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        return std::unique_ptr<BackgroundCheckpoint>(new BackgroundCheckpoint(db));
    }

    // Finishes the copy under way, if any.
    ~BackgroundCheckpoint() {
        {
            MutexLock lock(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        thread_.join();
        sqlite3_close_v2(db_);
    }
    BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
    BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;

    // The writer committed: there is more log to copy.
    void committed() {
        {
            MutexLock lock(mu_);
            due_ = true;
        }
        cv_.notify_one();
    }

private:
    explicit BackgroundCheckpoint(sqlite3* db) : db_(db), thread_([this] { run(); }) {}

    void run() {
        while (next()) sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }

    // Waits until a copy is due (true) or the checkpoint stops (false).
    bool next() {
        MutexLock lock(mu_);
        while (!due_ && !stop_) cv_.wait(lock);
        if (stop_) return false;
        due_ = false;
        return true;
    }

    sqlite3* db_;
    Mutex mu_;
    CondVar cv_;
    bool due_ TW_GUARDED_BY(mu_) = false;
    bool stop_ TW_GUARDED_BY(mu_) = false;
    std::thread thread_;  // last: it starts once the rest is set
};

// ---- Storage ----

struct Storage::Impl {
    sqlite3* db = nullptr;
    // The URL index behind url_exists; empty optional until first use or after a
    // change that it cannot follow (a delete, a rollback).
    std::optional<UrlIndex> urls;
    std::int64_t data_version = 0;  // of the other connections, when urls was loaded
    std::int64_t own_changes = 0;   // sqlite3_total_changes64 after our own last write
    bool batch = false;
    // Inside a batch no other connection can commit: once the index is known to be
    // current there, it stays so until the batch ends.
    bool current_in_batch = false;
    // Statements of the import's hot path, prepared once per connection.
    sqlite3_stmt* insert_stmt = nullptr;
    sqlite3_stmt* update_stmt = nullptr;
    sqlite3_stmt* version_stmt = nullptr;
    sqlite3_stmt* url_of_stmt = nullptr;
    std::function<bool()> stop;  // see set_stop_check
    CreatedAtFormatter created_at;
    std::string restore;                               // the settings begin_bulk_writes changed, as SQL; empty outside
    std::unique_ptr<BackgroundCheckpoint> checkpoint;  // between begin_ and end_bulk_writes

    static int on_progress(void* self) {
#ifdef TARNWICK_TEST_SEAMS
        stall_if_armed();
#endif
        auto* m = static_cast<Impl*>(self);
        return m->stop && m->stop() ? 1 : 0;
    }

    ~Impl() {
        checkpoint.reset();
        sqlite3_finalize(insert_stmt);
        sqlite3_finalize(update_stmt);
        sqlite3_finalize(version_stmt);
        sqlite3_finalize(url_of_stmt);
        sqlite3_close_v2(db);
    }

    // After a write of the store: a failed write inside a batch may have made
    // SQLite roll the batch back, taking the rows the set has seen with it.
    void after_write(bool tracked) {
        if (batch && sqlite3_get_autocommit(db)) {
            batch = false;
            current_in_batch = false;
            urls.reset();
        }
        if (tracked) own_changes = sqlite3_total_changes64(db);
    }

    std::optional<std::int64_t> read_data_version() {
        auto s = Stmt::kept(db, "PRAGMA data_version", version_stmt);
        if (!s) return std::nullopt;
        auto v = single_int(db, *s);
        if (!v) return std::nullopt;
        return *v;
    }

    bool load_urls() {
        auto version = read_data_version();
        if (!version) return false;
        auto s = Stmt::prepare(db, "SELECT rowid, url FROM bookmarks");
        if (!s) return false;
        UrlIndex index;
        int rc;
        while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
            if (sqlite3_column_type(s->get(), 1) == SQLITE_TEXT)
                index.insert(UrlIndex::hash(text_of(s->get(), 1)), sqlite3_column_int64(s->get(), 0));
        }
        if (rc != SQLITE_DONE) return false;
        urls = std::move(index);
        data_version = *version;
        own_changes = sqlite3_total_changes64(db);
        current_in_batch = batch;
        return true;
    }

    static std::string_view text_of(sqlite3_stmt* s, int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
        return {p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col))};
    }

    // Whether the row `rowid` holds exactly this URL.
    bool row_has_url(std::int64_t rowid, std::string_view url) {
        auto s = Stmt::kept(db, "SELECT url FROM bookmarks WHERE rowid = ?", url_of_stmt);
        if (!s) return false;
        s->bind_int(1, rowid);
        return sqlite3_step(s->get()) == SQLITE_ROW && sqlite3_column_type(s->get(), 0) == SQLITE_TEXT &&
               text_of(s->get(), 0) == url;
    }

    // Drops the index when another connection committed since it was loaded, or
    // this one wrote past the store. False when that cannot be told.
    bool refresh_urls() {
        if (!urls) return true;
        if (sqlite3_total_changes64(db) != own_changes) {
            urls.reset();
            return true;
        }
        if (batch && current_in_batch) return true;
        auto v = read_data_version();
        if (!v) return false;
        if (*v != data_version)
            urls.reset();
        else
            current_in_batch = batch;
        return true;
    }
};

Storage::Storage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Storage::Storage(Storage&&) noexcept = default;
Storage& Storage::operator=(Storage&&) noexcept = default;
Storage::~Storage() = default;

sqlite3* Storage::connection() const noexcept { return impl_ ? impl_->db : nullptr; }

namespace {

// Opens the connection and sets what every connection of the store has.
Status<> connect(const char* name, int flags, const StorageOptions& options, sqlite3*& db) {
    // A Storage is used by one thread at a time (shared ones sit behind their
    // owner's lock), so the connection needs no mutex of its own.
    const int rc = sqlite3_open_v2(name, &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return Error{(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + open_cause(name, db), sqlite::error_kind(rc)};
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (options.mmap_size > 0) {
        const std::string pragma = "PRAGMA mmap_size=" + std::to_string(options.mmap_size);
        sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
    }
    if (options.cache_kib > 0) {
        const std::string pragma = "PRAGMA cache_size=-" + std::to_string(options.cache_kib);
        sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
    }
    return Unit{};
}

}  // namespace

namespace {
// SQLite's memory statistics take one process-wide mutex on every allocation,
// so that statements on different threads would run one at a time. Nothing here
// reads them. The setting takes only before SQLite's first use in the process.
void configure_sqlite() {
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
}
}  // namespace

Result<Storage> Storage::open(const std::filesystem::path& path, StorageOptions options) {
    configure_sqlite();
    const std::string& name = path.native();
    // SQLite takes an empty name for a private temporary database, whose rows
    // are gone when it closes.
    if (name.empty()) return Error{"the database path is empty"};
    if (name.find('\0') != std::string::npos)
        return Error{"nul byte found in provided data at position: " + std::to_string(name.find('\0'))};
    auto impl = std::make_unique<Impl>();
    TW_TRY(connect(name.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, options, impl->db));
    // The schema work is the first read of the file.
    if (auto ready = schema::prepare(impl->db); !ready) {
        const int code = sqlite3_extended_errcode(impl->db);
        if (!shared_memory_failure(code)) return ready.error();
        std::string cause = system_cause(impl->db);
        auto uri = immutable_uri(impl->db, cause);
        if (!uri) return Error{ready.error().message + cause, ready.error().kind};
        // A store in a read-only directory or on a read-only mount: nobody can
        // write it there, so it is read as it lies.
        sqlite3_close_v2(impl->db);
        impl->db = nullptr;
        TW_TRY(connect(uri->c_str(), SQLITE_OPEN_READONLY, options, impl->db));
        if (auto again = schema::prepare(impl->db); !again) return again.error();
    } else {
        choose_journal_mode(impl->db);
    }
    sqlite3_progress_handler(impl->db, kProgressSteps, &Impl::on_progress, impl.get());
    return Storage(std::move(impl));
}

bool Storage::url_exists(std::string_view url) {
    Impl& m = *impl_;
    // A commit of another connection, or a write on this connection that did not
    // go through the store, makes the index stale: load it again.
    if (!m.refresh_urls()) return false;
    if (!m.urls && !m.load_urls()) {
        // Fall back to the plain statement.
        auto s = Stmt::prepare(m.db, kUrlExists);
        if (!s) return false;
        s->bind_text(1, url);
        auto n = single_int(m.db, *s);
        return n && *n > 0;
    }
    return m.urls->find(UrlIndex::hash(url), [&](std::int64_t rowid) { return m.row_has_url(rowid, url); });
}

void Storage::prefetch_url(std::string_view url) const noexcept {
    if (impl_->urls) impl_->urls->prefetch(UrlIndex::hash(url));
}

namespace {

// Every row of the rowid range [first, last] that `sql` selects as (rowid, url),
// in rowid order, until `row` returns false; a URL that is not text is passed over.
Status<> visit_url_rows(sqlite3* db, const char* sql, std::int64_t first, std::int64_t last,
                        const std::function<bool(std::int64_t rowid, std::string_view url)>& row) {
    auto s = Stmt::prepare(db, sql);
    if (!s) return s.error();
    s->bind_int(1, first);
    s->bind_int(2, last);
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        if (sqlite3_column_type(s->get(), 1) != SQLITE_TEXT) continue;
        if (!row(sqlite3_column_int64(s->get(), 0), *column_text(s->get(), 1))) return Unit{};
    }
    if (rc != SQLITE_DONE) return sqlite::last_error(db);
    return Unit{};
}

}  // namespace

Status<> Storage::visit_urls(std::int64_t first, std::int64_t last,
                             const std::function<bool(std::int64_t rowid, std::string_view url)>& row) {
    return visit_url_rows(impl_->db, "SELECT rowid, url FROM bookmarks WHERE rowid BETWEEN ? AND ? ORDER BY rowid",
                          first, last, row);
}

Result<std::int64_t> Storage::insert_bookmark(const BookmarkRecord& record) {
    Impl& m = *impl_;
    auto s = Stmt::kept(m.db, kInsert, m.insert_stmt);
    if (!s) return s.error();
    // The record and the time's text outlive the statement's run.
    constexpr auto kNoCopy = Stmt::Copy::no;
    s->bind_text(1, record.title, kNoCopy);
    s->bind_text(2, record.url, kNoCopy);
    s->bind_opt(3, record.description, kNoCopy);
    s->bind_text(4, record.source, kNoCopy);
    s->bind_opt(5, record.content, kNoCopy);
    s->bind_opt(6, record.tags, kNoCopy);
    s->bind_text(7, m.created_at(std::chrono::system_clock::now()), kNoCopy);
    const bool tracked = m.urls && sqlite3_total_changes64(m.db) == m.own_changes;
    if (sqlite3_step(s->get()) != SQLITE_DONE) {
        Error e = sqlite::last_error(m.db);
        m.after_write(tracked);
        return e;
    }
    const std::int64_t rowid = sqlite3_last_insert_rowid(m.db);
    if (tracked) m.urls->insert(UrlIndex::hash(record.url), rowid);
    m.after_write(tracked);
    return rowid;
}

Result<std::int64_t> Storage::update_content(std::int64_t rowid, const std::optional<std::string>& content,
                                             const std::optional<std::string>& tags) {
    Impl& m = *impl_;
    auto s = Stmt::kept(m.db, kUpdate, m.update_stmt);
    if (!s) return s.error();
    s->bind_opt(1, content, Stmt::Copy::no);  // the page text is not copied
    s->bind_opt(2, tags, Stmt::Copy::no);
    s->bind_int(3, rowid);
    const bool tracked = m.urls && sqlite3_total_changes64(m.db) == m.own_changes;
    auto r = run_change(m.db, *s);
    m.after_write(tracked);  // URLs are unchanged
    return r;
}

Result<std::int64_t> Storage::delete_bookmark(std::int32_t id) {
    Impl& m = *impl_;
    auto s = Stmt::prepare(m.db, kDelete);
    if (!s) return s.error();
    s->bind_int(1, id);
    auto r = run_change(m.db, *s);
    if (r && *r == 0) {
        if (auto damaged = schema::check_deleted(m.db, id); !damaged) r = damaged.error();
    }
    m.urls.reset();  // another row may hold the same URL; load again on next use
    m.after_write(false);
    return r;
}

Status<> Storage::visit_bookmarks(std::size_t page, std::size_t page_size, PageText text,
                                  const std::function<void(const BookmarkRecord&)>& row) {
    auto bounds = page_bounds(page, page_size);
    if (!bounds) return Unit{};
    sqlite3* db = impl_->db;
    auto s = Stmt::prepare(db, text == PageText::read ? kList : kListNoText);
    if (!s) return s.error();
    s->bind_int(1, bounds->limit);
    s->bind_int(2, bounds->offset);
    BookmarkRecord r;
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        if (auto st = read_record(s->get(), text, r); !st) return st.error();
        row(r);
    }
    if (rc != SQLITE_DONE) return sqlite::last_error(db);
    return Unit{};
}

Result<std::vector<BookmarkRecord>> Storage::list_bookmarks(std::size_t page, std::size_t page_size, PageText text) {
    std::vector<BookmarkRecord> out;
    if (auto bounds = page_bounds(page, page_size)) out.reserve(initial_rows(bounds->limit));
    auto st = visit_bookmarks(page, page_size, text, [&](const BookmarkRecord& r) { out.push_back(r); });
    if (!st) return st.error();
    return out;
}

Result<std::int64_t> Storage::count_bookmarks() {
    auto s = Stmt::prepare(impl_->db, kCount);
    if (!s) return s.error();
    return single_int(impl_->db, *s);
}

Result<std::int64_t> Storage::count_matching(std::string_view query) {
    TW_TRY(admit(query));
    auto s = Stmt::prepare(impl_->db, kCountMatching);
    if (!s) return s.error();
    s->bind_text(1, query);
    auto n = single_int(impl_->db, *s);
    if (!n) return schema::index_error(impl_->db);
    return n;
}

namespace {

// One page through the one ranked statement.
Result<RankedPage> search_single(sqlite3* db, std::string_view query, const Page& bounds, PageText text) {
    auto s = Stmt::prepare(db, text == PageText::read ? kSearch : kSearchNoText);
    if (!s) return s.error();
    s->bind_text(1, query);
    s->bind_int(2, bounds.limit);
    s->bind_int(3, bounds.offset);
    RankedPage out;
    out.rows.reserve(initial_rows(bounds.limit));
    out.ranks.reserve(initial_rows(bounds.limit));
    std::int64_t stepped = 0;
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        ++stepped;
        const int rank_type = sqlite3_column_type(s->get(), 8);
        if (rank_type != SQLITE_FLOAT && rank_type != SQLITE_INTEGER) continue;
        if (!read_record(s->get(), text, out.rows.emplace_back())) {
            out.rows.pop_back();
            continue;
        }
        out.ranks.push_back(sqlite3_column_double(s->get(), 8));
    }
    // A query the full-text engine rejects fails on the first step; a damaged
    // index fails on the row it cannot read: either is reported, never a page
    // cut short. A short page may also come from an index that lost its terms.
    if (rc != SQLITE_DONE) return schema::index_error(db);
    if (stepped < bounds.limit) TW_TRY(schema::check_index(db));
    return out;
}

// The best rows of one rowid range, ordered by SQLite's own sorter (which keeps
// only the LIMIT best) rather than by the full-text table's rank order (which
// ranks and sorts every match before the first row comes back).
constexpr const char* kRankRange =
    "SELECT rowid, bm25(bookmarks) FROM bookmarks WHERE bookmarks MATCH ? AND rowid BETWEEN ? AND ? "
    "ORDER BY bm25(bookmarks), rowid LIMIT ?";
constexpr const char* kRowById =
    "SELECT rowid, title, url, description, source, content, tags, created_at FROM bookmarks WHERE rowid = ?";
constexpr const char* kRowByIdNoText =
    "SELECT rowid, title, url, description, source, NULL, tags, created_at FROM bookmarks WHERE rowid = ?";
constexpr const char* kFirstRowid = "SELECT rowid FROM bookmarks ORDER BY rowid LIMIT 1";
constexpr const char* kLastRowid = "SELECT rowid FROM bookmarks ORDER BY rowid DESC LIMIT 1";
// The full-text index's totals (rows and tokens, what the ranks are computed
// from) and its structure record, which every commit to the table rewrites:
// equal on two connections when both read the same state of the table.
constexpr const char* kIndexState = "SELECT id, block FROM bookmarks_data WHERE id IN (1, 10) ORDER BY id";

struct Ranked {
    double rank;
    std::int64_t rowid;
    bool operator<(const Ranked& o) const { return rank < o.rank || (rank == o.rank && rowid < o.rowid); }
};

// bm25() with each row's length read from an array instead of the index's
// length table (a B-tree lookup per match, about half of bm25()'s cost): the
// same statistics, the same constants and the same floating-point steps in the
// same order, so that the value is the very same double. The lengths are read
// in one pass per state of the index and shared by the connections that rank
// in that state.
constexpr const char* kRankFunction = "tarnwick_bm25";
constexpr const char* kLengthsType = "tarnwick_row_lengths";
constexpr const char* kRankRangeCached =
    "SELECT rowid, tarnwick_bm25(bookmarks, ?5) FROM bookmarks WHERE bookmarks MATCH ?1 AND rowid BETWEEN ?2 AND ?3 "
    "ORDER BY 2, rowid LIMIT ?4";
constexpr const char* kRowLengths = "SELECT id, sz FROM bookmarks_docsize ORDER BY id";
constexpr const char* kRowidSpan = "SELECT min(id), max(id), count(*) FROM bookmarks_docsize";

// The tokens of each row, summed over the indexed columns, by rowid.
struct RowLengths {
    std::string state;  // the file and the state of its index they were read in
    std::int64_t first = 0;
    std::vector<std::int32_t> tokens;  // -1: no row (or one whose record did not read)
};

// A varint of the full-text index's records (SQLite's own format).
bool read_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 9; ++i) {
        if (p == end) return false;
        const unsigned char c = *p++;
        if (i == 8) {
            out = (out << 8) | c;
            return true;
        }
        out = (out << 7) | (c & 0x7f);
        if (!(c & 0x80)) return true;
    }
    return true;
}

// Reads the lengths in the current transaction; null when the rowids are too
// sparse for an array or the table does not read.
std::shared_ptr<const RowLengths> read_row_lengths(sqlite3* db, std::string state) {
    auto span = Stmt::prepare(db, kRowidSpan);
    if (!span || sqlite3_step(span->get()) != SQLITE_ROW) return nullptr;
    const std::int64_t lo = sqlite3_column_int64(span->get(), 0), hi = sqlite3_column_int64(span->get(), 1);
    const std::int64_t rows = sqlite3_column_int64(span->get(), 2);
    if (rows == 0 || hi < lo || hi - lo >= 4 * rows + 4096) return nullptr;
    auto out = std::make_shared<RowLengths>();
    out->state = std::move(state);
    out->first = lo;
    out->tokens.assign(static_cast<std::size_t>(hi - lo + 1), -1);
    auto s = Stmt::prepare(db, kRowLengths);
    if (!s) return nullptr;
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        const std::int64_t id = sqlite3_column_int64(s->get(), 0);
        if (id < lo || id > hi) return nullptr;
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s->get(), 1));
        const unsigned char* end = p + sqlite3_column_bytes(s->get(), 1);
        std::uint64_t sum = 0;
        bool whole = p != nullptr;
        for (std::size_t col = 0; whole && col < schema::kDataColumns.size(); ++col) {
            std::uint64_t n = 0;
            whole = read_varint(p, end, n);
            // "id" and "created_at" are not indexed: they hold no tokens.
            if (col != 0 && col != 7) sum += n;
        }
        if (whole && sum <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            out->tokens[static_cast<std::size_t>(id - lo)] = static_cast<std::int32_t>(sum);
    }
    if (rc != SQLITE_DONE) return nullptr;
    return out;
}

// The lengths of the index state `state` of the database file of `db`, read
// through `db` (inside the transaction that read the state) when the last ones
// read are of another state or file. None for a database without a file.
std::shared_ptr<const RowLengths> row_lengths(sqlite3* db, const std::string& state) {
    const char* file = sqlite3_db_filename(db, "main");
    if (!file || !*file) return nullptr;
    std::string key = std::string(file) + '\0' + state;
    static std::mutex mutex;
    static std::shared_ptr<const RowLengths> latest;
    std::lock_guard lock(mutex);
    if (!latest || latest->state != key) latest = read_row_lengths(db, std::move(key));
    return latest;
}

// What bm25() computes once per statement: the IDF of each phrase and the
// average row length.
struct Bm25Statistics {
    double avgdl = 0;
    std::vector<double> idf;
    std::vector<double> freq;  // per row, reused
};

int count_hit(const Fts5ExtensionApi*, Fts5Context*, void* n) {
    ++*static_cast<sqlite3_int64*>(n);
    return SQLITE_OK;
}

int bm25_statistics(const Fts5ExtensionApi* api, Fts5Context* fts, Bm25Statistics*& out) {
    out = static_cast<Bm25Statistics*>(api->xGetAuxdata(fts, 0));
    if (out) return SQLITE_OK;
    auto p = std::make_unique<Bm25Statistics>();
    const int phrases = api->xPhraseCount(fts);
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK) p->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
    p->idf.assign(static_cast<std::size_t>(phrases), 0.0);
    p->freq.assign(static_cast<std::size_t>(phrases), 0.0);
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        sqlite3_int64 hits = 0;
        rc = api->xQueryPhrase(fts, i, &hits, count_hit);
        if (rc == SQLITE_OK) {
            double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
            if (idf <= 0.0) idf = 1e-6;
            p->idf[static_cast<std::size_t>(i)] = idf;
        }
    }
    if (rc != SQLITE_OK) return rc;
    out = p.get();
    return api->xSetAuxdata(fts, p.release(), [](void* d) { delete static_cast<Bm25Statistics*>(d); });
}

void bm25_cached(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n, sqlite3_value** args) {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const auto* lengths =
        n > 0 ? static_cast<const RowLengths*>(sqlite3_value_pointer(args[0], kLengthsType)) : nullptr;
    Bm25Statistics* stats = nullptr;
    int rc = bm25_statistics(api, fts, stats);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    // Each phrase's hits in the row: what bm25() adds up from the row's
    // instances, one 1.0 for each.
    const std::size_t phrases = stats->idf.size();
    for (std::size_t i = 0; i < phrases; ++i) {
        double f = 0.0;
        Fts5PhraseIter it;
        int col = 0, off = 0;
        rc = api->xPhraseFirst(fts, static_cast<int>(i), &it, &col, &off);
        if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
        for (; col >= 0; api->xPhraseNext(fts, &it, &col, &off)) f += 1.0;
        stats->freq[i] = f;
    }
    double D = 0.0;
    const std::int64_t rowid = api->xRowid(fts);
    if (lengths && rowid >= lengths->first &&
        rowid - lengths->first < static_cast<std::int64_t>(lengths->tokens.size()) &&
        lengths->tokens[static_cast<std::size_t>(rowid - lengths->first)] >= 0) {
        D = static_cast<double>(lengths->tokens[static_cast<std::size_t>(rowid - lengths->first)]);
    } else {
        int tokens = 0;
        rc = api->xColumnSize(fts, -1, &tokens);
        if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
        D = static_cast<double>(tokens);
    }
    double score = 0.0;
    for (std::size_t i = 0; i < phrases; ++i) {
        const double f = stats->freq[i];
        score += stats->idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / stats->avgdl)));
    }
    sqlite3_result_double(ctx, -1.0 * score);
}

// Registers the rank function on a connection; false when its full-text
// module does not give its interface.
bool register_rank_function(sqlite3* db) {
    fts5_api* api = nullptr;
    auto s = Stmt::prepare(db, "SELECT fts5(?1)");
    if (!s) return false;
    sqlite3_bind_pointer(s->get(), 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(s->get());
    return api && api->iVersion >= 2 &&
           api->xCreateFunction(api, kRankFunction, nullptr, &bm25_cached, nullptr) == SQLITE_OK;
}

// One range of a ranking in parts, with the state of the index it was read in.
struct Part {
    std::int64_t first = 0, last = -1;          // the rowid range
    std::shared_ptr<const RowLengths> lengths;  // null: ranked by bm25() itself
    std::string state;
    std::vector<Ranked> best;
    std::optional<Error> error;
};

Status<> read_index_state(sqlite3* db, std::string& out) {
    auto s = Stmt::prepare(db, kIndexState);
    if (!s) return s.error();
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        out += std::to_string(sqlite3_column_int64(s->get(), 0));
        out += ':';
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s->get(), 1));
        out.append(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s->get(), 1)));
        out += ';';
    }
    if (rc != SQLITE_DONE) return sqlite::last_error(db);
    return Unit{};
}

// The ranking statement of a part: with the cached lengths when it has them
// and the connection takes the rank function, else bm25() itself.
Result<Stmt> prepare_rank(sqlite3* db, Part& part) {
    if (part.lengths) {
        auto s = Stmt::prepare(db, kRankRangeCached);
        if (s.ok()) return s;
        if (register_rank_function(db)) {
            auto again = Stmt::prepare(db, kRankRangeCached);
            if (again.ok()) return again;
        }
        part.lengths = nullptr;
    }
    return Stmt::prepare(db, kRankRange);
}

// Ranks the part's range, inside a read transaction that the caller has begun
// (and read the index state in).
void rank_part(sqlite3* db, std::string_view query, std::int64_t limit, Part& part) {
    auto fail = [&](Error e) { part.error = std::move(e); };
    auto s = prepare_rank(db, part);
    if (!s) return fail(s.error());
    if (part.lengths)
        sqlite3_bind_pointer(s->get(), 5, const_cast<RowLengths*>(part.lengths.get()), kLengthsType, nullptr);
    s->bind_text(1, query);
    s->bind_int(2, part.first);
    s->bind_int(3, part.last);
    s->bind_int(4, limit);
    part.best.reserve(initial_rows(limit));
    int rc;
    while ((rc = sqlite3_step(s->get())) == SQLITE_ROW) {
        const int rank_type = sqlite3_column_type(s->get(), 1);
        if (rank_type != SQLITE_FLOAT && rank_type != SQLITE_INTEGER) continue;
        part.best.push_back(Ranked{sqlite3_column_double(s->get(), 1), sqlite3_column_int64(s->get(), 0)});
    }
    if (rc != SQLITE_DONE) fail(sqlite::last_error(db));
}

// A read transaction for the length of a scope (ended with COMMIT: it wrote nothing).
struct ReadTransaction {
    sqlite3* db;
    bool open;
    explicit ReadTransaction(sqlite3* d) : db(d), open(exec(db, "BEGIN").ok()) {}
    ~ReadTransaction() {
        if (open) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
};

std::optional<std::int64_t> one_rowid(sqlite3* db, const char* sql) {
    auto s = Stmt::prepare(db, sql);
    if (!s || sqlite3_step(s->get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(s->get(), 0);
}

// The page through ranking in parts on `db` and the helpers. nullopt when the
// parts did not read one state of the store; the caller then runs the one
// statement, in the transaction it has begun for the call.
std::optional<Result<RankedPage>> search_in_parts(sqlite3* db, std::span<Storage* const> helpers,
                                                  std::string_view query, const Page& bounds, PageText text,
                                                  bool read_lengths) {
    Part own;
    if (auto st = read_index_state(db, own.state); !st) return Result<RankedPage>(st.error());
    if (read_lengths) own.lengths = row_lengths(db, own.state);
    const auto lo = one_rowid(db, kFirstRowid), hi = one_rowid(db, kLastRowid);
    if (!lo || !hi) return std::nullopt;
    const std::int64_t limit = bounds.offset + bounds.limit;
    // Even rowid ranges: rowids grow as rows are added, so each range holds a
    // stretch of the store's history, and a word's matches spread over them.
    const auto span = static_cast<unsigned __int128>(*hi - *lo) + 1;
    const std::size_t n = static_cast<std::size_t>(std::min<unsigned __int128>(helpers.size() + 1, span));
    std::vector<Part> parts(n - 1);
    auto start_of = [&](std::size_t i) { return *lo + static_cast<std::int64_t>(span * i / n); };
    own.first = start_of(0);
    own.last = start_of(1) - 1;
    std::vector<std::thread> threads;
    threads.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i].first = start_of(i + 1);
        parts[i].last = i + 2 == n ? *hi : start_of(i + 2) - 1;
        parts[i].lengths = own.lengths;
        threads.emplace_back([&, i, helper = helpers[i]->connection()] {
            ReadTransaction txn(helper);
            auto state = txn.open ? read_index_state(helper, parts[i].state) : Status<>(sqlite::last_error(helper));
            if (!state) {
                parts[i].error = state.error();
                return;
            }
            rank_part(helper, query, limit, parts[i]);
        });
    }
    if (n == 1) own.last = *hi;
    rank_part(db, query, limit, own);
    for (auto& t : threads) t.join();
    if (own.error) return Result<RankedPage>(*own.error);
    for (auto& p : parts) {
        if (p.error) return Result<RankedPage>(*p.error);
    }
    for (auto& p : parts) {
        if (p.state != own.state) return std::nullopt;
    }
    std::vector<Ranked> all = std::move(own.best);
    for (auto& p : parts) all.insert(all.end(), p.best.begin(), p.best.end());
    std::sort(all.begin(), all.end());
    RankedPage out;
    if (static_cast<std::uint64_t>(bounds.offset) >= all.size()) return Result<RankedPage>(std::move(out));
    const auto end = all.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(all.size(), limit));
    auto s = Stmt::prepare(db, text == PageText::read ? kRowById : kRowByIdNoText);
    if (!s) return Result<RankedPage>(s.error());
    out.rows.reserve(static_cast<std::size_t>(end - all.begin() - bounds.offset));
    for (auto it = all.begin() + bounds.offset; it != end; ++it) {
        s->bind_int(1, it->rowid);
        const int rc = sqlite3_step(s->get());
        if (rc == SQLITE_ROW && read_record(s->get(), text, out.rows.emplace_back())) {
            out.ranks.push_back(it->rank);
        } else if (rc == SQLITE_ROW) {
            out.rows.pop_back();
        } else if (rc != SQLITE_DONE) {
            // As with the one statement: a row that cannot be read is reported.
            return Result<RankedPage>(schema::index_error(db));
        }
        sqlite3_reset(s->get());
    }
    return Result<RankedPage>(std::move(out));
}

}  // namespace

Result<RankedPage> Storage::search_bookmarks(std::string_view query, std::size_t page, std::size_t page_size,
                                             PageText text, const RankHelpers& helpers) {
    TW_TRY(admit(query));
    auto bounds = page_bounds(page, page_size);
    if (!bounds) return RankedPage{};
    sqlite3* db = impl_->db;
    if (helpers.connections.empty() || bounds->limit == 0 || !sqlite3_get_autocommit(db))
        return search_single(db, query, *bounds, text);
    std::int64_t matches = helpers.matches;
    if (matches < 0) {
        auto n = count_matching(query);
        if (!n) return search_single(db, query, *bounds, text);
        matches = *n;
    }
    // A part returns as many rows as the page reaches (the offset included): a
    // page far into the results gains nothing from parts.
    if (matches < helpers.min_matches || bounds->offset > matches / 2 - bounds->limit)
        return search_single(db, query, *bounds, text);
    ReadTransaction txn(db);
    if (!txn.open) return sqlite::last_error(db);
    if (auto r = search_in_parts(db, helpers.connections, query, *bounds, text, matches >= helpers.lengths_from))
        return std::move(*r);
    return search_single(db, query, *bounds, text);
}

void Storage::begin_bulk_writes() {
    sqlite3* db = impl_->db;
    auto s = Stmt::prepare(db, "PRAGMA journal_mode");
    if (!s || sqlite3_step(s->get()) != SQLITE_ROW || Impl::text_of(s->get(), 0) != "wal") return;
    auto value = [&](const char* pragma) -> std::optional<std::int64_t> {
        auto q = Stmt::prepare(db, pragma);
        if (!q) return std::nullopt;
        auto v = single_int(db, *q);
        return v ? std::optional<std::int64_t>(*v) : std::nullopt;
    };
    auto sync = value("PRAGMA synchronous");
    auto pages = value("PRAGMA wal_autocheckpoint");
    if (!sync || !pages) return;
    impl_->restore =
        "PRAGMA wal_autocheckpoint = " + std::to_string(*pages) + "; PRAGMA synchronous = " + std::to_string(*sync);
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr);
    impl_->checkpoint = BackgroundCheckpoint::start(sqlite3_db_filename(db, "main"));
}

void Storage::end_bulk_writes() {
    if (impl_->restore.empty()) return;
    impl_->checkpoint.reset();
    sqlite3* db = impl_->db;
    // The whole log, and the log file emptied, when no other connection is in the
    // way; without waiting for one that is, what can be copied (the rest follows
    // at a later checkpoint).
    sqlite3_busy_timeout(db, 0);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_exec(db, impl_->restore.c_str(), nullptr, nullptr, nullptr);
    impl_->restore.clear();
}

Status<> Storage::begin_batch() {
    Impl& m = *impl_;
    if (!sqlite3_get_autocommit(m.db)) return Error{"cannot start a transaction within a transaction"};
    auto r = exec(m.db, "BEGIN IMMEDIATE");
    if (r) {
        m.batch = true;
        m.current_in_batch = false;
    }
    return r;
}

Status<> Storage::commit_batch() {
    Impl& m = *impl_;
    // The full-text index writes its pending segments at commit: changes of the
    // store's own, not a foreign write that the URL set would have to follow.
    const bool tracked = m.urls && sqlite3_total_changes64(m.db) == m.own_changes;
    auto r = exec(m.db, "COMMIT");
    if (r && m.checkpoint) m.checkpoint->committed();
    if (sqlite3_get_autocommit(m.db)) m.batch = m.current_in_batch = false;
    if (tracked) m.own_changes = sqlite3_total_changes64(m.db);
    return r;
}

Status<> Storage::rollback_batch() {
    Impl& m = *impl_;
    auto r = exec(m.db, "ROLLBACK");
    m.batch = m.current_in_batch = false;
    m.urls.reset();
    return r;
}

Result<std::int64_t> Storage::max_rowid() {
    auto s = Stmt::prepare(impl_->db, "SELECT rowid FROM bookmarks ORDER BY rowid DESC LIMIT 1");
    if (!s) return s.error();
    int rc = sqlite3_step(s->get());
    if (rc == SQLITE_DONE) return std::int64_t{0};
    if (rc != SQLITE_ROW) return sqlite::last_error(impl_->db);
    return static_cast<std::int64_t>(sqlite3_column_int64(s->get(), 0));
}

Status<> Storage::visit_rows_without_content(std::int64_t first, std::int64_t last,
                                             const std::function<void(std::int64_t, std::string_view)>& row) {
    return visit_url_rows(impl_->db,
                          "SELECT rowid, url FROM bookmarks WHERE rowid BETWEEN ? AND ? AND content IS NULL "
                          "ORDER BY rowid",
                          first, last, [&](std::int64_t rowid, std::string_view url) {
                              row(rowid, url);
                              return true;
                          });
}

void Storage::set_stop_check(std::function<bool()> stop) { impl_->stop = std::move(stop); }

bool Storage::in_batch() const noexcept { return impl_ && !sqlite3_get_autocommit(impl_->db); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Storage& storage) {
    auto r = storage.begin_batch();
    if (!r) return r.error();
    return Transaction(storage);
}

Transaction::Transaction(Transaction&& other) noexcept : storage_(std::exchange(other.storage_, nullptr)) {}

Transaction::~Transaction() {
    // A destructor has no one to report a failed rollback to.
    if (storage_ && storage_->in_batch()) (void)storage_->rollback_batch();
}

Status<> Transaction::commit() {
    if (!storage_) return Error{"transaction already finished"};
    auto r = storage_->commit_batch();
    if (r) storage_ = nullptr;
    return r;
}

// ---- created_at ----

std::string format_created_at(Timestamp t) { return format_utc_time(t, ' ', "+00:00"); }

std::string_view CreatedAtFormatter::operator()(Timestamp t) {
    const std::int64_t second = t.whole_seconds().time_since_epoch().count();
    if (!have_second_ || second != second_) {
        text_ = format_utc_time(Timestamp{t.whole_seconds()}, ' ', "");
        prefix_ = text_.size();
        second_ = second;
        have_second_ = true;
    }
    text_.resize(prefix_);
    auto frac = static_cast<std::uint32_t>(t.subseconds().count());
    if (frac != 0) {
        int digits = 9;
        if (frac % 1'000'000 == 0)
            frac /= 1'000'000, digits = 3;
        else if (frac % 1'000 == 0)
            frac /= 1'000, digits = 6;
        char buf[10];
        buf[0] = '.';
        for (int i = digits; i > 0; --i, frac /= 10) buf[i] = static_cast<char>('0' + frac % 10);
        text_.append(buf, static_cast<std::size_t>(digits) + 1);
    }
    text_ += "+00:00";
    return text_;
}

std::optional<Timestamp> parse_created_at(std::string_view text) { return parse_date_time_loose(text); }

}  // namespace tarnwick

/*
 * Keeps, in a small text file beside the store, the rowid ranges that this import still owes pages
 * for, and collects the ranges owed by imports whose processes are gone. Small helpers sort and
 * join ranges, test membership and read the "+"/"-" lines; write_whole replaces the file through a
 * temporary file, fsync and rename, then keeps a descriptor open for appending. The calls go in
 * order: begin_insert, take_over, start_fetch (which deletes the taken files once its own file is
 * written), done for each committed batch, then finish, which removes every file this object wrote
 * or took.
 */
#include "app/pending_fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/fd_io.hpp"
#include "common/stale_files.hpp"
#include "storage/storage.hpp"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The first line of every pending file; a text that does not start with it is read as owing
// nothing.
constexpr std::string_view kHeader = "tarnwick-pending 1\n";

struct Range {
    std::int64_t first, last;
};

// Sorted, with overlapping and adjacent ranges joined.
std::vector<Range> merged(std::vector<Range> r) {
    // Sorted by start so that each range can only join the last one kept; for example
    // {4,6},{1,3},{9,9} gives {1,6},{9,9}.
    std::sort(r.begin(), r.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    std::vector<Range> out;
    for (const Range& x : r) {
        // A kept range ending at the largest int64 already covers everything after it, and testing
        // it first keeps last + 1 from overflowing.
        if (!out.empty() &&
            (out.back().last == std::numeric_limits<std::int64_t>::max() || x.first <= out.back().last + 1))
            out.back().last = std::max(out.back().last, x.last);
        else
            out.push_back(x);
    }
    return out;
}

// upper_bound finds the first range starting after v, so the range before it is the only one that
// can hold v; with {1,6},{9,9} and v = 7 it lands on {9,9}, and {1,6} ends below 7, giving false.
bool in_ranges(const std::vector<Range>& sorted, std::int64_t v) {
    auto it =
        std::upper_bound(sorted.begin(), sorted.end(), v, [](std::int64_t x, const Range& r) { return x < r.first; });
    return it != sorted.begin() && std::prev(it)->last >= v;
}

// Leading spaces are skipped; on success s is left just after the digits, so the caller can read
// the next number or check for trailing text.
bool read_int(std::string_view& s, std::int64_t& v) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    return true;
}

// The owed and done ranges of a file's text; lines that do not read are skipped
// (a text without the header owes nothing).
void parse(std::string_view text, std::vector<Range>& owed, std::vector<Range>& done) {
    if (!text.starts_with(kHeader)) return;
    text.remove_prefix(kHeader.size());
    while (!text.empty()) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) break;  // a last line cut by a kill
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        // Only lines starting "+ " or "- " count; keeping the space in rest is harmless, since
        // read_int skips it.
        if (line.size() < 2 || (line[0] != '+' && line[0] != '-') || line[1] != ' ') continue;
        std::string_view rest = line.substr(1);
        Range r{};
        // Trailing text, a missing number or a reversed range drops the whole line, not the file.
        if (!read_int(rest, r.first) || !read_int(rest, r.last) || !rest.empty() || r.first > r.last) continue;
        (line[0] == '+' ? owed : done).push_back(r);
    }
}

std::string read_file(const fs::path& p) {
    std::string text;
    // O_NONBLOCK keeps the open from waiting should the name be a FIFO.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return text;
    // A text past the cap is cut to kMaxPendingFileBytes; a line cut in half then has no newline
    // and parse drops it.
    if (read_all(fd, kMaxPendingFileBytes, text) == EFBIG) text.resize(kMaxPendingFileBytes);
    ::close(fd);
    return text;
}

// Only a plain file path gets a pending file; URI names and ":memory:" get none, and an empty
// path_ then makes each method return at once.
bool is_plain_path(const fs::path& db_path) {
    const std::string& s = db_path.native();
    return !s.empty() && !s.starts_with("file:") && s != ":memory:";
}

}  // namespace

// A run goes on while the next rowid is at most one above the current one, so repeats stay in the
// run; [3,4,5,8,8] with '-' gives "- 3 5" and "- 8 8".
std::string rowid_range_lines(char sign, const std::vector<std::int64_t>& rowids) {
    std::string out;
    for (std::size_t i = 0; i < rowids.size();) {
        std::size_t j = i;
        while (j + 1 < rowids.size() && rowids[j + 1] <= rowids[j] + 1) ++j;
        out += fmt::format("{} {} {}\n", sign, rowids[i], rowids[j]);
        i = j + 1;
    }
    return out;
}

// The pid in the name makes each running import's file its own, and lets take_over tell the files
// of gone processes by it.
PendingFetch::PendingFetch(const fs::path& db_path) {
    if (!is_plain_path(db_path)) return;
    dir_ = db_path.parent_path();
    prefix_ = db_path.filename().native() + ".pending.";
    path_ = dir_ / (prefix_ + std::to_string(::getpid()));
}

PendingFetch::~PendingFetch() {
    if (fd_ >= 0) ::close(fd_);
}

// The append descriptor is closed first; should the write, fsync or rename fail, fd_ stays -1, so
// done() then writes nothing, and the old file, if any, is left as it was.
void PendingFetch::write_whole(const std::string& text) {
    if (path_.empty()) return;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    fs::path tmp = path_;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = write_all(fd, text) == 0 && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return;
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

// At the largest rowid nothing can be above it; otherwise, say max_rowid 41, the file owes "+ 42
// 9223372036854775807", every row the insert pass can add.
void PendingFetch::begin_insert(std::int64_t max_rowid) {
    if (max_rowid == std::numeric_limits<std::int64_t>::max()) return;
    write_whole(fmt::format("{}+ {} {}\n", kHeader, max_rowid + 1, std::numeric_limits<std::int64_t>::max()));
}

namespace {
// The runs of a queue as sorted, joined ranges.
std::vector<Range> ranges_of(const FetchQueue& q) {
    std::vector<Range> out;
    q.for_each_run([&](std::int64_t first, std::int64_t last) { out.push_back(Range{first, last}); });
    return merged(std::move(out));
}
}  // namespace

// A ".tmp" left by a dead process is an unfinished write_whole and is only deleted; each other
// stale file is renamed, read and searched for owed rows still without page text, leaving out rows
// marked done and rows of `own`.
FetchQueue PendingFetch::take_over(Storage& db, const FetchQueue& own) {
    FetchQueue jobs;
    if (path_.empty()) return jobs;
    const std::vector<Range> mine = ranges_of(own);
    std::vector<std::int64_t> rowids;
    unsigned n = 0;
    for (const fs::path& stale : files_of_gone_processes(dir_, prefix_)) {
        if (stale.native().ends_with(".tmp")) {
            ::unlink(stale.c_str());
            continue;
        }
        // Renamed to a name of ours first, so that of two imports starting at
        // once only one takes it (and it is found again should we die too).
        fs::path taken = dir_ / fmt::format("{}{}.taken.{}", prefix_, static_cast<long>(::getpid()), n++);
        if (std::rename(stale.c_str(), taken.c_str()) != 0) continue;
        std::vector<Range> owed, done;
        parse(read_file(taken), owed, done);
        done = merged(std::move(done));
        bool ok = true;
        for (const Range& r : merged(std::move(owed))) {
            auto st = db.visit_rows_without_content(r.first, r.last, [&](std::int64_t rowid, std::string_view) {
                if (in_ranges(done, rowid) || in_ranges(mine, rowid)) return;
                rowids.push_back(rowid);
            });
            if (!st) ok = false;
        }
        // A file whose rows could not be read stays, under our name, for a later import.
        if (ok) taken_.push_back(std::move(taken));
    }
    // Files may owe the same rows, so the rowids are sorted and repeats removed before they become
    // jobs.
    std::sort(rowids.begin(), rowids.end());
    rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
    for (std::int64_t rowid : rowids) jobs.push(rowid);
    return jobs;
}

// The file is rewritten with the exact job ranges; the taken files are deleted only once this
// succeeded (fd_ open), otherwise they stay for a later import.
void PendingFetch::start_fetch(const FetchQueue& jobs) {
    if (path_.empty()) return;
    std::string text(kHeader);
    for (const Range& r : ranges_of(jobs)) text += fmt::format("+ {} {}\n", r.first, r.last);
    write_whole(text);
    // Our file now owes what the files taken over owed.
    if (fd_ >= 0) remove_taken();
}

// Appends "-" lines for the batch; rowid_range_lines needs the rowids sorted to find their runs.
void PendingFetch::done(std::vector<std::int64_t>& rowids) {
    if (fd_ < 0 || rowids.empty()) return;
    std::sort(rowids.begin(), rowids.end());
    (void)write_all(fd_, rowid_range_lines('-', rowids));  // a lost line only means a page tried again
}

// Both this process's file and the taken ones are deleted, so nothing is owed any more.
void PendingFetch::finish() {
    if (path_.empty()) return;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    ::unlink(path_.c_str());
    remove_taken();
}

void PendingFetch::remove_taken() {
    for (const auto& p : taken_) ::unlink(p.c_str());
    taken_.clear();
}

}  // namespace tarnwick

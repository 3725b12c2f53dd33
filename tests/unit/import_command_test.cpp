#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/fetch_phase.hpp"
#include "app/import_command.hpp"
#include "app/pending_fetch.hpp"
#include "app/progress.hpp"
#include "loopback_server.hpp"
#include "stderr_capture.hpp"
#include "storage/storage.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

// Answers are 1-based indices separated by commas, with spaces allowed around them and '+' allowed
// in front. Empty, non-numeric, out-of-range and overflowing fields are skipped one at a time
// ("1,,x,4" gives p1 and p4). Repeats keep their place, and "4 2" yields nothing.
TEST(ProfileSelection, TypedAnswers) {
    const std::vector<fs::path> p{"/p1", "/p2", "/p3", "/p4"};
    struct Case {
        const char* answer;
        std::vector<fs::path> chosen;
    };
    const Case cases[] = {
        {"1 , 3", {"/p1", "/p3"}},
        {"0,5", {}},
        {"+2", {"/p2"}},
        {"-1", {}},
        {"+", {}},
        {"2,2", {"/p2", "/p2"}},
        {"2,1,2", {"/p2", "/p1", "/p2"}},
        {"1,,x,4", {"/p1", "/p4"}},
        {"99999999999999999999999", {}},
        {"4 2", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_profile_selection(c.answer, p), c.chosen) << c.answer;
}

TEST(ProgressRender, TemplateShape) {
    // The bar is 40 cells wide: 10 of 40 fills 10 '#', and 3725 s shows as 01:02:05.
    std::string plain = ProgressBar::render(10, 40, std::chrono::seconds(3725), 2, false, "✓ inserted", false);
    EXPECT_EQ(plain, "⠉ [01:02:05] ##########------------------------------ 10/40 ✓ inserted");
    // A finished bar shows two spaces where the spinner would be.
    std::string done = ProgressBar::render(40, 40, std::chrono::seconds(0), 5, true, "✔ 1 imported", false);
    EXPECT_EQ(done, "  [00:00:00] ######################################## 40/40 ✔ 1 imported");
    // In colour at 0 of 3, the filled span is an empty cyan run and all 40 dashes are blue.
    std::string coloured = ProgressBar::render(0, 3, std::chrono::seconds(0), 28, false, "", true);
    EXPECT_EQ(
        coloured,
        "\x1b[32m⠈\x1b[0m [00:00:00] \x1b[36m\x1b[0m\x1b[34m----------------------------------------\x1b[0m 0/3 ");
}

// Without drawing, finishing moves the position to the length (2 becomes 5) and marks the bar
// finished.
TEST(ProgressBar, FinishSetsPositionWithoutDrawing) {
    ProgressBar bar(5, /*draw=*/false);
    bar.inc(2);
    EXPECT_EQ(bar.position(), 2u);
    bar.finish_with_message("done");
    EXPECT_EQ(bar.position(), 5u);
    EXPECT_TRUE(bar.finished());
}

TEST(NormaliseUrls, LengthBoundsOfTheStore) {
    auto record = [](std::string url, std::string title, std::optional<std::string> description = std::nullopt) {
        BookmarkRecord r;
        r.url = std::move(url);
        r.title = std::move(title);
        r.description = std::move(description);
        return r;
    };
    const std::string base = "https://a.example/";
    const std::string long_path(kMaxUrlBytes - base.size(), 'p');
    // "é" is two bytes: a cut at the bound would split the last one.
    std::string accented = std::string(kMaxTitleBytes - 1, 't') + "é" + "tail";
    std::vector<BookmarkRecord> entries{
        record(base + long_path, "at the bound"),
        record(base + long_path + "p", "one byte over"),
        record(base + long_path + "#fragment", "over only with its fragment"),
        record(base, accented, std::string(kMaxDescriptionBytes + 5, 'd')),
    };
    auto parses = normalise_urls(entries);
    // One byte past kMaxUrlBytes makes a record fail. A URL over the bound only because of its
    // fragment still passes. The title and description are cut rather than refused.
    EXPECT_EQ(parses, (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(entries[0].url.size(), kMaxUrlBytes);
    EXPECT_EQ(entries[3].title, std::string(kMaxTitleBytes - 1, 't'));
    EXPECT_EQ(entries[3].description->size(), kMaxDescriptionBytes);
}

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The file is written in binary mode, so text that ends without a newline, like the cut line
// below, is written byte for byte.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A directory of its own for one test, removed at its end.
struct ScratchDir {
    // The pid and the static counter keep names apart across processes and across scratch
    // directories in one process; remove_all clears anything left by an earlier run with the same
    // name.
    ScratchDir() {
        static int n = 0;
        path = fs::temp_directory_path() / fmt::format("tw-pending-a&b#c%-{}-{}", ::getpid(), n++);
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchDir() { fs::remove_all(path); }
    // The names are sorted so that comparisons do not depend on directory order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path path;
};

// Forks a child that exits at once and reaps it, so the returned pid belongs to no live process
// unless the system has reused it since.
pid_t gone_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

BookmarkRecord row(int i, std::optional<std::string> content = std::nullopt) {
    BookmarkRecord r;
    r.title = fmt::format("page {}", i);
    r.url = fmt::format("http://127.0.0.1:9/p/{}", i);
    r.source = "history";
    r.content = std::move(content);
    return r;
}

using testing_support::StderrCapture;

// The search restarts one byte past each hit, so overlapping occurrences are counted too.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Sorted rowids are folded into inclusive runs, one line each; repeats merge, so {4, 4, 5} gives
// "+ 4 5".
TEST(PendingFetch, RowidRangeLines) {
    struct Case {
        std::vector<std::int64_t> rowids;
        const char* lines;
    };
    const Case cases[] = {
        {{}, ""},
        {{7}, "+ 7 7\n"},
        {{1, 2, 3, 5, 6, 9}, "+ 1 3\n+ 5 6\n+ 9 9\n"},
        {{4, 4, 5}, "+ 4 5\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(rowid_range_lines('+', c.rowids), c.lines);
}

TEST(PendingFetch, TakesOverWhatGoneImportsStillOwe) {
    ScratchDir dir;
    const fs::path db_path = dir.path / "a&b#c%.db";
    auto db = Storage::open(db_path);
    ASSERT_TRUE(db.ok());
    for (int i = 1; i <= 8; ++i)
        ASSERT_TRUE(db->insert_bookmark(row(i, i == 2 ? std::optional<std::string>("x") : std::nullopt)).ok());

    // A killed import owed rows 1 to 5 (row 3 done; the line for row 4 cut by
    // the kill) and everything above 6; its half-written temporary file is junk.
    const pid_t gone = gone_pid();
    const fs::path left = dir.path / fmt::format("a&b#c%.db.pending.{}", gone);
    // Owed from this file: rows 1 to 5 except 3, plus 7 and up except 8. The "nonsense" line and
    // the last line, which has no newline, are ignored, so row 4 stays owed.
    spit(left, "tarnwick-pending 1\n+ 1 5\n- 3 3\nnonsense\n+ 7 9223372036854775807\n- 8 8\n- 4 4");
    spit(dir.path / fmt::format("a&b#c%.db.pending.{}.tmp", gone), "tarnwick-pend");
    // A file of a live import, and one of no import at all, are left alone.
    spit(dir.path / "a&b#c%.db.pending.1", "tarnwick-pending 1\n+ 6 6\n");
    spit(dir.path / "other.db.pending.1", "");

    PendingFetch pending(db_path);
    // Claims every rowid above the 8 rows already inserted, written as the range 9 up to the
    // largest int64.
    pending.begin_insert(8);
    const fs::path mine = dir.path / fmt::format("a&b#c%.db.pending.{}", ::getpid());
    EXPECT_EQ(slurp(mine), "tarnwick-pending 1\n+ 9 9223372036854775807\n");

    // This run's own job for row 5 is not taken twice; row 2 has its text.
    FetchQueue own;
    own.push(5);
    // Row 2 is dropped for having content, row 5 because the own queue holds it, and row 6 because
    // pid 1's file is treated as live. That leaves 1, 4 and 7. The dead pid's file and its .tmp
    // file are removed.
    auto owed = pending.take_over(*db, own);
    std::vector<std::int64_t> rowids;
    std::vector<std::string> urls;
    ASSERT_TRUE(owed.visit(*db, [&](const FetchJob& j) {
        rowids.push_back(j.rowid);
        urls.push_back(j.url);
        return true;
    }));
    EXPECT_EQ(rowids, (std::vector<std::int64_t>{1, 4, 7}));
    ASSERT_EQ(owed.size(), 3u);
    EXPECT_EQ(urls[1], "http://127.0.0.1:9/p/4");
    EXPECT_FALSE(fs::exists(left));

    own.append(owed);
    // Rewrites this run's file from the merged queue {5, 1, 4, 7}, folded into sorted runs.
    pending.start_fetch(own);
    EXPECT_EQ(slurp(mine), "tarnwick-pending 1\n+ 1 1\n+ 4 5\n+ 7 7\n");
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"a&b#c%.db", "a&b#c%.db-shm", "a&b#c%.db-wal", "a&b#c%.db.pending.1",
                                        fmt::format("a&b#c%.db.pending.{}", ::getpid()), "other.db.pending.1"}));
    std::vector<std::int64_t> done{5, 4};
    // Finished rowids are appended as "-" runs, so the file stays append-only until it is
    // rewritten.
    pending.done(done);
    EXPECT_EQ(slurp(mine), "tarnwick-pending 1\n+ 1 1\n+ 4 5\n+ 7 7\n- 4 5\n");

    // Should this run die now, the next one owes rows 1 and 7 only.
    {
        PendingFetch next(db_path);
        FetchQueue none;
        // Our own file is not taken over while we live.
        EXPECT_TRUE(next.take_over(*db, none).empty());
    }
    // Finishing removes this run's pending file.
    pending.finish();
    EXPECT_FALSE(fs::exists(mine));
}

TEST(FetchPhase, AFullStoreStopsThePhaseAndIsReportedOnce) {
    // Pages of 64 KB of distinct words: the rows fit in the store, their text does not.
    testing_support::LoopbackServer server([](int fd, const testing_support::RequestHead& head) {
        std::string body = "<html><body>";
        for (int i = 0; body.size() < 64 * 1024; ++i) body += fmt::format("<p>{}w{} tea</p>", head.target, i);
        body += "</body></html>";
        (void)testing_support::send_all(
            fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: "
                            "close\r\n\r\n{}",
                            body.size(), body));
    });
    ASSERT_TRUE(server.listening());
    ScratchDir dir;
    const fs::path db_path = dir.path / "store.db";
    auto db = Storage::open(db_path);
    ASSERT_TRUE(db.ok());
    FetchQueue jobs;
    for (int i = 0; i < 60; ++i) {
        BookmarkRecord r = row(i);
        r.url = fmt::format("{}/p/{}", server.base_url(), i);
        auto id = db->insert_bookmark(r);
        ASSERT_TRUE(id.ok());
        jobs.push(*id);
    }
    // Room for about 1 MB more: a few pages.
    auto pages = db->connection();
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(pages, "PRAGMA page_count", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const auto now = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    // Capping the page count lets the 60 rows exist while writing their text runs into SQLITE_FULL
    // partway through.
    ASSERT_EQ(
        sqlite3_exec(pages, fmt::format("PRAGMA max_page_count = {}", now + 256).c_str(), nullptr, nullptr, nullptr),
        SQLITE_OK);

    PendingFetch pending(db_path);
    pending.start_fetch(jobs);
    FetchSettings settings{{{}, false, dir.path / "robots_cache.json"}, 2};
    std::atomic<int> interrupted{0};
    StderrCapture err;
    const int status = run_fetch_phase(
        *db, db_path, jobs, settings, pending, interrupted, [](int) { return 99; }, "done");
    const std::string text = err.text();
    EXPECT_EQ(status, 1) << text;
    // The full store is reported once for the whole phase and never as a per-row update failure.
    EXPECT_EQ(count_of(text, "database or disk is full"), 1u) << text;
    EXPECT_EQ(count_of(text, "Failed to store page text: database or disk is full; "), 1u) << text;
    EXPECT_EQ(count_of(text, "failed to update"), 0u) << text;

    // The count said is the count of rows left without text, and those rows are
    // still owed in the pending file.
    std::int64_t without = 0;
    ASSERT_TRUE(db->visit_rows_without_content(1, 1000, [&](std::int64_t, std::string_view) { ++without; }).ok());
    EXPECT_GT(without, 0);
    // The message must name exactly the rows left without text, and the pending file is kept so
    // that a later run can take them over.
    EXPECT_NE(text.find(fmt::format("; {} of 60 pages not stored", without)), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(pending.path()));
}

TEST(FetchQueue, RunsOfRowidsSlicedAndReadBack) {
    const fs::path dir = fs::temp_directory_path() / ("tw-fetchq a&b " + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto db = Storage::open(dir / "q.db");
    ASSERT_TRUE(db) << db.error().message;
    FetchQueue q;
    for (int i = 0; i < 10; ++i) {
        BookmarkRecord r;
        r.title = "t";
        r.url = "https://q.example/" + std::to_string(i);
        auto id = db->insert_bookmark(r);
        ASSERT_TRUE(id);
        // Rowids 1 to 10 without 5 form two runs, 1–4 and 6–10, nine jobs in all.
        if (i != 4) q.push(*id);  // a gap: two runs
    }
    EXPECT_EQ(q.size(), 9u);
    auto sizes = [](const std::vector<FetchQueue>& c) {
        std::vector<std::uint64_t> s;
        for (auto& x : c) s.push_back(x.size());
        return s;
    };
    // The chunks of the workers as for a list of jobs: ceiling-sized, consecutive.
    EXPECT_EQ(sizes(q.chunks(4)), (std::vector<std::uint64_t>{3, 3, 3}));
    EXPECT_EQ(sizes(q.chunks(2)), (std::vector<std::uint64_t>{5, 4}));
    EXPECT_TRUE(FetchQueue().chunks(4).empty());
    auto queue_of = [](int n) {
        FetchQueue f;
        for (int i = 1; i <= n; ++i) f.push(i);
        return f;
    };
    EXPECT_EQ(sizes(queue_of(10).chunks(4)), (std::vector<std::uint64_t>{3, 3, 3, 1}));
    EXPECT_EQ(sizes(queue_of(3).chunks(8)), (std::vector<std::uint64_t>{1, 1, 1}));
    EXPECT_EQ(sizes(queue_of(8).chunks(8)), (std::vector<std::uint64_t>(8, 1)));
    auto urls = [&](const FetchQueue& f) {
        std::vector<std::string> out;
        EXPECT_TRUE(f.visit(*db, [&](const FetchJob& j) {
            out.push_back(j.url.substr(j.url.rfind('/') + 1) + "@" + std::to_string(j.rowid));
            return true;
        }));
        return out;
    };
    // The second chunk holds list positions 3 to 5, i.e. rowids 4, 6 and 7; each URL ends in rowid
    // minus one.
    EXPECT_EQ(urls(q.chunks(4)[1]), (std::vector<std::string>{"3@4", "5@6", "6@7"}));
    // A row deleted since it was inserted is left out; the order stays.
    ASSERT_TRUE(db->delete_bookmark(7));
    // slice takes a start and a count: rowids 3, 4, 6 and 7, minus the deleted 7.
    EXPECT_EQ(urls(q.slice(2, 4)), (std::vector<std::string>{"2@3", "3@4", "5@6"}));
    // Stopping ends the visit.
    int seen = 0;
    // Returning false stops after the second job, and visit still reports success.
    EXPECT_TRUE(q.visit(*db, [&](const FetchJob&) { return ++seen < 2; }));
    EXPECT_EQ(seen, 2);
    fs::remove_all(dir);
}

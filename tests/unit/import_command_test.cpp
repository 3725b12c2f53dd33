#include <gtest/gtest.h>

#include "app/import_command.hpp"
#include "app/progress.hpp"
#include "storage/storage.hpp"

#include <unistd.h>

using namespace tarnwick;
namespace fs = std::filesystem;

TEST(ProfileSelection, TypedAnswers) {
    const std::vector<fs::path> p{"/p1", "/p2", "/p3", "/p4"};
    struct Case { const char* answer; std::vector<fs::path> chosen; };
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

TEST(FetchChunks, CeilingSizedConsecutive) {
    auto jobs = [](int n) {
        std::vector<FetchJob> v;
        for (int i = 0; i < n; ++i) v.push_back({i + 1, "https://x/" + std::to_string(i)});
        return v;
    };
    auto sizes = [](const std::vector<std::vector<FetchJob>>& c) {
        std::vector<size_t> s;
        for (auto& x : c) s.push_back(x.size());
        return s;
    };
    EXPECT_EQ(sizes(chunk_jobs(jobs(10), 4)), (std::vector<size_t>{3, 3, 3, 1}));
    EXPECT_EQ(sizes(chunk_jobs(jobs(3), 8)), (std::vector<size_t>{1, 1, 1}));
    EXPECT_EQ(sizes(chunk_jobs(jobs(8), 8)), (std::vector<size_t>(8, 1)));
    EXPECT_TRUE(chunk_jobs({}, 4).empty());
    auto c = chunk_jobs(jobs(5), 2);
    EXPECT_EQ(c[1].front().rowid, 4);  // insertion order kept across chunks
}

TEST(ProgressRender, TemplateShape) {
    std::string plain = ProgressBar::render(10, 40, std::chrono::seconds(3725), 2, false, "✓ inserted", false);
    EXPECT_EQ(plain, "⠉ [01:02:05] ##########------------------------------ 10/40 ✓ inserted");
    std::string done = ProgressBar::render(40, 40, std::chrono::seconds(0), 5, true, "✔ 1 imported", false);
    EXPECT_EQ(done, "  [00:00:00] ######################################## 40/40 ✔ 1 imported");
    std::string coloured = ProgressBar::render(0, 3, std::chrono::seconds(0), 28, false, "", true);
    EXPECT_EQ(coloured, "\x1b[32m⠈\x1b[0m [00:00:00] \x1b[36m\x1b[0m\x1b[34m----------------------------------------\x1b[0m 0/3 ");
}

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
    EXPECT_EQ(parses, (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(entries[0].url.size(), kMaxUrlBytes);
    EXPECT_EQ(entries[3].title, std::string(kMaxTitleBytes - 1, 't'));
    EXPECT_EQ(entries[3].description->size(), kMaxDescriptionBytes);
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
    auto urls = [&](const FetchQueue& f) {
        std::vector<std::string> out;
        EXPECT_TRUE(f.visit(*db, [&](const FetchJob& j) {
            out.push_back(j.url.substr(j.url.rfind('/') + 1) + "@" + std::to_string(j.rowid));
            return true;
        }));
        return out;
    };
    EXPECT_EQ(urls(q.chunks(4)[1]), (std::vector<std::string>{"3@4", "5@6", "6@7"}));
    // A row deleted since it was inserted is left out; the order stays.
    ASSERT_TRUE(db->delete_bookmark(7));
    EXPECT_EQ(urls(q.slice(2, 4)), (std::vector<std::string>{"2@3", "3@4", "5@6"}));
    // Stopping ends the visit.
    int seen = 0;
    EXPECT_TRUE(q.visit(*db, [&](const FetchJob&) { return ++seen < 2; }));
    EXPECT_EQ(seen, 2);
    fs::remove_all(dir);
}

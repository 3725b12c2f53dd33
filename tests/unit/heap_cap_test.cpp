// SQLite's memory capped for the whole process: a query that needs more than
// is left fails as "out of memory", and the connection goes on. A process of
// its own: the cap is set before SQLite is first used.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "storage/heap_cap.hpp"
#include "storage/query_bounds.hpp"
#include "storage/storage.hpp"

using namespace tarnwick;

namespace {

TEST(HeapCap, AQueryPastTheCapFailsAndTheConnectionGoesOn) {
    ASSERT_TRUE(cap_sqlite_heap(std::int64_t{1} << 30).ok());
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw heap a&b#c%XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path dir = tmpl;
    {
        auto s = Storage::open(dir / "a&b#c%.db");
        ASSERT_TRUE(s.ok()) << s.error().message;
        // Many words of one initial: each prefix term merges all their lists.
        std::mt19937 rnd(7);
        auto word = [&] {
            std::string w = "t";
            for (int i = 0; i < 6; ++i) w += char('a' + rnd() % 26);
            return w;
        };
        {
            auto t = Transaction::begin(*s);
            ASSERT_TRUE(t.ok());
            for (int i = 0; i < 3000; ++i) {
                BookmarkRecord r;
                r.title = "tea " + std::to_string(i);
                r.url = "https://t.test/" + std::to_string(i);
                r.content.emplace();
                for (int j = 0; j < 60; ++j) *r.content += word() + " ";
                ASSERT_TRUE(s->insert_bookmark(r).ok());
            }
            ASSERT_TRUE(t->commit().ok());
        }
        std::string heavy = "t*";
        for (std::size_t i = 1; i < kQueryBounds.prefix_terms; ++i) heavy += std::string(" OR t") + char('a' + i) + "*";
        ASSERT_EQ(*s->count_matching("tea"), 3000);

        const std::int64_t idle = sqlite_heap_in_use();
        ASSERT_GT(idle, 0);
        ASSERT_TRUE(cap_sqlite_heap(idle + (1 << 20)).ok());
        auto failed = s->search_bookmarks(heavy, 1, 20);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message, "out of memory");
        EXPECT_EQ(*s->count_matching("tea"), 3000);  // the connection goes on

        ASSERT_TRUE(cap_sqlite_heap(std::int64_t{1} << 30).ok());
        auto found = s->search_bookmarks(heavy, 1, 20);
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_EQ(found->rows.size(), 20u);
        EXPECT_LT(sqlite_heap_in_use(), idle + (4 << 20));  // what the query took is given back
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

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
#include "web/db_pool.hpp"
#include "web/local_search.hpp"

using namespace tarnwick;

namespace {

// A store of 3000 rows of many words of one initial, in a directory of its own.
class HeapCap : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cap_sqlite_heap(std::int64_t{1} << 30).ok());
        std::string tmpl = (std::filesystem::temp_directory_path() / "tw heap a&b#c%XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        db_ = dir_ / "a&b#c%.db";
        auto s = Storage::open(db_);
        ASSERT_TRUE(s.ok()) << s.error().message;
        std::mt19937 rnd(7);
        auto word = [&] {
            std::string w = "t";
            for (int i = 0; i < 6; ++i) w += char('a' + rnd() % 26);
            return w;
        };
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
    void TearDown() override {
        (void)cap_sqlite_heap(std::int64_t{1} << 30);
        std::filesystem::remove_all(dir_);
    }

    // Many prefix terms of that initial: each merges all their lists.
    static std::string heavy() {
        std::string q = "t*";
        for (std::size_t i = 1; i < kQueryBounds.prefix_terms; ++i) q += std::string(" OR t") + char('a' + i) + "*";
        return q;
    }

    std::filesystem::path dir_, db_;
};

TEST_F(HeapCap, AQueryPastTheCapFailsAndTheConnectionGoesOn) {
    auto s = Storage::open(db_);
    ASSERT_TRUE(s.ok()) << s.error().message;
    ASSERT_EQ(*s->count_matching("tea"), 3000);

    const std::int64_t idle = sqlite_heap_in_use();
    ASSERT_GT(idle, 0);
    ASSERT_TRUE(cap_sqlite_heap(idle + (1 << 20)).ok());
    auto failed = s->search_bookmarks(heavy(), 1, 20);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "out of memory");
    EXPECT_EQ(failed.error().kind, ErrorKind::out_of_memory);
    EXPECT_EQ(*s->count_matching("tea"), 3000);  // the connection goes on

    ASSERT_TRUE(cap_sqlite_heap(std::int64_t{1} << 30).ok());
    auto found = s->search_bookmarks(heavy(), 1, 20);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->rows.size(), 20u);
    EXPECT_LT(sqlite_heap_in_use(), idle + (4 << 20));  // what the query took is given back
}

// The server's local search tells a search that ran out of memory from one
// that found nothing (the first is answered with an error), and from one that
// failed otherwise.
TEST_F(HeapCap, ALocalSearchThatRunsOutOfMemorySaysSo) {
    auto created = web::DbPool::create(db_);
    ASSERT_TRUE(created.ok()) << created.error().message;
    web::DbPool& pool = **created;
    const web::DbPool::QueryLimits unlimited;
    // The pool's connections and its watch of commits are open before the cap.
    web::LocalResults tea = web::search_local_now(pool, unlimited, {"tea", 1, 20, 3.0});
    ASSERT_EQ(tea.total, 3000u);
    ASSERT_FALSE(tea.out_of_memory);

    ASSERT_TRUE(cap_sqlite_heap(sqlite_heap_in_use() + (1 << 20)).ok());
    web::LocalResults short_of = web::search_local_now(pool, unlimited, {heavy(), 1, 20, 3.0});
    EXPECT_TRUE(short_of.out_of_memory);
    EXPECT_EQ(short_of.total, 0u);
    EXPECT_TRUE(short_of.rows.empty());
    // A query that fails for another reason finds nothing, and is not taken for want of memory.
    web::LocalResults bad = web::search_local_now(pool, unlimited, {"\"unbalanced", 1, 20, 3.0});
    EXPECT_FALSE(bad.out_of_memory);
    EXPECT_EQ(bad.total, 0u);

    ASSERT_TRUE(cap_sqlite_heap(std::int64_t{1} << 30).ok());
    web::LocalResults all = web::search_local_now(pool, unlimited, {heavy(), 1, 20, 3.0});
    EXPECT_FALSE(all.out_of_memory);
    EXPECT_EQ(all.rows.size(), 20u);
    pool.join();
}

}  // namespace

// The tag re-ranking of a page of found rows: which rows match, by how much
// they move, and the order it leaves.
#include "search/tag_rank.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/bookmark_record.hpp"

using namespace tarnwick;

namespace {

// Builds one page entry with only the id and tags set; std::nullopt means the row has no tags,
// which the cases treat apart from an empty tag string (the empty-query case boosts row 2 with ""
// but not row 1 with none).
std::pair<BookmarkRecord, double> pair_of(int id, std::optional<std::string> tags, double rank) {
    BookmarkRecord r;
    r.id = id;
    r.tags = std::move(tags);
    return {r, rank};
}
// Keeps only the ids in page order, so each case checks the resulting order and not the changed
// ranks.
std::vector<int> order(const std::vector<std::pair<BookmarkRecord, double>>& v) {
    std::vector<int> ids;
    for (auto& p : v) ids.push_back(p.first.id);
    return ids;
}

TEST(Rerank, OrderAndMatchingRules) {
    // One table row: the query and weight passed to rerank_by_tags, the page in its starting
    // order, and the ids expected afterwards.
    struct Case {
        const char* name;
        std::string query;
        double weight;
        std::vector<std::pair<BookmarkRecord, double>> page;
        std::vector<int> expect;
    };
    // NaN is used both as a weight, where the order is expected to stay as it was, and as a rank,
    // where it is expected to compare as equal to the others.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The expectations fit multiplying a matching row's rank by the weight and sorting lower ranks
    // first. For example, -1.0 × 3.0 = -3.0 sorts before -2.0, and -1/3 × 3 = -1.0 ties, so the
    // sort keeps the starting order.
    const std::vector<Case> cases = {
        {"boost moves a tagged row up",
         "Mail",
         3.0,
         {pair_of(1, std::nullopt, -2.0), pair_of(2, "mail, tools", -1.0)},
         {2, 1}},
        {"weight 1 keeps the order",
         "Mail",
         1.0,
         {pair_of(1, std::nullopt, -2.0), pair_of(2, "mail, tools", -1.0)},
         {1, 2}},
        {"weight 0 keeps the order",
         "Mail",
         0.0,
         {pair_of(1, std::nullopt, -2.0), pair_of(2, "mail, tools", -1.0)},
         {1, 2}},
        {"NaN keeps the order", "Mail", nan, {pair_of(1, std::nullopt, -2.0), pair_of(2, "mail, tools", -1.0)}, {1, 2}},
        {"negative weight keeps the order",
         "Mail",
         -3.0,
         {pair_of(1, std::nullopt, -2.0), pair_of(2, "mail, tools", -1.0)},
         {1, 2}},
        {"weight below 1 moves down", "mail", 0.25, {pair_of(1, "mail", -4.0), pair_of(2, std::nullopt, -3.0)}, {2, 1}},
        {"substring", "web", 3.0, {pair_of(1, std::nullopt, -2.0), pair_of(2, "webassembly", -1.0)}, {2, 1}},
        {"words are not split",
         "mail tools",
         3.0,
         {pair_of(1, std::nullopt, -2.0), pair_of(2, "mail, tools", -1.0)},
         {1, 2}},
        {"empty query boosts every row with tags, empty ones too",
         "",
         3.0,
         {pair_of(1, std::nullopt, -2.0), pair_of(2, "", -1.0), pair_of(3, "x", -0.9)},
         {2, 3, 1}},
        {"equal ranks keep their order",
         "zzz",
         3.0,
         {pair_of(1, std::nullopt, -1.0), pair_of(2, std::nullopt, -1.0), pair_of(3, "zzz", -1.0 / 3.0)},
         {1, 2, 3}},
        // "ΟΔΟΣ" lower-cases to "οδος" with a final sigma, which "ΟΔΟΣΑ" (medial sigma) lacks.
        {"final sigma is not a medial one",
         "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
         3.0,
         {pair_of(1, std::nullopt, -2.0), pair_of(2, "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\xCE\x91", -1.0)},
         {1, 2}},
        {"final sigma matches",
         "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
         3.0,
         {pair_of(1, std::nullopt, -2.0), pair_of(2, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82, map", -1.0)},
         {2, 1}},
        {"full lower-case mapping: dotted capital I",
         "İstanbul",
         3.0,
         {pair_of(1, std::nullopt, -2.0), pair_of(2, "i\xCC\x87stanbul", -1.0)},
         {2, 1}},
        {"capital sharp s", "STRAẞE", 3.0, {pair_of(1, std::nullopt, -2.0), pair_of(2, "Straße", -1.0)}, {2, 1}},
        {"uncomparable ranks count as equal",
         "q",
         3.0,
         {pair_of(1, std::nullopt, -1.0), pair_of(2, std::nullopt, nan), pair_of(3, "q", -1.0)},
         {3, 1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<BookmarkRecord> rows;
        std::vector<double> ranks;
        // Splits each pair into two parallel vectors, because rerank_by_tags takes rows and ranks
        // separately and needs them index-aligned.
        for (const auto& [r, rank] : c.page) rows.push_back(r), ranks.push_back(rank);
        // Reorders rows and ranks in place; both vectors are read back below.
        rerank_by_tags(rows, ranks, c.query, c.weight);
        std::vector<std::pair<BookmarkRecord, double>> after;
        // Rebuilds the pairs from the reordered vectors, so order() can read the new id sequence.
        for (std::size_t i = 0; i < rows.size(); ++i) after.emplace_back(rows[i], ranks[i]);
        // The case name marks which table row failed, since all cases run inside a single test.
        EXPECT_EQ(order(after), c.expect) << c.name;
    }
    // Checks lower_case_full directly, and its sigma handling depends on where the letter sits in
    // a word.
    EXPECT_EQ(lower_case_full("\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91"), "\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1");  // "ος σα"
    EXPECT_EQ(lower_case_full("İ"), "i\xCC\x87");
}

}  // namespace

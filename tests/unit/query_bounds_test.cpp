// The shape bounds of full-text queries: what is counted, and where each bound
// lies (just under it passes, just past it is refused with that bound).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/query_bounds.hpp"

using tarnwick::kQueryBounds;
using tarnwick::query_over_bounds;

namespace {

// `n` copies of `item`, joined by `sep`.
std::string times(std::size_t n, const std::string& item, const std::string& sep = " ") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out.append(sep);
        out.append(item);
    }
    return out;
}

// The pieces one after the other.
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

std::string near(std::size_t n, const std::string& tail = ", 999999") {
    std::string out = "NEAR(";
    out.append(times(n, "a")).append(tail).append(")");
    return out;
}

std::string nested(std::size_t n) {
    std::string out(n, '(');
    out.append("a").append(n, ')');
    return out;
}

TEST(QueryBounds, EachBoundHoldsJustUnderAndRefusesJustPast) {
    const auto& b = kQueryBounds;
    struct Row {
        std::string query;
        std::optional<std::string> want;  // nullopt: within every bound
    };
    const Row rows[] = {
        // What a person types.
        {"tea", {}},
        {"\"green tea\" OR matcha* NOT coffee", {}},
        {"title:tea AND {url description}: \"a \"\"b\"\" c\" + d ^e", {}},
        {"NEAR(green tea \"hot water\", 10) OR NEAR(a b)", {}},
        {"", {}},
        // The costly shapes.
        {near(4000), "4000 phrases in one NEAR group, at most 16"},
        {times(15000, "a"), "15000 terms, at most 256"},
        {times(400, "a*", " OR "), "400 prefix terms, at most 16"},
        {cat("\"", times(1500, "a"), "\""), "1500 terms, at most 256"},
        // Just under and just past each bound.
        {std::string(b.bytes, 'a'), {}},
        {std::string(b.bytes + 1, 'a'), "4097 bytes, at most 4096"},
        {cat(times(100, "a"), std::string(b.bytes, ' ')), "4295 bytes, at most 4096"},
        {times(b.terms, "a"), {}},
        {times(b.terms + 1, "a"), "257 terms, at most 256"},
        {times(b.terms + 1, "a", "_"), "257 terms, at most 256"},  // one bareword, many words
        {near(b.near_phrases), {}},
        {near(b.near_phrases + 1), "17 phrases in one NEAR group, at most 16"},
        {near(b.near_phrases + 1, ""), "17 phrases in one NEAR group, at most 16"},
        {times(b.prefix_terms, "tea*"), {}},
        {times(b.prefix_terms + 1, "tea*"), "17 prefix terms, at most 16"},
        {nested(b.depth), {}},
        {nested(b.depth + 1), "33 levels of parentheses, at most 32"},
        // Phrases joined by "+" are one phrase of a NEAR group; the distance and
        // the operators are no terms.
        {cat("NEAR(", times(40, "a", " + "), ", 5)"), {}},
        {cat(times(200, "a AND"), " a"), {}},
        {cat(near(b.near_phrases), " ", near(b.near_phrases)), {}},
        {cat("NEAR(", times(17, "\"a b\""), ")"), "17 phrases in one NEAR group, at most 16"},
        // Column names are no terms.
        {times(200, "title:a"), {}},
        {cat("{", times(300, "title"), "}: a"), {}},
        // A text FTS5 rejects is measured as it stands.
        {cat("\"", times(300, "a")), "300 terms, at most 256"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.query.substr(0, 80));
        EXPECT_EQ(query_over_bounds(r.query), r.want);
    }
}

TEST(QueryBounds, OtherBoundsCanBeGiven) {
    tarnwick::QueryBounds tight;
    tight.terms = 2;
    EXPECT_EQ(query_over_bounds("a b", tight), std::nullopt);
    EXPECT_EQ(query_over_bounds("a b c", tight), "3 terms, at most 2");
}

}  // namespace

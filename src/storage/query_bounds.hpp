// Bounds on the shape of a full-text query, checked before the query reaches
// FTS5.
//
// FTS5 evaluates some query forms without coming back to SQLite's virtual
// machine, so that neither a deadline (the progress handler) nor an interrupt
// stops them: a NEAR group costs the square of its phrases for every position
// of a row, each term holds tens of kilobytes of index readers, and each prefix
// term merges the position lists of every indexed word it starts. The bounds
// lie far above anything a person types; a query past one of them is refused
// with the bound it crossed, and never runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct QueryBounds {
    std::size_t bytes = 4096;       // the whole query text
    std::size_t terms = 256;        // words in all phrases together
    std::size_t near_phrases = 16;  // phrases in one NEAR group
    std::size_t prefix_terms = 16;  // terms ending in "*"
    std::size_t depth = 32;         // parentheses within parentheses
};

inline constexpr QueryBounds kQueryBounds{};

// What puts `query` past `bounds`, as a sentence fragment ("4000 phrases in one
// NEAR group, at most 16"); nullopt when the query lies within every bound.
// Of several bounds crossed, one is named, in this order: depth, NEAR group,
// prefix terms, terms, length (the length says least about the cost).
//
// The query is read with FTS5's own query syntax: barewords and quoted strings
// (with "" for a quote), the operators AND, OR and NOT, NEAR(...) groups with an
// optional ", distance", "+" joining phrases, "*" after a prefix term, "^", and
// column filters ("title:", "{title url}:", "-url:"), whose column names are not
// terms. The words of a phrase are counted as the default tokenizer splits them
// at ASCII punctuation and spaces; other characters count as letters. A text
// that FTS5 would reject is measured all the same, and FTS5 then rejects it.
std::optional<std::string> query_over_bounds(std::string_view query, const QueryBounds& bounds = kQueryBounds);

}  // namespace tarnwick

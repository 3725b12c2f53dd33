/*
 * Checks an FTS5 query text against the given size bounds. The text is first cut into tokens the
 * way FTS5's query parser cuts them. One pass then counts the tokenizer words in phrases, the star
 * prefixes, the parenthesis depth and the phrases of a NEAR group. Column names, the operators
 * AND, OR and NOT, and a NEAR group's distance are not counted as terms. The first bound found
 * exceeded is returned as a message; none means the query is within all of them.
 */
#include "storage/query_bounds.hpp"

#include <algorithm>
#include <vector>

namespace tarnwick {
namespace {

enum class Kind { word, string, open, close, open_brace, close_brace, colon, comma, plus, star, other };

struct Token {
    Kind kind;
    std::string_view text;  // a word, or the inside of a quoted string
};

// OR-ing 0x20 maps A–Z onto a–z, so one range test covers both cases, and no other byte lands in
// a–z that way.
bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// The characters FTS5 takes into a bareword.
bool bareword_char(unsigned char c) { return c >= 0x80 || ascii_alnum(c) || c == '_' || c == 0x1A; }

bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The words the default tokenizer makes of a phrase's text.
std::size_t words_in(std::string_view text) {
    // Counts the starts of letter runs: "new-york city" gives 3, and "a_b", one bareword, gives 2
    // since the underscore is not a letter here.
    std::size_t n = 0;
    bool in_word = false;
    for (unsigned char c : text) {
        const bool letter = c >= 0x80 || ascii_alnum(c);
        if (letter && !in_word) ++n;
        in_word = letter;
    }
    return n;
}

// The query's tokens as FTS5's query parser cuts them.
std::vector<Token> tokens_of(std::string_view q) {
    std::vector<Token> out;
    std::size_t i = 0;
    while (i < q.size()) {
        const auto c = static_cast<unsigned char>(q[i]);
        if (space(c)) {
            ++i;
        } else if (c == '"') {
            // Up to the closing quote; "" stands for one quote. An unterminated
            // string runs to the end.
            std::size_t j = i + 1;
            while (j < q.size()) {
                if (q[j] == '"') {
                    if (j + 1 < q.size() && q[j + 1] == '"') {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // The text is the inside without the quotes, with doubled quotes left as they are. i
            // steps past the closing quote, or stops at the end when there is none.
            out.push_back({Kind::string, q.substr(i + 1, j - i - 1)});
            i = std::min(j + 1, q.size());
        } else if (bareword_char(c)) {
            std::size_t j = i;
            while (j < q.size() && bareword_char(static_cast<unsigned char>(q[j]))) ++j;
            out.push_back({Kind::word, q.substr(i, j - i)});
            i = j;
        } else {
            Kind k = Kind::other;
            switch (c) {
                case '(': k = Kind::open; break;
                case ')': k = Kind::close; break;
                case '{': k = Kind::open_brace; break;
                case '}': k = Kind::close_brace; break;
                case ':': k = Kind::colon; break;
                case ',': k = Kind::comma; break;
                case '+': k = Kind::plus; break;
                case '*': k = Kind::star; break;
                default: break;
            }
            // Any other byte is its own one-character token; only the listed kinds affect the
            // counts.
            out.push_back({k, q.substr(i, 1)});
            ++i;
        }
    }
    return out;
}

// Formats an exceeded bound: past(7, "terms", 5) gives "7 terms, at most 5".
std::string past(std::size_t n, std::string_view what, std::size_t most) {
    return std::to_string(n) + " " + std::string(what) + ", at most " + std::to_string(most);
}

}  // namespace

std::optional<std::string> query_over_bounds(std::string_view query, const QueryBounds& bounds) {
    const std::vector<Token> tokens = tokens_of(query);

    // Totals over the whole query; depth is the current parenthesis level and deepest is its
    // maximum.
    std::size_t terms = 0, prefixes = 0, depth = 0, deepest = 0, most_near = 0;
    std::size_t braces = 0;
    // The NEAR group being read: the depth of its parentheses (0: none), its
    // phrases so far, and whether its distance has begun.
    std::size_t near_depth = 0;
    std::size_t near_phrases = 0;
    bool near_distance = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        // A token's role can depend on the one after it; after the last token, Kind::other is
        // used.
        const Kind next = i + 1 < tokens.size() ? tokens[i + 1].kind : Kind::other;
        switch (t.kind) {
            case Kind::word:
            case Kind::string: {
                const bool bare = t.kind == Kind::word;
                // Inside braces or before a colon a word names a column, so it counts toward
                // nothing.
                if (braces > 0 || next == Kind::colon) break;  // a column name
                // Only the upper-case spellings are operators; "and" counts as a term.
                if (bare && (t.text == "AND" || t.text == "OR" || t.text == "NOT")) break;
                if (bare && t.text == "NEAR" && next == Kind::open) {
                    // The group's contents sit one level below the current depth, which is reached
                    // when the following parenthesis is read.
                    near_depth = depth + 1;
                    near_phrases = 0;
                    near_distance = false;
                    break;
                }
                if (near_depth != 0 && depth == near_depth) {
                    if (near_distance) break;  // the distance
                    // A phrase joined by a plus to the one before belongs to the same phrase:
                    // NEAR(a b + c, 5) has 2 phrases and 3 terms, and the 5 is skipped.
                    if (i == 0 || tokens[i - 1].kind != Kind::plus) most_near = std::max(most_near, ++near_phrases);
                }
                terms += words_in(t.text);
                break;
            }
            case Kind::open: deepest = std::max(deepest, ++depth); break;
            case Kind::close:
                // Closing the group's own parenthesis ends the group; stray closes never take
                // depth below zero.
                if (near_depth != 0 && depth == near_depth) near_depth = 0;
                if (depth > 0) --depth;
                break;
            case Kind::open_brace: ++braces; break;
            case Kind::close_brace:
                if (braces > 0) --braces;
                break;
            case Kind::comma:
                if (near_depth != 0 && depth == near_depth) near_distance = true;
                break;
            // Every star counts as one prefix, wherever it stands.
            case Kind::star: ++prefixes; break;
            default: break;
        }
    }
    // Bounds are checked in this order and only the first one exceeded is reported: "((a))" with
    // depth 1 gives "2 levels of parentheses, at most 1".
    if (deepest > bounds.depth) return past(deepest, "levels of parentheses", bounds.depth);
    if (most_near > bounds.near_phrases) return past(most_near, "phrases in one NEAR group", bounds.near_phrases);
    if (prefixes > bounds.prefix_terms) return past(prefixes, "prefix terms", bounds.prefix_terms);
    if (terms > bounds.terms) return past(terms, "terms", bounds.terms);
    if (query.size() > bounds.bytes) return past(query.size(), "bytes", bounds.bytes);
    return std::nullopt;
}

}  // namespace tarnwick

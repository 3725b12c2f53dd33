/*
 * Reads a robots text into the allow and disallow rules that apply to one product token, and
 * answers whether a path or URL may be fetched. The constructor walks the text line by line,
 * tracks which user-agent group each rule belongs to, and keeps the rules of groups naming the
 * token, otherwise those of the "*" groups. Rule patterns and asked paths both go through
 * robots_normalise, so the two sides compare as plain octets. allows picks the longest matching
 * pattern with pattern_matches, and the free functions build a RobotsRules for a single question.
 */
#include "fetch/robots.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <vector>

#include "net/query_encode.hpp"
#include "net/url.hpp"

namespace tarnwick {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && (is_space(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Returns -1 for a non-hex byte, so robots_normalise keeps a malformed escape as it is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Bytes a normalised path writes as "%XX": controls, space, DEL and non-ASCII.
constexpr EncodeSet kEncoded = EncodeSet{0xFFFFFFFFull, std::uint64_t{1} << 63}.with(" ");

enum class Key { user_agent, allow, disallow, other };

Key key_of(std::string_view k) {
    if (ascii_iequals(k, "user-agent")) return Key::user_agent;
    if (ascii_iequals(k, "allow")) return Key::allow;
    if (ascii_iequals(k, "disallow")) return Key::disallow;
    return Key::other;
}

// The product token of a user-agent value: its leading letters, '-' and '_'.
std::string_view product_token_of(std::string_view value) {
    // For example, "Tarnwick-Bot/2.1 (+info)" gives "Tarnwick-Bot". A digit also ends the token,
    // and a value starting with '*' gives an empty token.
    size_t n = 0;
    while (n < value.size()) {
        char c = value[n];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')
            ++n;
        else
            break;
    }
    return value.substr(0, n);
}

// Pattern match with '*' (any run of octets) and a final '$' (end anchor),
// anchored at the start of the path. Linear in path length times pattern length.
bool pattern_matches(std::string_view pattern, std::string_view path) {
    // A '$' is the anchor only as the last byte. Anywhere else it is matched literally.
    bool anchored = !pattern.empty() && pattern.back() == '$';
    if (anchored) pattern.remove_suffix(1);
    // Split on '*'; match the pieces left to right greedily-earliest.
    size_t pos = 0;
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t star = pattern.find('*', start);
        std::string_view piece =
            pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start);
        bool last = star == std::string_view::npos;
        if (first) {
            // The first piece must be a prefix of the path, because every pattern is anchored at
            // the start.
            if (path.substr(0, piece.size()) != piece) return false;
            pos = piece.size();
            first = false;
            if (last) return !anchored || pos == path.size();
        } else if (last) {
            // The final piece: with the anchor it must end the path; without it,
            // the earliest occurrence is enough.
            if (anchored) {
                // The length check keeps the final piece from overlapping path text already used
                // by earlier pieces. For example, "/a*b$" matches "/axb": "/a" is the prefix, and
                // "b" ends the path.
                if (path.size() < pos + piece.size()) return false;
                return path.substr(path.size() - piece.size()) == piece;
            }
            return path.find(piece, pos) != std::string_view::npos;
        } else {
            // Taking the earliest occurrence leaves the most path for the later pieces, so no
            // backtracking is needed.
            size_t at = path.find(piece, pos);
            if (at == std::string_view::npos) return false;
            pos = at + piece.size();
        }
        start = star + 1;
    }
}

}  // namespace

std::string robots_normalise(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    size_t kept = 0;  // where the bytes that stay as they are begin
    for (size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        // Ordinary bytes are not copied one at a time. Each run is appended in one step when the
        // next special byte or the end of the path is reached.
        if (c != '%' && !kEncoded.has(c)) continue;
        out.append(path.substr(kept, i - kept));
        kept = i + 1;
        // For example, "/%7ea%2f" becomes "/~a%2F": '~' is unreserved and so decoded, and '/'
        // stays escaped with upper-case digits.
        if (c == '%' && i + 2 < path.size()) {
            int h = hex_value(path[i + 1]), l = hex_value(path[i + 2]);
            if (h >= 0 && l >= 0) {
                unsigned char v = static_cast<unsigned char>(h * 16 + l);
                if (is_unreserved(v))
                    out += static_cast<char>(v);
                else
                    append_percent_escape(out, v);
                i += 2;
                kept = i + 1;
                continue;
            }
        }
        // Reached for a byte in kEncoded, and for a '%' that is not followed by two hex digits.
        append_percent_encoded(out, c, kEncoded);
    }
    out.append(path.substr(kept));
    return out;
}

RobotsRules::RobotsRules(std::string_view robots_txt, std::string_view product_token) {
    // Collect the rules of the groups for our token and of the "*" groups.
    std::vector<Rule> ours, star;
    bool have_ours = false, have_star = false;
    bool group_ours = false, group_star = false;
    bool in_agents = false;  // the previous record was a user-agent line

    if (robots_txt.starts_with("\xEF\xBB\xBF")) robots_txt.remove_prefix(3);
    size_t pos = 0;
    while (pos < robots_txt.size()) {
        size_t end = robots_txt.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = robots_txt.size();
        std::string_view line = robots_txt.substr(pos, end - pos);
        // A "\r\n" pair leaves an empty line between its two bytes. That line has no colon and is
        // skipped.
        pos = end + 1;
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        auto colon = line.find(':');
        // Lines without a colon are ignored and do not end a run of user-agent lines.
        if (colon == std::string_view::npos) continue;
        Key key = key_of(trim(line.substr(0, colon)));
        std::string_view value = trim(line.substr(colon + 1));
        switch (key) {
            case Key::user_agent: {
                // Consecutive user-agent lines form one group. The first user-agent line after a
                // rule line starts a new group.
                if (!in_agents) {
                    group_ours = false;
                    group_star = false;
                }
                in_agents = true;
                // Only "*" followed by nothing but blanks names the star group. A value such as
                // "*bot" falls through to token matching, where its token is empty and never
                // matches.
                if (!value.empty() && value.front() == '*' && trim(value.substr(1)).empty()) {
                    group_star = true;
                    have_star = true;
                } else {
                    std::string_view tok = product_token_of(value);
                    if (!tok.empty() && ascii_iequals(tok, product_token)) {
                        group_ours = true;
                        have_ours = true;
                    }
                }
                break;
            }
            case Key::allow:
            case Key::disallow: {
                in_agents = false;
                if (value.empty()) break;  // an empty rule matches nothing
                Rule r{key == Key::allow, robots_normalise(value)};
                // A group that names both the token and "*" gives its rules to both lists.
                if (group_ours) ours.push_back(r);
                if (group_star) star.push_back(std::move(r));
                break;
            }
            case Key::other: break;  // sitemap and the like neither end nor start a group
        }
    }
    // The token's groups win even when they hold no rules, which leaves rules_ empty and allows
    // everything.
    if (have_ours)
        rules_ = std::move(ours);
    else if (have_star)
        rules_ = std::move(star);
}

bool RobotsRules::allows(std::string_view path) const {
    if (rules_.empty()) return true;
    if (path.empty()) path = "/";
    std::string target = robots_normalise(path);
    if (target == "/robots.txt") return true;
    // With -1, the first matching rule is always taken. If no rule matches, best_allow stays true
    // and the path is allowed.
    long best_len = -1;
    bool best_allow = true;
    for (const Rule& r : rules_) {
        long len = static_cast<long>(r.pattern.size());
        if (len < best_len) continue;
        // For example, with Disallow "/a" and Allow "/a" both matching "/a/b", the path is allowed
        // whatever their order in the text.
        if (len == best_len && (best_allow || !r.allow)) continue;  // Allow wins a tie
        if (pattern_matches(r.pattern, target)) {
            best_len = len;
            best_allow = r.allow;
        }
    }
    return best_allow;
}

bool RobotsRules::allows_url(std::string_view url) const {
    if (rules_.empty()) return true;
    auto parsed = parse_url(url);
    if (!parsed.ok()) return allows("/");
    std::string path(parsed->pathname());
    // The query is joined with '?' so that rules whose patterns include a query can match.
    if (auto q = parsed->query()) {
        path += '?';
        path.append(*q);
    }
    return allows(path);
}

bool robots_allowed(std::string_view robots_txt, std::string_view product_token, std::string_view path) {
    return RobotsRules(robots_txt, product_token).allows(path);
}

bool robots_allowed_url(std::string_view robots_txt, std::string_view product_token, std::string_view url) {
    return RobotsRules(robots_txt, product_token).allows_url(url);
}

}  // namespace tarnwick

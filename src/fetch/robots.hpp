// robots.txt matching after RFC 9309.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The rules of one robots text that apply to one product token, read once and
// asked for many paths (robots_allowed and robots_allowed_url below read the
// text on every call).
class RobotsRules {
public:
    RobotsRules(std::string_view robots_txt, std::string_view product_token);
    // As robots_allowed for this text and token.
    bool allows(std::string_view path) const;
    // As robots_allowed_url for this text and token.
    bool allows_url(std::string_view url) const;

private:
    struct Rule {
        bool allow;
        std::string pattern;  // normalised
    };
    std::vector<Rule> rules_;  // of the token's groups, else of the "*" groups
};

// True when the robots text lets the crawler with this product token (for example
// "tarnwick"; compared without regard to case) fetch `path`, the path with its
// parameters and query ("/a/b;p?q=1"). Groups naming the token apply; otherwise
// the "*" groups; a text without a matching group allows everything. The longest
// matching rule wins and Allow wins a tie; "*" and a final "$" are wildcards;
// both sides are compared after percent-encoding normalisation.
bool robots_allowed(std::string_view robots_txt, std::string_view product_token, std::string_view path);

// The same for a whole URL text (its path and query are matched); a text that
// does not parse as a URL is matched as "/".
bool robots_allowed_url(std::string_view robots_txt, std::string_view product_token, std::string_view url);

// The normalised form used for matching: non-ASCII and control octets are
// percent-encoded, escapes of unreserved characters are decoded, and the
// remaining escapes get upper-case hexadecimal digits.
std::string robots_normalise(std::string_view path);

}  // namespace tarnwick

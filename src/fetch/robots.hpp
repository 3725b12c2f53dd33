// robots.txt matching after RFC 9309.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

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

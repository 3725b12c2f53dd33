// The robots.txt matcher against a table of RFC 9309 cases.
#include <gtest/gtest.h>

#include <string>

#include "fetch/robots.hpp"

namespace tarnwick {
namespace {

// One robots.txt text, a path, and whether the agent "tarnwick" may fetch it; the name labels a
// failing row.
struct Case {
    const char* name;
    const char* robots;
    const char* path;
    bool allowed;
};

// Agent selection: a group applies when a User-agent value's product token, the part before any
// "/", equals the agent name ignoring case; longer tokens are other agents. Any group of the
// agent's own replaces every "*" group, even one with no rules, and groups for one agent, own or
// "*", are merged. Consecutive User-agent lines share one group, while a rule line closes the
// list, so a later User-agent starts a new group.
const Case kCases[] = {
    {"empty text allows", "", "/a", true},
    {"text without rules allows", "<html><body>Not Found</body></html>", "/a", true},
    {"star disallow all", "User-agent: *\nDisallow: /\n", "/page", false},
    {"own group applies", "User-agent: tarnwick\nDisallow: /\n", "/page", false},
    {"own group by product token with version", "User-agent: tarnwick/0.7.1\nDisallow: /\n", "/page", false},
    {"product token compared without case", "User-agent: TarnWick\nDisallow: /x\n", "/x", false},
    {"longer token is another agent", "User-agent: tarnwickbot\nDisallow: /\n", "/page", true},
    {"other agent only", "User-agent: googlebot\nDisallow: /\n", "/page", true},
    {"own group overrides star", "User-agent: *\nDisallow: /\n\nUser-agent: tarnwick\nAllow: /\n", "/page", true},
    {"own group without rules overrides star", "User-agent: *\nDisallow: /\n\nUser-agent: tarnwick\n", "/x", true},
    {"groups for one agent combine", "User-agent: tarnwick\nDisallow: /a\n\nUser-agent: tarnwick\nDisallow: /b\n", "/b",
     false},
    {"star groups combine", "User-agent: *\nDisallow: /a\nUser-agent: *\nDisallow: /b\n", "/b/c", false},
    {"several agents share a group", "User-agent: other\nUser-agent: *\nDisallow: /p\n", "/p", false},
    {"a rule ends the agent list", "User-agent: other\nDisallow: /p\nUser-agent: *\nDisallow: /q\n", "/p", true},
    {"longest match allow", "User-agent: *\nDisallow: /folder/\nAllow: /folder/page\n", "/folder/page", true},
    {"longest match disallow", "User-agent: *\nAllow: /folder/\nDisallow: /folder/page\n", "/folder/page2", false},
    {"allow wins a tie", "User-agent: *\nDisallow: /page\nAllow: /page\n", "/page", true},
    {"match is case sensitive", "User-agent: *\nDisallow: /Fish\n", "/fish", true},
    {"prefix match", "User-agent: *\nDisallow: /fish\n", "/fish.html", false},
    {"star wildcard", "User-agent: *\nDisallow: /*.php\n", "/dir/index.php?x=1", false},
    {"dollar anchors", "User-agent: *\nDisallow: /*.php$\n", "/index.php", false},
    {"dollar anchor with query", "User-agent: *\nDisallow: /*.php$\n", "/index.php?x=1", true},
    {"dollar anchor with suffix", "User-agent: *\nDisallow: /*.php$\n", "/a.php5", true},
    {"root only", "User-agent: *\nDisallow: /$\n", "/", false},
    {"root only leaves pages", "User-agent: *\nDisallow: /$\n", "/x", true},
    {"several stars", "User-agent: *\nDisallow: /a*b*c\n", "/aXXbYYc", false},
    {"several stars missing piece", "User-agent: *\nDisallow: /a*b*c\n", "/aXXcYYb", true},
    {"query matched", "User-agent: *\nDisallow: /*?sort=\n", "/list?sort=asc", false},
    {"non-ASCII rule matches encoded path", "User-agent: *\nDisallow: /foo/bar/\xE3\x83\x84\n", "/foo/bar/%E3%83%84",
     false},
    {"lower-case escapes match", "User-agent: *\nDisallow: /foo/bar/%E3%83%84\n", "/foo/bar/%e3%83%84", false},
    {"escaped unreserved characters decoded", "User-agent: *\nDisallow: /foo/bar/%62%61%7A\n", "/foo/bar/baz", false},
    {"escaped slash stays escaped", "User-agent: *\nDisallow: /a/b\n", "/a%2Fb", true},
    {"comments and blanks", "  User-Agent : *   # everyone\n\n  disallow:  /x  # not x\n", "/x", false},
    {"rules before a group ignored", "Disallow: /\nUser-agent: *\nAllow: /\n", "/x", true},
    {"empty disallow allows", "User-agent: *\nDisallow:\n", "/x", true},
    {"CRLF lines", "User-agent: *\r\nDisallow: /x\r\n", "/x", false},
    {"CR lines", "User-agent: *\rDisallow: /x\r", "/x", false},
    {"other records keep the group", "User-agent: *\nSitemap: https://a.example/s.xml\nDisallow: /\n", "/x", false},
    {"byte order mark", "\xEF\xBB\xBFUser-agent: *\nDisallow: /\n", "/x", false},
    {"robots.txt itself allowed", "User-agent: *\nDisallow: /\n", "/robots.txt", true},
    {"line without colon ignored", "User-agent *\nDisallow /\n", "/x", true},
};

// Path rules: the longest matching pattern decides and Allow wins a tie. Matching is case
// sensitive and by prefix, "*" spans any run, and "$" ties the pattern to the end of the path with
// its query. Non-ASCII rule bytes match their escapes, hex case is ignored, escaped unreserved
// characters equal their plain form, and an escaped "/" stays distinct from "/".
TEST(Robots, Rfc9309Cases) {
    for (const Case& c : kCases) {
        // Line handling the rows cover: a leading byte order mark, CR or CRLF endings, "#"
        // comments, spaces around field names and field names in any case are accepted. Lines
        // without a colon and rules before the first group are ignored, other records such as
        // Sitemap leave the group open, an empty Disallow matches nothing, and /robots.txt itself
        // stays allowed.
        EXPECT_EQ(robots_allowed(c.robots, "tarnwick", c.path), c.allowed) << c.name;
    }
}

// Non-ASCII bytes and the space are escaped in upper case, escapes of unreserved characters such
// as "%7e" are decoded, other escapes are upper-cased, and malformed escapes are left as written.
TEST(Robots, NormalisesPercentEncoding) {
    EXPECT_EQ(robots_normalise("/a b/\xC3\xA9/%7e/%2f"), "/a%20b/%C3%A9/~/%2F");
    EXPECT_EQ(robots_normalise("/%zz/%4"), "/%zz/%4");
}

// The query takes part in matching, as the session case shows, and a URL with no path is allowed.
TEST(Robots, MatchesPathAndQueryOfUrl) {
    const char* robots = "User-agent: *\nDisallow: /private\nDisallow: /*?session=\n";
    EXPECT_FALSE(robots_allowed_url(robots, "tarnwick", "https://example.com/private/x"));
    EXPECT_FALSE(robots_allowed_url(robots, "tarnwick", "https://example.com/a?session=1#frag"));
    EXPECT_TRUE(robots_allowed_url(robots, "tarnwick", "https://example.com/public#private"));
    EXPECT_TRUE(robots_allowed_url(robots, "tarnwick", "https://example.com"));
}

// Each rule needs a "b" the path lacks, so every rule fails and the path is allowed; only the
// result is asserted, so a slow matcher shows as a long run rather than a failure.
TEST(Robots, LargeTextIsLinear) {
    // 500 KiB of rules and a long path with many stars stay fast.
    std::string robots = "User-agent: *\n";
    while (robots.size() < 500 * 1024) robots += "Disallow: /*a*a*a*a*a*a*a*b$\n";
    std::string path = "/" + std::string(2000, 'a');
    EXPECT_TRUE(robots_allowed(robots, "tarnwick", path));
}

}  // namespace
}  // namespace tarnwick

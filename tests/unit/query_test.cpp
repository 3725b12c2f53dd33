// The form-urlencoded reader, the search routes' query string, the query
// encoder and the "{}" template fill.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "net/form_urlencoded.hpp"
#include "net/query_encode.hpp"
#include "web/search_params.hpp"

using tarnwick::encode_query;
using tarnwick::fill_template;
using tarnwick::parse_form_urlencoded;
using tarnwick::web::SearchParams;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Rows give raw input and the ordered pairs it must yield: empty pieces between "&" vanish, a
// piece without "=" gets an empty value, and only the first "=" splits. Only a raw "+" becomes a
// space, while "%2B" decodes to a literal "+". Malformed escapes stay as written, escapes that
// decode to invalid UTF-8 are replaced, and raw UTF-8 and a decoded NUL pass through. A repeated
// key keeps both pairs in order.
TEST(FormUrlencoded, SplitsDecodesAndRepairs) {
    const std::pair<const char*, Pairs> rows[] = {
        {"", {}},
        {"&&&", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a&b=", {{"a", ""}, {"b", ""}}},
        {"=x", {{"", "x"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a+b=c+d", {{"a b", "c d"}}},
        {"%2B=%2b%20", {{"+", "+ "}}},
        {"q=a+b%21%20c", {{"q", "a b! c"}}},
        {"x=%zz%4&y=%", {{"x", "%zz%4"}, {"y", "%"}}},
        {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
        {"x=%C3%A9%C3", {{"x", "\xC3\xA9\xEF\xBF\xBD"}}},
        {"x=\xC3\xA9", {{"x", "\xC3\xA9"}}},
        {"x=%00", {{"x", std::string(1, '\0')}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
    };
    for (const auto& [input, want] : rows) EXPECT_EQ(parse_form_urlencoded(input), want) << input;
}

// An accepted query string and the SearchParams it must equal; the braced rows fill q, page,
// page_size and js in that order, with {} for an absent field.
struct Ok {
    const char* query;
    SearchParams want;
};

// Field names are matched after percent decoding and by exact case, so "pa%67e" sets page while
// "Q" and "PAGE" are ignored like any unknown key, even a repeated one. The q value keeps its
// whitespace; page accepts one leading "+", raw or escaped, and leading zeros, and page_size takes
// the full 64-bit maximum.
TEST(SearchParamsFromQuery, Accepted) {
    const std::uint64_t max = UINT64_MAX;
    const Ok rows[] = {
        {"", {}},
        {"foo=1&&bar", {}},
        {"x=1&x=2&q=a", {"a", {}, {}, {}}},
        {"q", {"", {}, {}, {}}},
        {"q=", {"", {}, {}, {}}},
        {"q=a+b%21%20c", {"a b! c", {}, {}, {}}},
        {"q=%FF", {"\xEF\xBF\xBD", {}, {}, {}}},
        {"q=%20%20a%09", {"  a\t", {}, {}, {}}},
        {"Q=1&PAGE=x&js=true", {{}, {}, {}, true}},
        {"page=0", {{}, 0, {}, {}}},
        {"page=+3", {{}, 3, {}, {}}},
        {"page=%2B3", {{}, 3, {}, {}}},
        {"page=0007", {{}, 7, {}, {}}},
        {"page_size=18446744073709551615", {{}, {}, max, {}}},
        {"js=false&page_size=20&page=2&q=tea", {"tea", 2, 20, false}},
        {"pa%67e=5", {{}, 5, {}, {}}},
    };
    for (const auto& r : rows) {
        const auto got = SearchParams::from_query(r.query);
        // ASSERT returns from the whole test, so one wrongly rejected row hides every row after
        // it.
        ASSERT_TRUE(got.ok()) << r.query << ": " << got.error().message;
        EXPECT_EQ(*got, r.want) << r.query;
    }
}

// Reading stops at the first error, in field order: a second occurrence of a known field fails
// before its value is parsed, but a bad first value fails first. Integers refuse signs other than
// one leading "+", spaces, fractions and non-ASCII digits; an empty or missing value has its own
// message, and "99999999999999999999x" shows that overflow is reported ahead of the trailing bad
// character. js takes only lower-case true or false.
TEST(SearchParamsFromQuery, Rejected) {
    const std::pair<const char*, const char*> rows[] = {
        {"q=a&q=b", "duplicate field `q`"},
        {"q&q", "duplicate field `q`"},
        {"page=1&page=2", "duplicate field `page`"},
        {"page_size=1&page_size=1", "duplicate field `page_size`"},
        {"js=true&js=true", "duplicate field `js`"},
        // The repeat is found before its value is read.
        {"page=1&page=abc", "duplicate field `page`"},
        {"js=true&js=maybe", "duplicate field `js`"},
        {"page=-1", "invalid digit found in string"},
        {"page=1.5", "invalid digit found in string"},
        {"page=+", "invalid digit found in string"},
        {"page=-", "invalid digit found in string"},
        {"page=++1", "invalid digit found in string"},
        {"page=+%2B1", "invalid digit found in string"},
        {"page=%2B+1", "invalid digit found in string"},
        {"page=%201", "invalid digit found in string"},
        {"page=1+", "invalid digit found in string"},
        {"page_size=abc", "invalid digit found in string"},
        {"page=%EF%BC%91", "invalid digit found in string"},  // a full-width digit
        {"page=", "cannot parse integer from empty string"},
        {"page", "cannot parse integer from empty string"},
        {"page_size=", "cannot parse integer from empty string"},
        {"page=1234567890123456789012345", "number too large to fit in target type"},
        {"page_size=18446744073709551616", "number too large to fit in target type"},
        {"page=99999999999999999999x", "number too large to fit in target type"},
        {"js=TRUE", "provided string was not `true` or `false`"},
        {"js=1", "provided string was not `true` or `false`"},
        {"js=", "provided string was not `true` or `false`"},
        {"js=+true", "provided string was not `true` or `false`"},
        // The first error ends the reading.
        {"page=abc&page=2", "invalid digit found in string"},
        {"js=no&q=a&q=b", "provided string was not `true` or `false`"},
    };
    for (const auto& [query, detail] : rows) {
        const auto got = SearchParams::from_query(query);
        ASSERT_FALSE(got.ok()) << query;
        EXPECT_EQ(got.error().message, detail) << query;
    }
}

// Letters, digits and "-_.~" pass unchanged, a space becomes "+", and every other byte, including
// "+", "%", NUL and bytes above 0x7F, becomes an upper-case "%XX".
TEST(EncodeQuery, Bytes) {
    const std::pair<std::string, const char*> rows[] = {
        {"", ""},
        {"a b", "a+b"},
        {"+", "%2B"},
        {"~x-y_z.", "~x-y_z."},
        {"\t", "%09"},
        {"fish & chips", "fish+%26+chips"},
        {"1+1=2", "1%2B1%3D2"},
        {"\xC3\xA9", "%C3%A9"},
        {"%/?#&=", "%25%2F%3F%23%26%3D"},
        {std::string("a\0b", 3), "a%00b"},
        {"\xFF\x7F", "%FF%7F"},
        {"AZaz09", "AZaz09"},
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(encode_query(in), want) << in;
}

// The rows check that the controls set encodes bytes 0 to 31 and 0x7F but not space, "<" or ">",
// and that 0x80 is encoded as well.
TEST(PercentEncode, EncodesTheBytesOfTheSet) {
    using tarnwick::EncodeSet;
    constexpr EncodeSet component = EncodeSet::all_but_alphanumeric("-_.!~*'()");
    constexpr EncodeSet controls = EncodeSet{0xFFFFFFFFull, std::uint64_t{1} << 63};
    // with returns a new set that adds the listed bytes; controls itself is unchanged, as its
    // later row still keeps the space.
    constexpr EncodeSet controls_and_space = controls.with(" ");
    const std::tuple<std::string, const EncodeSet*, const char*> rows[] = {
        {"", &component, ""},
        {"AZaz09-_.!~*'()", &component, "AZaz09-_.!~*'()"},
        {"a b&c=d/e?f#g%h+", &component, "a%20b%26c%3Dd%2Fe%3Ff%23g%25h%2B"},
        {"\xC3\xA9\x7F", &component, "%C3%A9%7F"},
        {"a b\t\x7F\x80<>", &controls, "a b%09%7F%80<>"},
        {"a b\t", &controls_and_space, "a%20b%09"},
        {std::string("\0x\0", 3), &controls, "%00x%00"},
    };
    for (const auto& [in, set, want] : rows) EXPECT_EQ(tarnwick::percent_encode(in, *set), want) << in;
    // Spaces become "+" wherever they stand in a query.
    for (const auto& [in, want] :
         std::vector<std::pair<std::string, std::string>>{{" ", "+"}, {"  a  ", "++a++"}, {"a b c", "a+b+c"}}) {
        EXPECT_EQ(encode_query(in), want) << in;
    }
}

// Only the exact pair "{}" is a placeholder; each one, left to right, takes the text as given,
// already encoded, so "a+b" stays. Stray braces around it and "{ }" are kept, and an inserted "{}"
// is not filled again.
TEST(FillTemplate, EveryPlaceholderLeftToRight) {
    const std::tuple<const char*, const char*, const char*> rows[] = {
        {"/go?q={}&r={}", "a+b", "/go?q=a+b&r=a+b"},
        {"https://example.com/", "a+b", "https://example.com/"},
        {"", "x", ""},
        {"{}", "", ""},
        {"{{}}", "x", "{x}"},
        {"{}}", "x", "x}"},
        {"{{}", "x", "{x"},
        {"{}{}", "{}", "{}{}"},  // inserted text is not scanned again
        {"{ }", "x", "{ }"},
    };
    for (const auto& [tmpl, enc, want] : rows) EXPECT_EQ(fill_template(tmpl, enc), want) << tmpl;
    // Encoding first and filling second gives the full redirect text.
    EXPECT_EQ(fill_template("https://s.example/?q={}", encode_query("green tea")), "https://s.example/?q=green+tea");
}

}  // namespace

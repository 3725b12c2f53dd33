#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/colour.hpp"
#include "common/system_info.hpp"
#include "common/text.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Sets HOME (nullopt: unsets it) for one scope and puts the old value back.
class ScopedHome {
public:
    explicit ScopedHome(const std::optional<std::string>& value) {
        if (const char* v = std::getenv("HOME")) old_ = v;
        if (value) ::setenv("HOME", value->c_str(), 1);
        else ::unsetenv("HOME");
    }
    ~ScopedHome() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace

TEST(SystemInfo, HomeDirectoryPrefersHomeThenAccountDatabase) {
    const std::optional<std::string> account = passwd_home_directory();
    const std::optional<fs::path> from_account =
        account ? std::optional<fs::path>(*account) : std::nullopt;
    if (account) {
        EXPECT_FALSE(account->empty());
    }
    struct Case {
        std::optional<std::string> home;
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {"/home/a&b#c%", fs::path("/home/a&b#c%")},
        {"relative/dir", fs::path("relative/dir")},  // taken as set
        {"", from_account},                          // empty counts as unset
        {std::nullopt, from_account},
    };
    for (const auto& c : cases) {
        ScopedHome scoped(c.home);
        EXPECT_EQ(home_directory(), c.want) << (c.home ? *c.home : "(unset)");
    }
}

TEST(SystemInfo, AvailableCpusIsPositive) {
    EXPECT_GE(available_cpus(4), 1u);
    EXPECT_GE(available_cpus(1), 1u);
    EXPECT_EQ(available_cpus(4), available_cpus(1));  // the fallback only when nothing can be read
}

TEST(Utf8, RepairReplacesEachMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string bytes, repaired;
        std::size_t valid_prefix;
    };
    const Case cases[] = {
        {"plain ascii text", "plain ascii text", 16},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 14},
        {"abcdefghij\xFF", "abcdefghij" + r, 10},         // after a run of ASCII
        {"\xC3", r, 0},                                    // cut two-byte sequence
        {"\xE2\x82", r, 0},                                // cut three-byte sequence: one
        {"\xE2\x82x", r + "x", 0},
        {"\xF0\x9F\x98", r, 0},                            // cut four-byte sequence: one
        {"\xC0\xAF", r + r, 0},                             // overlong: each byte
        {"\xE0\x80\xAF", r + r + r, 0},
        {"\xED\xA0\x80", r + r + r, 0},                      // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r, 0},               // past U+10FFFF
        {"\x80\xBF", r + r, 0},                             // stray continuation bytes
        {"\xF5\xFE\xFF", r + r + r, 0},
        {"a\xE2\x82\xE2\x82\xAC", "a" + r + "\xE2\x82\xAC", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8_lossy(c.bytes), c.repaired) << c.bytes;
        EXPECT_EQ(valid_utf8_prefix(c.bytes), c.valid_prefix) << c.bytes;
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid_prefix == c.bytes.size()) << c.bytes;
    }
}

TEST(Utf8, DecodesOneCharacter) {
    struct Case {
        std::string bytes;
        std::size_t decoded;  // decode_utf8: 0 when ill-formed
        char32_t cp;
        std::size_t length;   // utf8_char_length
    };
    const Case cases[] = {
        {"a", 1, U'a', 1},
        {"\xC3\xA9x", 2, 0xE9, 2},
        {"\xE2\x82\xAC", 3, 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 4, 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF, 4},
        {"\xE2\x82", 0, 0, 2},
        {"\xF0\x9F\x98x", 0, 0, 3},
        {"\xE0\x80\x80", 0, 0, 1},
        {"\xED\xA0\x80", 0, 0, 1},
        {"\xC1\xBF", 0, 0, 1},
        {"\xBF", 0, 0, 1},
    };
    for (const auto& c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(decode_utf8(c.bytes, 0, cp), c.decoded) << c.bytes;
        if (c.decoded) {
            EXPECT_EQ(cp, c.cp) << c.bytes;
        }
        EXPECT_EQ(utf8_char_length(c.bytes, 0), c.length) << c.bytes;
    }
    for (char32_t cp : {U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                        char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string s;
        append_utf8(s, cp);
        char32_t back = 0;
        EXPECT_EQ(decode_utf8(s, 0, back), s.size());
        EXPECT_EQ(back, cp);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    struct Case {
        std::string text, trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  a  b  ", "a  b"},
        {"\xC2\xA0<b>\xE2\x80\x83\xE3\x80\x80", "<b>"},        // NBSP, em space, ideographic space
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is not White_Space
        {"\xC2 x", "\xC2 x"},                                   // ill-formed bytes end the trimming
        {"x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},
        {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Utf8, CutKeepsCharactersWhole) {
    struct Case {
        std::string_view text;
        std::size_t max;
        std::size_t cut;
    };
    const Case cases[] = {
        {"abc", 3, 3},                       // fits
        {"abc", 5, 3},
        {"abcd", 2, 2},                      // ASCII: cut where asked
        {"a\xc3\xa9" "b", 2, 1},                // inside a two-byte sequence: before it
        {"a\xc3\xa9" "b", 3, 3},                // just after it
        {"\xe2\x80\xa6\xe2\x80\xa6", 5, 3},  // inside the second of two three-byte ones
        {"\xf0\x9f\x98\x80", 3, 0},          // nothing whole fits
        {"\x80\x80\x80x", 2, 0},              // stray continuation bytes are backed over too
        {"ab", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " max " + std::to_string(c.max));
        EXPECT_EQ(utf8_cut_length(c.text, c.max), c.cut);
    }
}

TEST(Colour, EachOutputKeepsItsPrecedence) {
    using R = ColourRule;
    struct Case {
        R rule;
        ColourEnv env;
        bool on;
    };
    const Case cases[] = {
        // Help: a non-empty NO_COLOR first, then CLICOLOR_FORCE, then CLICOLOR=0,
        // then a terminal with a TERM other than "dumb".
        {R::help, {.no_color = "1", .clicolor_force = "1", .term = "xterm", .terminal = true}, false},
        {R::help, {.no_color = "", .term = "xterm", .terminal = true}, true},
        {R::help, {.clicolor_force = "1", .clicolor = "0", .term = "dumb"}, true},
        {R::help, {.clicolor_force = "0", .term = "xterm", .terminal = true}, true},
        {R::help, {.clicolor = "0", .term = "xterm", .terminal = true}, false},
        {R::help, {.clicolor = "1", .term = "xterm"}, false},
        {R::help, {.term = "dumb", .terminal = true}, false},
        {R::help, {.terminal = true}, false},
        // Bookmarks: CLICOLOR_FORCE first, then NO_COLOR (any value), then
        // CLICOLOR=0, then the terminal.
        {R::bookmarks, {.no_color = "1", .clicolor_force = "1", .clicolor = "0"}, true},
        {R::bookmarks, {.clicolor_force = ""}, true},
        {R::bookmarks, {.clicolor_force = "0"}, false},
        {R::bookmarks, {.clicolor_force = "0", .terminal = true}, true},
        {R::bookmarks, {.no_color = "", .terminal = true}, false},
        {R::bookmarks, {.no_color = "1", .terminal = true}, false},
        {R::bookmarks, {.clicolor = "0", .terminal = true}, false},
        {R::bookmarks, {.clicolor = "1", .terminal = true}, true},
        {R::bookmarks, {.clicolor = "1"}, false},
        {R::bookmarks, {.term = "dumb", .terminal = true}, true},
        // Progress: a non-empty NO_COLOR or TERM=dumb turn it off; nothing else counts.
        {R::progress, {}, true},
        {R::progress, {.no_color = ""}, true},
        {R::progress, {.no_color = "1", .terminal = true}, false},
        {R::progress, {.clicolor_force = "1", .term = "dumb", .terminal = true}, false},
        {R::progress, {.clicolor = "0", .term = "xterm"}, true},
        // Log: only a non-empty NO_COLOR turns it off.
        {R::log, {}, true},
        {R::log, {.no_color = ""}, true},
        {R::log, {.no_color = "1", .clicolor_force = "1", .terminal = true}, false},
        {R::log, {.clicolor = "0", .term = "dumb"}, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(use_colour(cases[i].rule, cases[i].env), cases[i].on);
    }
}

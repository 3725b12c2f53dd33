/*
 * Tests the shared helpers: home directory and CPU count lookup, a pull-style JSON token reader,
 * UTF-8 decoding, repair, trimming and cutting, control-character escaping, the per-output colour
 * rules, and reading a process id from a stale file's name. ScopedHome changes the real HOME of
 * the test process for one scope, so that home_directory can be checked against each case.
 * tokens_of drives a Reader until End or the first error and renders every token with its span as
 * one string, so each JSON test compares whole outputs. Most tests loop over a table of cases and
 * stream the input when a check fails.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/colour.hpp"
#include "common/json_reader.hpp"
#include "common/stale_files.hpp"
#include "common/system_info.hpp"
#include "common/text.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Sets HOME (nullopt: unsets it) for one scope and puts the old value back.
class ScopedHome {
public:
    // The old value is read before HOME is changed. A null from getenv leaves old_ empty, so the
    // destructor unsets HOME again rather than setting it to an empty string.
    explicit ScopedHome(const std::optional<std::string>& value) {
        if (const char* v = std::getenv("HOME")) old_ = v;
        if (value)
            ::setenv("HOME", value->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    ~ScopedHome() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    // Empty when HOME was unset at construction; it is never the same as holding an empty string.
    std::optional<std::string> old_;
};

}  // namespace

TEST(SystemInfo, HomeDirectoryPrefersHomeThenAccountDatabase) {
    // The account entry comes from the running system, so the expectations for an empty or unset
    // HOME are derived from it. The test holds whether or not an entry exists.
    const std::optional<std::string> account = passwd_home_directory();
    const std::optional<fs::path> from_account = account ? std::optional<fs::path>(*account) : std::nullopt;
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
        // One ScopedHome per iteration, so HOME is restored before the next case is set.
        ScopedHome scoped(c.home);
        EXPECT_EQ(home_directory(), c.want) << (c.home ? *c.home : "(unset)");
    }
}

TEST(SystemInfo, AvailableCpusIsPositive) {
    // Whatever fallback is passed, the result is at least one.
    EXPECT_GE(available_cpus(4), 1u);
    EXPECT_GE(available_cpus(1), 1u);
    EXPECT_EQ(available_cpus(4), available_cpus(1));  // the fallback only when nothing can be read
}

// Every token of a text, one line each: "<token> <text> <line>:<column>-<line>:<column>",
// or the error text.
static std::string tokens_of(std::string_view text, json_reader::Options options = {}) {
    // Indexed by the integer value of json_reader::Token, so this order must follow the order of
    // that enum's enumerators.
    static const char* const names[] = {"{", "}", "[", "]", "key", "null", "true", "false", "number", "string", "end"};
    json_reader::Reader r(text, options);
    std::string out;
    for (;;) {
        auto t = r.next();
        // On an error the output is the token lines read so far followed by the message with no
        // newline, which is why the callers take the part after the last newline as the error.
        if (!t) return out + t.error().message;
        out += names[static_cast<int>(*t)];
        // Only keys, strings and numbers carry text, and it is the decoded text: escapes are
        // resolved, so "x\ny" prints with a real line break.
        if (*t == json_reader::Token::Key || *t == json_reader::Token::String || *t == json_reader::Token::Number)
            out += " " + std::string(r.text());
        // Lines count from 1 and columns count bytes from 0. The end is one past the token's last
        // byte, so "{" at the start of the text prints as 1:0-1:1.
        out += " " + std::to_string(r.start().line) + ":" + std::to_string(r.start().column) + "-" +
               std::to_string(r.end().line) + ":" + std::to_string(r.end().column) + "\n";
        // End is the only token that stops the loop for well-formed text.
        if (*t == json_reader::Token::End) return out;
    }
}

TEST(JsonReader, TokensWithTheirPositions) {
    // The \r before \n does not start a line of its own, and the tab takes one column, so "f" on
    // the third line starts at 3:1. End is empty and sits past the trailing space, at 3:21.
    EXPECT_EQ(tokens_of("{\"a\\u00e9\" :\n [-1.5e3, \"x\\ny\"], \"\": {}, \"t\": true,\r\n\t\"f\": [false, null]} "),
              "{ 1:0-1:1\n"
              "key a\xc3\xa9 1:1-1:10\n"  // the key ends at its closing quote, before the colon
              "[ 2:1-2:2\n"
              "number -1.5e3 2:2-2:8\n"
              "string x\ny 2:10-2:16\n"
              "] 2:16-2:17\n"
              "key  2:19-2:21\n"
              "{ 2:23-2:24\n"
              "} 2:24-2:25\n"
              "key t 2:27-2:30\n"
              "true 2:32-2:36\n"
              "key f 3:1-3:4\n"
              "[ 3:6-3:7\n"
              "false 3:7-3:12\n"
              "null 3:14-3:18\n"
              "] 3:18-3:19\n"
              "} 3:19-3:20\n"
              "end 3:21-3:21\n");
    // Escapes, surrogate pairs and bytes above ASCII come out as UTF-8.
    EXPECT_EQ(tokens_of(R"("\"\\\/\b\f\n\r\t\ud83d\ude00")"),
              "string \"\\/\b\f\n\r\t\xf0\x9f\x98\x80 1:0-1:30\nend 1:30-1:30\n");
    // No recursion: a deep text costs no stack.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The 200000 brackets fill columns 0 to 199999, so End is at column 200000. The test also
    // expects the default options to accept 100000 levels of nesting.
    EXPECT_TRUE(tokens_of(deep).ends_with("end 1:200000-1:200000\n"));
}

TEST(JsonReader, SyntaxErrorsNameTheProblemAndWhere) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "key must be a string at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 2}", "expected `,` or `}` at line 1 column 8"},
        {"[1,]", "expected value at line 1 column 4"},
        {"\n nul", "EOF while parsing a value at line 2 column 4"},
        {"[nil]", "expected ident at line 1 column 3"},
        {"nul\n", "expected ident at line 2 column 0"},
        {"-x", "invalid number at line 1 column 1"},
        {"1.e", "invalid number at line 1 column 2"},
        {"1e+", "invalid number at line 1 column 3"},
        {"01", "trailing characters at line 1 column 1"},
        {"\"a", "EOF while parsing a string at line 1 column 2"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 5"},
        {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"{} x", "trailing characters at line 1 column 3"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const std::string got = tokens_of(c.text);
        // rfind gives npos when there is no newline, and npos + 1 wraps to 0, so an error with no
        // tokens before it is compared whole.
        EXPECT_EQ(got.substr(got.rfind('\n') + 1), c.error) << c.text;
    }

    // A value inside more containers than allowed; skipping counts the same.
    EXPECT_EQ(tokens_of("[[1]]", {.max_depth = 1}),
              "[ 1:0-1:1\n[ 1:1-1:2\nrecursion limit exceeded at line 1 column 2");
    // With max_depth 2, the object and the first two "[" are allowed. The third "[" at byte 14
    // would be a value inside three containers, so the error names column 14, where that value
    // starts. In "[[1]]" with a limit of 1, the value 1 at byte 2 fails the same way.
    json_reader::Reader r("{\"skipped\": [[[]]]}", {.max_depth = 2});
    ASSERT_TRUE(r.next());
    ASSERT_TRUE(r.next());
    auto skipped = r.skip_value();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().message, "recursion limit exceeded at line 1 column 14");
    // After an error the reader stays failed, and each later call returns the same error.
    EXPECT_EQ(r.next().error().message, skipped.error().message);  // the read has ended
}

TEST(JsonReader, SkipsValuesWhole) {
    json_reader::Reader r(R"({"a": {"b": [1, "\u00e9", {"c": null}]}, "d": [[], {}], "e": 3})");
    std::string keys;
    ASSERT_EQ(*r.next(), json_reader::Token::BeginObject);
    // Each key is followed by its value, which is consumed whole before the next key is read. The
    // loop stops at the first token that is not a key, here the closing "}".
    for (auto t = r.next(); t && *t == json_reader::Token::Key; t = r.next()) {
        keys += r.text();
        // keys grows as "a", "ad", "ade", so its last character is the key just read.
        if (keys.back() == 'd') {
            ASSERT_EQ(*r.next(), json_reader::Token::BeginArray);
            // skip_rest is called after the "[" has been returned and consumes the rest of that
            // open array, up to and including its "]".
            ASSERT_TRUE(r.skip_rest());
            EXPECT_EQ(r.end().column, 54u);  // just past the array
        } else {
            ASSERT_TRUE(r.skip_value());
        }
    }
    // "ade" shows that each skip left the reader exactly before the next key.
    EXPECT_EQ(keys, "ade");
    EXPECT_EQ(*r.next(), json_reader::Token::End);
}

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD. A cut prefix of a valid
// sequence, such as E2 82, counts as one subpart. A byte that no valid sequence could contain at
// its place, as after an overlong, surrogate or out-of-range lead, is replaced on its own.
// valid_prefix is the length of the longest well-formed prefix, and the text is valid only when
// that prefix is the whole text.
TEST(Utf8, RepairReplacesEachMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string bytes, repaired;
        std::size_t valid_prefix;
    };
    // In the last case, the cut E2 82 becomes one U+FFFD and the next E2 82 AC is a whole euro
    // sign, so the valid prefix ends after "a", at byte 1.
    const Case cases[] = {
        {"plain ascii text", "plain ascii text", 16},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 14},
        {"abcdefghij\xFF", "abcdefghij" + r, 10},  // after a run of ASCII
        {"\xC3", r, 0},                            // cut two-byte sequence
        {"\xE2\x82", r, 0},                        // cut three-byte sequence: one
        {"\xE2\x82x", r + "x", 0},
        {"\xF0\x9F\x98", r, 0},  // cut four-byte sequence: one
        {"\xC0\xAF", r + r, 0},  // overlong: each byte
        {"\xE0\x80\xAF", r + r + r, 0},
        {"\xED\xA0\x80", r + r + r, 0},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r, 0},  // past U+10FFFF
        {"\x80\xBF", r + r, 0},                  // stray continuation bytes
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
        // utf8_char_length still gives a length for an ill-formed start. It is the maximal
        // subpart: 2 for a cut E2 82, 3 for F0 9F 98 followed by "x", and 1 for an overlong,
        // surrogate or stray byte.
        std::size_t decoded;  // decode_utf8: 0 when ill-formed
        char32_t cp;
        std::size_t length;  // utf8_char_length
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
    // These code points sit on each side of every boundary between one-, two-, three- and
    // four-byte encodings, plus the last code point. Each must decode back from exactly the bytes
    // append_utf8 wrote.
    for (char32_t cp : {U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                        char32_t{0x10000}, char32_t{0x10FFFF}}) {
        std::string s;
        append_utf8(s, cp);
        char32_t back = 0;
        EXPECT_EQ(decode_utf8(s, 0, back), s.size());
        EXPECT_EQ(back, cp);
    }
}

// Trimming uses the Unicode White_Space property on both ends and stops at the first ill-formed
// byte. In "x" E3 80 80 80, the stray 80 at the end halts trimming, so the ideographic space
// before it stays.
TEST(Utf8, TrimsUnicodeWhiteSpace) {
    struct Case {
        std::string text, trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  a  b  ", "a  b"},
        {"\xC2\xA0<b>\xE2\x80\x83\xE3\x80\x80", "<b>"},              // NBSP, em space, ideographic space
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is not White_Space
        {"\xC2 x", "\xC2 x"},                                        // ill-formed bytes end the trimming
        {"x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},
        {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

// utf8_cut_length gives the largest length up to max that does not split a character. For two
// three-byte characters with max 5, the second one starts at byte 3, so the cut is 3.
TEST(Utf8, CutKeepsCharactersWhole) {
    struct Case {
        std::string_view text;
        std::size_t max;
        std::size_t cut;
    };
    const Case cases[] = {
        {"abc", 3, 3},  // fits
        {"abc", 5, 3},
        {"abcd", 2, 2},  // ASCII: cut where asked
        {"a\xc3\xa9"
         "b",
         2, 1},  // inside a two-byte sequence: before it
        {"a\xc3\xa9"
         "b",
         3, 3},                              // just after it
        {"\xe2\x80\xa6\xe2\x80\xa6", 5, 3},  // inside the second of two three-byte ones
        {"\xf0\x9f\x98\x80", 3, 0},          // nothing whole fits
        {"\x80\x80\x80x", 2, 0},             // stray continuation bytes are backed over too
        {"ab", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " max " + std::to_string(c.max));
        EXPECT_EQ(utf8_cut_length(c.text, c.max), c.cut);
    }
}

// Each kind of control at every position of a text longer than the eight bytes
// looked at together, and the texts that look like one and are not.
TEST(EscapeControls, EveryKindAtEveryPosition) {
    struct Kind {
        const char* text;
        const char* escaped;
        Tabs tabs;
    };
    const Kind kinds[] = {
        {"\x01", "\\u{1}", Tabs::keep},       {"\x1f", "\\u{1f}", Tabs::keep}, {"\x7f", "\\u{7f}", Tabs::keep},
        {"\xc2\x85", "\\u{85}", Tabs::keep},  {"\t", "\\u{9}", Tabs::escape},  {"\t", "\t", Tabs::keep},
        {"\xc2\xa1", "\xc2\xa1", Tabs::keep}, {" ", " ", Tabs::keep},          {"\x80", "\x80", Tabs::keep},
    };
    for (const auto& k : kinds) {
        // With 19 filler bytes around it, the item is placed at every offset from 0 to 19. This
        // puts it at each position within the eight-byte groups and in the tail after them.
        for (std::size_t at = 0; at <= 19; ++at) {
            const std::string before(at, 'a'), after(19 - at, 'b');
            const std::string text = before + k.text + after;
            EXPECT_EQ(escape_controls(text, k.tabs), before + k.escaped + after) << at << " " << k.escaped;
            // has_controls must be true exactly for the kinds that escaping changes.
            EXPECT_EQ(has_controls(text, k.tabs), std::string(k.text) != k.escaped) << at;
        }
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
        // The index names the failing case, since the rule and env are not printed.
        SCOPED_TRACE(i);
        EXPECT_EQ(use_colour(cases[i].rule, cases[i].env), cases[i].on);
    }
}

// pid_in_name returns -1 unless the name starts with the exact prefix, digits follow, and the
// digits end at the end of the name or at a ".". Names with no digits, a sign, a letter after the
// digits, or an overlong run of digits all give -1.
TEST(StaleFiles, ProcessIdInAName) {
    struct Case {
        const char* name;
        long pid;
    };
    const Case cases[] = {
        {"db.pending.123", 123}, {"db.pending.123.tmp", 123}, {"db.pending.123.taken.4", 123},
        {"db.pending.", -1},     {"db.pending.12x", -1},      {"db.pending.-3", -1},
        {"db.pendingX.12", -1},  {"other.pending.12", -1},    {"db.pending.99999999999999", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(pid_in_name(c.name, "db.pending."), c.pid) << c.name;
    EXPECT_TRUE(process_alive(::getpid()));
    // Process id 0 is not reported alive, while the test's own process is.
    EXPECT_FALSE(process_alive(0));
}

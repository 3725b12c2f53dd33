// The command-line table and parser: parsed values, help and version output, and
// the exact first line, usage line and hint of every usage error.
#include <gtest/gtest.h>

#include <sstream>

#include "app/cli.hpp"
#include "common/text.hpp"
#include "common/version.hpp"

using namespace tarnwick;

namespace {

// The --version line, built from the project version.
const std::string kVersionLine = "tarnwick " + std::string(kVersion) + "\n";

// Builds an argument vector whose first word is a program path, as argv has it. The usage line
// takes its program name from that word, but the version line says tarnwick whatever it is (see
// StreamsAndStatuses).
std::vector<std::string> words(std::initializer_list<const char*> rest) {
    std::vector<std::string> w{"/usr/local/bin/tarnwick"};
    for (const char* r : rest) w.emplace_back(r);
    return w;
}

// Returns the ParseExit that the parse produced. When the words parse into Args instead,
// ADD_FAILURE records the failure and a default ParseExit is returned, so the calling test runs on
// instead of stopping. The default Styling is the one used for the plain, unstyled texts compared
// elsewhere.
ParseExit exit_of(const std::vector<std::string>& w, Styling styling = {}) {
    auto outcome = parse_command_line(w, styling);
    auto* e = std::get_if<ParseExit>(&outcome);
    if (!e) {
        ADD_FAILURE() << "parsed, expected an exit";
        return {};
    }
    return *e;
}

// The counterpart of exit_of. On an unexpected exit it reports the status and text, then returns
// Args with no config and an InitConfig command, so the caller's comparison fails too unless that
// was what it expected.
Args args_of(const std::vector<std::string>& w) {
    auto outcome = parse_command_line(w);
    if (auto* e = std::get_if<ParseExit>(&outcome)) {
        ADD_FAILURE() << "exit " << e->status << ": " << e->text;
        return Args{std::nullopt, commands::InitConfig{}};
    }
    return std::get<Args>(outcome);
}

// Splits text at each newline. std::getline drops the delimiter and gives no element after a final
// newline, so "a\n\nb\n" gives {"a", "", "b"}, and an empty line shows as "".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

// Each case pairs an argument list with the Args it must parse to: the optional config path, then
// the command with its values in field order.
TEST(CliParse, ValuesOfEveryCommand) {
    using namespace commands;
    struct Case {
        std::vector<std::string> w;
        Args expected;
    };
    // A value can follow its option after a space or after "=", or be glued to a short flag; in
    // "-p=9001" the "=" is dropped. Options may come before or after the subcommand. "--" ends
    // option parsing, so "-T-" is a title. A config given both at the top level and inside import
    // takes the inner one. The int minimum is written -2147483647 - 1 because 2147483648 does not
    // fit in an int.
    const Case cases[] = {
        {words({"serve"}), {std::nullopt, Serve{8080, std::nullopt}}},
        {words({"serve", "-p", "0"}), {std::nullopt, Serve{0, std::nullopt}}},
        {words({"serve", "--port=65535", "--db-path", "a&b#c%.db"}), {std::nullopt, Serve{65535, "a&b#c%.db"}}},
        {words({"serve", "-p9000"}), {std::nullopt, Serve{9000, std::nullopt}}},
        {words({"serve", "-p=9001"}), {std::nullopt, Serve{9001, std::nullopt}}},
        {words({"--config", "a.toml", "list"}), {"a.toml", List{}}},
        {words({"list", "--config", "a.toml"}), {"a.toml", List{}}},
        {words({"-ca.toml", "list"}), {"a.toml", List{}}},
        {words({"list", "--db-path", "~/b.db"}), {std::nullopt, List{"~/b.db"}}},
        {words({"insert", "-d", "desc", "T <b>", "http://x/"}),
         {std::nullopt, Insert{"T <b>", "http://x/", "desc", {}}}},
        {words({"insert", "T", "-d", "desc", "http://x/"}), {std::nullopt, Insert{"T", "http://x/", "desc", {}}}},
        {words({"insert", "T", "http://x/", "--description=d=e"}), {std::nullopt, Insert{"T", "http://x/", "d=e", {}}}},
        {words({"insert", "--", "-T-", "http://x/"}), {std::nullopt, Insert{"-T-", "http://x/", {}, {}}}},
        {words({"remove", "--id", "2147483647"}), {std::nullopt, Remove{2147483647, {}}}},
        {words({"remove", "--id=-2147483648"}), {std::nullopt, Remove{-2147483647 - 1, {}}}},
        {words({"remove", "-i+7"}), {std::nullopt, Remove{7, {}}}},
        {words({"search", "two words"}), {std::nullopt, Search{"two words", {}}}},
        {words({"search", "-"}), {std::nullopt, Search{"-", {}}}},
        {words({"retag"}), {std::nullopt, Retag{{}, false, {}}}},
        {words({"retag", "--id", "1", "--id", "2", "--all"}), {std::nullopt, Retag{{1, 2}, true, {}}}},
        {words({"retag", "-i", "9223372036854775807"}), {std::nullopt, Retag{{9223372036854775807LL}, false, {}}}},
        {words({"import", "bookmarks", "firefox"}), {std::nullopt, Import{{ImportKind::Bookmarks, "firefox", {}, {}}}}},
        {words({"import", "history", "Not A Browser", "-p", "/p", "--db-path", "d.db"}),
         {std::nullopt, Import{{ImportKind::History, "Not A Browser", "/p", "d.db"}}}},
        {words({"import", "all", "zen", "-c", "a.toml"}), {"a.toml", Import{{ImportKind::All, "zen", {}, {}}}}},
        {words({"-c", "outer.toml", "import", "all", "zen", "-c", "inner.toml"}),
         {"inner.toml", Import{{ImportKind::All, "zen", {}, {}}}}},
        {words({"init-config", "--config", "x.toml"}), {"x.toml", InitConfig{}}},
        {words({"config-schema"}), {std::nullopt, ConfigSchema{}}},
        {words({"self-update", "--dry-run", "--feed-url", "http://f/", "--target", "t"}),
         {std::nullopt, SelfUpdate{"http://f/", "t", true}}},
        {words({"self-update"}), {std::nullopt, SelfUpdate{{}, {}, false}}},
    };
    // The words joined by spaces label a failing comparison, since the cases carry no names.
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& w : c.w) shown += w + " ";
        EXPECT_EQ(args_of(c.w), c.expected) << shown;
    }
}

// Each case gives words that must end with status 2 on stderr. The loop fixes the shape of the
// text: the error line, then possibly more lines, then an empty line, the usage line, an empty
// line and the hint. When the usage field is empty, the text is only the error line, an empty line
// and the hint.
TEST(CliParse, UsageErrors) {
    struct Case {
        std::vector<std::string> w;
        std::string first;  // first line
        std::string usage;  // the usage line, "" when the error has none
        std::string tip;    // a tip line, "" for none
    };
    const std::string hint = "For more information, try '--help'.";
    // "-c" twice at one level is an error, although a config at two levels is allowed. "--version"
    // and "-V" are refused after a subcommand because only the top level has them. A tip appears
    // for a near name, for an option-like word where a value could go ("-- --bogus"), and for a
    // "--" placed before a subcommand.
    const Case cases[] = {
        {words({"--config", "a.toml"}), "error: 'tarnwick' requires a subcommand but one was not provided",
         "Usage: tarnwick [OPTIONS] <COMMAND>", ""},
        {words({"import", "-c", "a.toml"}), "error: 'tarnwick import' requires a subcommand but one was not provided",
         "Usage: tarnwick import [OPTIONS] <COMMAND>", ""},
        {words({"serv"}), "error: unrecognized subcommand 'serv'", "Usage: tarnwick [OPTIONS] <COMMAND>",
         "  tip: some similar subcommands exist: 'insert', 'search', 'serve'"},
        {words({"lsit"}), "error: unrecognized subcommand 'lsit'", "Usage: tarnwick [OPTIONS] <COMMAND>",
         "  tip: a similar subcommand exists: 'list'"},
        {words({"zzzz"}), "error: unrecognized subcommand 'zzzz'", "Usage: tarnwick [OPTIONS] <COMMAND>", ""},
        {words({"import", "bookmark", "firefox"}), "error: unrecognized subcommand 'bookmark'",
         "Usage: tarnwick import [OPTIONS] <COMMAND>", "  tip: a similar subcommand exists: 'bookmarks'"},
        {words({"help", "nope"}), "error: unrecognized subcommand 'nope'", "Usage: tarnwick [OPTIONS] <COMMAND>", ""},
        {words({"list", "--bogus"}), "error: unexpected argument '--bogus' found", "Usage: tarnwick list [OPTIONS]",
         ""},
        {words({"list", "--db-pat", "x"}), "error: unexpected argument '--db-pat' found",
         "Usage: tarnwick list --db-path <DB_PATH>", "  tip: a similar argument exists: '--db-path'"},
        {words({"search", "a", "b"}), "error: unexpected argument 'b' found",
         "Usage: tarnwick search [OPTIONS] <QUERY>", ""},
        {words({"search", "--bogus", "a"}), "error: unexpected argument '--bogus' found",
         "Usage: tarnwick search [OPTIONS] <QUERY>", "  tip: to pass '--bogus' as a value, use '-- --bogus'"},
        {words({"serve", "--version"}), "error: unexpected argument '--version' found",
         "Usage: tarnwick serve [OPTIONS]", ""},
        {words({"list", "-V"}), "error: unexpected argument '-V' found", "Usage: tarnwick list [OPTIONS]", ""},
        // A negative number after a space reads as short flags; --id=-5 works.
        {words({"remove", "-i", "-2147483648"}), "error: unexpected argument '-2' found",
         "Usage: tarnwick remove [OPTIONS] --id <ID>", ""},
        {words({"remove", "--id", "-5"}), "error: unexpected argument '-5' found",
         "Usage: tarnwick remove [OPTIONS] --id <ID>", ""},
        {words({"list", "extra"}), "error: unexpected argument 'extra' found", "Usage: tarnwick list [OPTIONS]", ""},
        {words({"insert", "T"}),
         "error: the following required arguments were not provided:", "Usage: tarnwick insert <TITLE> <URL>", ""},
        {words({"remove"}),
         "error: the following required arguments were not provided:", "Usage: tarnwick remove --id <ID>", ""},
        {words({"import", "history"}),
         "error: the following required arguments were not provided:", "Usage: tarnwick import history <SOURCE>", ""},
        {words({"serve", "--port"}), "error: a value is required for '--port <PORT>' but none was supplied", "", ""},
        {words({"--config", "list"}), "error: a value is required for '--config <CONFIG>' but none was supplied", "",
         ""},
        {words({"serve", "-p", "--db-path", "x"}),
         "error: a value is required for '--port <PORT>' but none was supplied", "", ""},
        {words({"serve", "--port", "65536"}),
         "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535", "", ""},
        {words({"serve", "-p", "eighty"}),
         "error: invalid value 'eighty' for '--port <PORT>': invalid digit found in string", "", ""},
        {words({"serve", "--port="}),
         "error: invalid value '' for '--port <PORT>': cannot parse integer from empty string", "", ""},
        {words({"remove", "--id", "2147483648"}),
         "error: invalid value '2147483648' for '--id <ID>': 2147483648 is not in -2147483648..=2147483647", "", ""},
        {words({"retag", "--id", "1,2"}), "error: invalid value '1,2' for '--id <ID>': invalid digit found in string",
         "", ""},
        {words({"retag", "--id", "9223372036854775808"}),
         "error: invalid value '9223372036854775808' for '--id <ID>': number too large to fit in target type", "", ""},
        {words({"self-update", "--dry-run", "--dry-run"}),
         "error: the argument '--dry-run' cannot be used multiple times", "Usage: tarnwick self-update [OPTIONS]", ""},
        {words({"serve", "-p", "1", "--port", "2"}),
         "error: the argument '--port <PORT>' cannot be used multiple times", "Usage: tarnwick serve [OPTIONS]", ""},
        {words({"-c", "a", "-c", "b", "list"}), "error: the argument '--config <CONFIG>' cannot be used multiple times",
         "Usage: tarnwick [OPTIONS] <COMMAND>", ""},
        {words({"self-update", "--dry-run=yes"}),
         "error: unexpected value 'yes' for '--dry-run' found; no more were expected",
         "Usage: tarnwick self-update --dry-run", ""},
        {words({"list", "--db-path", "caf\xc3"}), "error: invalid UTF-8 was detected in one or more arguments",
         "Usage: tarnwick list [OPTIONS]", ""},
        {words({"\xff"}), "error: invalid UTF-8 was detected in one or more arguments",
         "Usage: tarnwick [OPTIONS] <COMMAND>", ""},
        {words({"--", "list"}), "error: unexpected argument '--' found", "Usage: tarnwick [OPTIONS] <COMMAND>",
         "  tip: subcommand 'list' exists; to use it, remove the '--' before it"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& w : c.w) shown += w + " ";
        ParseExit e = exit_of(c.w);
        EXPECT_EQ(e.status, 2) << shown;
        EXPECT_TRUE(e.to_stderr) << shown;
        auto ls = lines(e.text);
        ASSERT_FALSE(ls.empty()) << shown;
        EXPECT_EQ(ls.front(), c.first) << shown;
        // ls.back() is the hint because lines() drops only the final newline. The next check looks
        // at the raw text, since lines() would hide whether it ends in a newline.
        EXPECT_EQ(ls.back(), hint) << shown;
        EXPECT_EQ(e.text.back(), '\n') << shown;
        // ASSERT_GE stops the test before ls.size() - 2 could index below the start of a shorter
        // list.
        ASSERT_GE(ls.size(), 3u) << shown;
        EXPECT_EQ(ls[ls.size() - 2], "") << shown;  // the hint follows an empty line
        // With no usage line, "Usage:" must appear nowhere and the text must be exactly three
        // lines. With a usage line, it sits third from the end with an empty line above it.
        if (c.usage.empty()) {
            EXPECT_EQ(e.text.find("Usage:"), std::string::npos) << shown;
            EXPECT_EQ(ls.size(), 3u) << shown;
        } else {
            EXPECT_EQ(ls[ls.size() - 3], c.usage) << shown;
            EXPECT_EQ(ls[ls.size() - 4], "") << shown;
        }
        // A tip is searched for anywhere in the text, not at a fixed line. When no tip is
        // expected, "tip:" may not appear at all. The whole text is printed on failure.
        if (!c.tip.empty()) {
            EXPECT_NE(e.text.find(c.tip), std::string::npos) << shown << "\n" << e.text;
        } else {
            EXPECT_EQ(e.text.find("tip:"), std::string::npos) << shown << "\n" << e.text;
        }
        // With the default Styling no escape byte (0x1b) may appear, so error texts are plain
        // unless styling is asked for.
        EXPECT_EQ(e.text.find('\x1b'), std::string::npos) << shown;
    }
}

// Missing required arguments are listed one per line, indented by two spaces, between the error
// line and the usage line. For remove, the usage also names the option that was given (--db-path)
// next to the missing --id.
TEST(CliParse, MissingArgumentsAreListed) {
    EXPECT_EQ(exit_of(words({"insert"})).text,
              "error: the following required arguments were not provided:\n"
              "  <TITLE>\n"
              "  <URL>\n"
              "\n"
              "Usage: tarnwick insert <TITLE> <URL>\n"
              "\n"
              "For more information, try '--help'.\n");
    EXPECT_EQ(exit_of(words({"remove", "--db-path", "x"})).text,
              "error: the following required arguments were not provided:\n"
              "  --id <ID>\n"
              "\n"
              "Usage: tarnwick remove --id <ID> --db-path <DB_PATH>\n"
              "\n"
              "For more information, try '--help'.\n");
    // With a config but no subcommand, the second line lists every subcommand in table order, with
    // help last.
    auto sub = lines(exit_of(words({"-c", "x"})).text);
    ASSERT_GE(sub.size(), 2u);
    EXPECT_EQ(sub[1],
              "  [subcommands: serve, insert, list, remove, search, retag, import, init-config, config-schema, "
              "self-update, help]");
}

TEST(CliHelp, StreamsAndStatuses) {
    // No argument at all: the top-level help on stderr, status 2; --help: the same text on stdout.
    ParseExit none = exit_of(words({}));
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.to_stderr);
    // -h, --help, help, and help after a top-level option all give status 0 on stdout, with the
    // same text that no argument gives on stderr.
    for (auto w : {words({"--help"}), words({"-h"}), words({"help"}), words({"-c", "x", "help"})}) {
        ParseExit e = exit_of(w);
        EXPECT_EQ(e.status, 0);
        EXPECT_FALSE(e.to_stderr);
        EXPECT_EQ(e.text, none.text);
    }
    EXPECT_EQ(none.text, help_text("tarnwick", {}));
    // rfind with position 0 can only match at the start, so this checks that the help begins with
    // its usage line.
    EXPECT_EQ(none.text.rfind("Usage: tarnwick [OPTIONS] <COMMAND>\n", 0), 0u);

    // import alone: its help on stderr, status 2; `import help` and `help import` on stdout.
    ParseExit imp = exit_of(words({"import"}));
    EXPECT_EQ(imp.status, 2);
    EXPECT_TRUE(imp.to_stderr);
    EXPECT_EQ(imp.text, help_text("tarnwick", {"import"}));
    EXPECT_EQ(exit_of(words({"import", "help"})).text, imp.text);
    EXPECT_EQ(exit_of(words({"help", "import"})).text, imp.text);
    // "import help all" gives the help of import all, as "help import" gives that of import and
    // "help serve" that of "serve --help".
    EXPECT_EQ(exit_of(words({"import", "help", "all"})).text, help_text("tarnwick", {"import", "all"}));
    EXPECT_EQ(exit_of(words({"help", "serve"})).text, exit_of(words({"serve", "--help"})).text);

    ParseExit v = exit_of(words({"--version"}));
    EXPECT_EQ(v.status, 0);
    EXPECT_FALSE(v.to_stderr);
    EXPECT_EQ(v.text, kVersionLine);
    EXPECT_EQ(exit_of(words({"-V"})).text, kVersionLine);
    // The version line names the command, the usage line the program file.
    EXPECT_EQ(exit_of({"./tw-renamed", "-V"}).text, kVersionLine);
    // Index 2 is the usage line, after the error line and an empty line. Its program name is the
    // file name, without the "./" of the path.
    EXPECT_EQ(lines(exit_of({"./tw-renamed", "list", "-x"}).text)[2], "Usage: tw-renamed list [OPTIONS]");
}

// The whole top-level help text, exact to the space: commands in table order with their
// descriptions aligned in one column, then the options.
TEST(CliHelp, TopLevelText) {
    EXPECT_EQ(help_text("tarnwick", {}),
              "Usage: tarnwick [OPTIONS] <COMMAND>\n"
              "\n"
              "Commands:\n"
              "  serve          Start the web server\n"
              "  insert         Add a bookmark\n"
              "  list           List all bookmarks\n"
              "  remove         Delete a bookmark by ID\n"
              "  search         Search bookmarks from the terminal\n"
              "  retag          Re-run tagging on bookmarks\n"
              "  import         Import data from a browser\n"
              "  init-config    Create a default config file at the default config path\n"
              "  config-schema  Print the JSON schema for the config file format\n"
              "  self-update    Check for updates and apply them automatically\n"
              "  help           Print this message or the help of the given subcommand(s)\n"
              "\n"
              "Options:\n"
              "  -c, --config <CONFIG>  Path to config file (default: ~/.config/tarnwick/config.toml)\n"
              "  -h, --help             Print help\n"
              "  -V, --version          Print version\n");
}

// Only serve's help is compared whole; the other subcommands are checked for key lines by
// substring.
TEST(CliHelp, SubcommandTexts) {
    EXPECT_EQ(help_text("tarnwick", {"serve"}),
              "Start the web server\n"
              "\n"
              "Usage: tarnwick serve [OPTIONS]\n"
              "\n"
              "Options:\n"
              "  -p, --port <PORT>        [default: 8080]\n"
              "      --db-path <DB_PATH>  Bookmark database path (default: platform data directory)\n"
              "  -c, --config <CONFIG>    Path to config file (default: ~/.config/tarnwick/config.toml)\n"
              "  -h, --help               Print help\n");
    std::string insert = help_text("tarnwick", {"insert"});
    EXPECT_NE(insert.find("Usage: tarnwick insert [OPTIONS] <TITLE> <URL>\n"), std::string::npos);
    EXPECT_NE(insert.find("Arguments:\n  <TITLE>\n  <URL>\n"), std::string::npos);
    EXPECT_NE(help_text("tarnwick", {"remove"}).find("Usage: tarnwick remove [OPTIONS] --id <ID>\n"),
              std::string::npos);
    EXPECT_NE(help_text("tarnwick", {"search"}).find("  <QUERY>  FTS5 search query\n"), std::string::npos);
    EXPECT_NE(
        help_text("tarnwick", {"import", "bookmarks"}).find("  <SOURCE>  Browser to import from (e.g. \"firefox\")\n"),
        std::string::npos);
    std::string retag = help_text("tarnwick", {"retag"});
    EXPECT_NE(retag.find("  -i, --id <ID>            IDs of bookmarks to retag (comma-separated). If empty without "
                         "--all, enter interactive mode\n"),
              std::string::npos);
    EXPECT_NE(retag.find("      --all                Retag all bookmarks that have content\n"), std::string::npos);
    std::string su = help_text("tarnwick", {"self-update"});
    for (const char* s : {"--feed-url <FEED_URL>  Release feed URL (default: vantry Atom feed)",
                          "--target <TARGET>      Target triple for binary download (default: auto-detected)",
                          "--dry-run              Check for updates without downloading"})
        EXPECT_NE(su.find(s), std::string::npos) << s;
    // The version flag exists only on the top level; no line ends in a space.
    for (auto path : std::vector<std::vector<std::string>>{
             {}, {"serve"}, {"insert"}, {"import"}, {"import", "all"}, {"init-config"}}) {
        std::string t = help_text("tarnwick", path);
        EXPECT_EQ(t.find("--version") != std::string::npos, path.empty());
        EXPECT_EQ(t.find(" \n"), std::string::npos) << t;
    }
}

// Styling's first field decides for text on stdout and its second for stderr. --help with {true,
// false} is styled, with {false, true} it is plain, and no argument (help on stderr) with {false,
// true} is styled.
TEST(CliStyling, OnlyWhenAsked) {
    ParseExit plain = exit_of(words({"serv"}));
    ParseExit styled = exit_of(words({"serv"}), Styling{false, true});
    EXPECT_EQ(plain.text.find('\x1b'), std::string::npos);
    // The styled error starts with a bold red "error:" and shows the unknown word in yellow, each
    // closed by a reset; rfind at 0 checks that the text begins this way.
    EXPECT_EQ(styled.text.rfind("\x1b[1m\x1b[31merror:\x1b[0m unrecognized subcommand '\x1b[33mserv\x1b[0m'", 0), 0u)
        << styled.text;
    // Help on stdout follows the stdout decision, help on stderr the stderr one.
    EXPECT_NE(exit_of(words({"--help"}), Styling{true, false}).text.find("\x1b[1m\x1b[4mUsage:\x1b[0m"),
              std::string::npos);
    EXPECT_EQ(exit_of(words({"--help"}), Styling{false, true}).text.find('\x1b'), std::string::npos);
    EXPECT_NE(exit_of(words({}), Styling{false, true}).text.find('\x1b'), std::string::npos);
    // The version line is never styled.
    EXPECT_EQ(exit_of(words({"-V"}), Styling{true, true}).text, kVersionLine);
}

// similar_names returns the names close to a word, ordered so the best comes last. "lst" ends with
// list, "serv" with serve, and "qqqq" matches nothing. The UsageErrors tip for "serv" lists
// insert, search and serve in the same order.
TEST(CliSuggestions, JaroThreshold) {
    std::vector<std::string> names{"serve",  "insert",      "list",          "remove",      "search", "retag",
                                   "import", "init-config", "config-schema", "self-update", "help"};
    auto s = similar_names("lst", names);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), "list");
    EXPECT_TRUE(similar_names("qqqq", names).empty());
    auto serve = similar_names("serv", names);
    ASSERT_FALSE(serve.empty());
    EXPECT_EQ(serve.back(), "serve");  // best last
}

// Valid UTF-8 covers plain ASCII, two-byte and four-byte sequences. It is refused for a lead byte
// with no continuation, an encoded surrogate, an overlong form, and, in the last case, a sequence
// above U+10FFFF.
TEST(CliUtf8, Validation) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));
}

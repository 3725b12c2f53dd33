// The configuration loader: defaults, reading rules, the three warning forms,
// the TOML error report, file lookup and the default path.
#include "config/config.hpp"
#include "config/tags.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tarnwick;

namespace {

// The source name handed to every parse; its '&', '#' and '%' show in the expected messages that
// the name is printed as given in the " in a&b#c%.toml TOML file" suffix, with no percent-encoding
// or escaping.
const char* kSrc = "a&b#c%.toml";

// Parses text that must succeed; on failure it records a non-fatal failure carrying the text and
// message, then returns a default Config so the caller's later checks still run instead of
// dereferencing an error.
Config parse_ok(std::string_view text) {
    auto r = parse_config_text(text, kSrc);
    EXPECT_TRUE(r.ok()) << "text: " << text << "\nerror: " << (r ? "" : r.error().message);
    return r ? *r : Config{};
}

// Counterpart of parse_ok: returns the error message, or an empty string when the parse
// unexpectedly succeeded, so a following EXPECT_EQ against a message fails rather than touching a
// missing error.
std::string parse_err(std::string_view text) {
    auto r = parse_config_text(text, kSrc);
    EXPECT_FALSE(r.ok()) << "text: " << text;
    return r ? std::string() : r.error().message;
}

// A unique scratch directory under the system temp directory, removed with its contents on
// destruction; the error_code overload keeps a cleanup failure from throwing out of the
// destructor.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tw-cfg-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX inside the buffer itself, which is why the template
        // is a mutable std::string passed through data().
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Creates any missing parent directories first, so rel may name a file in subdirectories;
    // binary mode writes the bytes of text unchanged, and the full path is returned for the caller
    // to load.
    fs::path write(const fs::path& rel, std::string_view text) const {
        fs::path p = path / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

// Changes the process working directory for one scope and restores it on destruction; old is
// filled by its default member initializer, which runs before the constructor body switches
// directories.
struct Cwd {
    fs::path old = fs::current_path();
    explicit Cwd(const fs::path& p) { fs::current_path(p); }
    ~Cwd() { fs::current_path(old); }
};

}  // namespace

// Empty text, comments only, and unknown top-level keys all give exactly the defaults; "Engines =
// 5" would be a type error if keys matched without regard to case, so it also shows that matching
// is case-sensitive.
TEST(ConfigDefaults, EmptyAndCommentOnlyFilesGiveTheDefaults) {
    for (std::string_view text : {"", "# only a comment\n\n   # another\n", "\"$schema\" = \"x\"\nEngines = 5\n"}) {
        Config c = parse_ok(text);
        EXPECT_EQ(c, Config::defaults());
    }
    // The defaults fill web and tagging with concrete values while the optional top-level fields
    // stay unset and both lists stay empty.
    Config d = Config::defaults();
    EXPECT_EQ(d.tagging, TaggingConfig::defaults());
    EXPECT_EQ(d.web.bind_address, "127.0.0.1");
    EXPECT_EQ(d.web.page_size, 20u);
    EXPECT_EQ(d.web.workers, 2u);
    EXPECT_FALSE(d.exclude_urls);
    EXPECT_FALSE(d.db_path);
    EXPECT_TRUE(d.engines.empty());
    EXPECT_TRUE(d.bangs.empty());
}

// A [tagging] table with one key is completed from TaggingConfig::defaults(), but a [web] table
// with only workers leaves bind_address and page_size unset: the web defaults apply only when the
// whole table is absent.
TEST(ConfigDefaults, PartialTaggingIsFilledPartialWebIsNot) {
    Config c = parse_ok("[tagging]\nenabled = true\n[web]\nworkers = 4\n");
    TaggingConfig want = TaggingConfig::defaults();
    want.enabled = true;
    EXPECT_EQ(c.tagging, want);
    EXPECT_EQ(c.tagging.threshold, 0.35);
    EXPECT_EQ(c.tagging.truncation, 4000u);
    EXPECT_EQ(c.tagging.onnx_model_or_default(), "BGESmallENV15");
    EXPECT_EQ(c.web.workers, 4u);
    EXPECT_FALSE(c.web.bind_address);
    EXPECT_FALSE(c.web.page_size);

    // A default-constructed TaggingConfig, unlike defaults(), still answers both model getters
    // with the library constants, so the _or_default getters supply a model when none is set.
    TaggingConfig bare;
    EXPECT_EQ(bare.onnx_model_or_default(), kDefaultOnnxModel);
    EXPECT_EQ(bare.reranker_model_or_default(), kDefaultRerankerModel);
}

// One document sets every field and each of the five engine types; the checks show integers
// accepted for floats (threshold 7 becomes 7.0), omitted tagging fields taking defaults (max_tags
// 5), and [web].exclude_urls ignored because only the top-level key is read.
TEST(ConfigReading, EveryFieldAndEngineVariant) {
    Config c = parse_ok(R"(
db_path = "~/b.db"
exclude_urls = []
[tagging]
threshold = 7
tag_weight = 1.5
override_tags = true
[[tagging.tags]]
name = "x<b>"
examples = ["a", "b"]
[web]
exclude_urls = ["ignored"]
page_size = 0
bind_address = "0.0.0.0"
[[engines]]
type = "generic"
name = "G"
url = "https://g/?q={}"
selector = ".r"
timeout_secs = 2
[[engines]]
type = "searxng"
instance = ""
lang = "fr"
timeout_secs = -1
shortcode = "sx"
[[engines]]
type = "crates_io"
[[engines]]
type = "wikipedia"
lang = "de"
bang_enabled = false
[[engines]]
type = "mdn"
locale = "fr"
bang_url = "https://m/{}"
[[bangs]]
trigger = "w"
enabled = false
[[bangs]]
trigger = "gh"
url = "https://github.com/search?q={}"
name = "GitHub"
)");
    // The path is kept exactly as written; "~" is not expanded while reading.
    EXPECT_EQ(c.db_path, "~/b.db");
    // An empty list is present and distinct from an absent key, which leaves exclude_urls unset.
    ASSERT_TRUE(c.exclude_urls);
    EXPECT_TRUE(c.exclude_urls->empty());
    EXPECT_EQ(c.tagging.threshold, 7.0);
    EXPECT_EQ(c.tagging.tag_weight, 1.5);
    EXPECT_EQ(c.tagging.max_tags, 5u);
    ASSERT_EQ(c.tagging.tags.size(), 1u);
    // The tag's third member is empty when the file gives no negatives, and the name keeps its
    // "<b>" unchanged.
    EXPECT_EQ(c.tagging.tags[0], (TagDef{"x<b>", {"a", "b"}, {}}));
    // A page size of 0 is read without complaint, and workers stays unset because a [web] table
    // was given without it.
    EXPECT_EQ(c.web.page_size, 0u);
    EXPECT_EQ(c.web.bind_address, "0.0.0.0");
    EXPECT_FALSE(c.web.workers);

    // Engines keep file order; std::get throws if a type tag mapped to another alternative, which
    // fails the test.
    ASSERT_EQ(c.engines.size(), 5u);
    auto& g = std::get<GenericEngine>(c.engines[0].kind);
    EXPECT_EQ(g.name, "G");
    EXPECT_EQ(g.selector, ".r");
    EXPECT_EQ(g.common.timeout_secs, 2.0f);
    EXPECT_EQ(c.engines[0].display_name(), "G");
    auto& s = std::get<SearXngEngine>(c.engines[1].kind);
    EXPECT_EQ(s.instance, "");
    // Neither an empty instance nor a negative timeout is refused while reading.
    EXPECT_EQ(s.common.timeout_secs, -1.0f);
    // common() reaches the shared settings whichever alternative the engine holds.
    EXPECT_EQ(c.engines[1].common().shortcode, "sx");
    EXPECT_EQ(c.engines[1].display_name(), "SearXNG");
    // An omitted registry url stays unset, and the display name then comes from
    // kPackageRegistryName instead of a field.
    EXPECT_FALSE(std::get<CratesIoEngine>(c.engines[2].kind).url);
    EXPECT_EQ(c.engines[2].display_name(), kPackageRegistryName);
    EXPECT_EQ(std::get<WikipediaEngine>(c.engines[3].kind).lang, "de");
    EXPECT_EQ(c.engines[3].common().bang_enabled, false);
    EXPECT_EQ(c.engines[3].display_name(), "Wikipedia");
    EXPECT_EQ(std::get<MdnEngine>(c.engines[4].kind).locale, "fr");
    EXPECT_EQ(c.engines[4].display_name(), "MDN");
    // clone() yields an engine equal to its source.
    EXPECT_EQ(c.engines[4].clone(), c.engines[4]);

    ASSERT_EQ(c.bangs.size(), 2u);
    // A bang override with only trigger and enabled leaves url and name unset.
    EXPECT_EQ(c.bangs[0], (BangOverride{"w", std::nullopt, std::nullopt, false}));
    EXPECT_EQ(c.bangs[1].name, "GitHub");

    // A 32-bit float takes the nearest value, an infinity beyond its range.
    Config big = parse_ok(
        "[[engines]]\ntype = \"mdn\"\ntimeout_secs = 1e300\n[[engines]]\ntype = \"mdn\"\ntimeout_secs = 0.1\n");
    // 1e300 is beyond the float range and reads as +infinity; 0.1 rounds to the nearest float, the
    // same value as the literal 0.1f.
    EXPECT_EQ(big.engines[0].common().timeout_secs, std::numeric_limits<float>::infinity());
    EXPECT_EQ(big.engines[1].common().timeout_secs, 0.1f);

    // Inline tables and dotted keys are the same document.
    Config d = parse_ok("web = { page_size = 7 }\ntagging.max_tags = 9\nengines = [{ type = \"mdn\" }]\n");
    // The inline table, the dotted key and the inline array of tables read the same as their
    // header forms, and the dotted tagging.max_tags still leaves the other tagging fields at their
    // defaults, threshold 0.35 included.
    EXPECT_EQ(d.web.page_size, 7u);
    EXPECT_EQ(d.tagging.max_tags, 9u);
    EXPECT_EQ(d.tagging.threshold, 0.35);
    ASSERT_EQ(d.engines.size(), 1u);
    EXPECT_EQ(d.engines[0].display_name(), "MDN");
}

// The key path starts at "default" and joins table keys and zero-based array indexes with dots, so
// the third tag's second example is default.tagging.tags.2.examples.1.
TEST(ConfigReading, ProblemsNameTheKey) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"web = 5", "invalid type: found signed int `5`, expected struct WebConfig for key \"default.web\""},
        {"tagging = \"x\"",
         "invalid type: found string \"x\", expected struct TaggingConfig for key \"default.tagging\""},
        {"[web]\npage_size = -1", "invalid value signed int `-1`, expected usize for key \"default.web.page_size\""},
        {"[web]\npage_size = 20.0",
         "invalid type: found float `20.0`, expected usize for key \"default.web.page_size\""},
        {"[web]\nbind_address = true",
         "invalid type: found bool true, expected a string for key \"default.web.bind_address\""},
        {"[tagging]\nenabled = \"yes\"",
         "invalid type: found string \"yes\", expected a boolean for key \"default.tagging.enabled\""},
        {"[tagging]\nthreshold = \"a\\\"b\\\\c\\n\\u0007\"",
         "invalid type: found string \"a\\\"b\\\\c\\n\\u{7}\", expected f64 for key \"default.tagging.threshold\""},
        {"[tagging]\nthreshold = \"caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x98\x80 \\u0085\"",
         "invalid type: found string \"caf\xC3\xA9 \xE2\x80\x99 \xF0\x9F\x98\x80 \\u{85}\", expected f64 for key "
         "\"default.tagging.threshold\""},
        {"[tagging]\nthreshold = [1]",
         "invalid type: found sequence, expected f64 for key \"default.tagging.threshold\""},
        {"db_path = { a = 1 }", "invalid type: found map, expected a string for key \"default.db_path\""},
        {"db_path = 1979-05-27", "invalid type: found map, expected a string for key \"default.db_path\""},
        {"exclude_urls = \"localhost\"",
         "invalid type: found string \"localhost\", expected a sequence for key \"default.exclude_urls\""},
        {"exclude_urls = [\"a\", 2]",
         "invalid type: found signed int `2`, expected a string for key \"default.exclude_urls.1\""},
        {"engines = 5", "invalid type: found signed int `5`, expected a sequence for key \"default.engines\""},
        {"engines = [5]",
         "invalid type: found signed int `5`, expected internally tagged enum EngineConfig for key "
         "\"default.engines.0\""},
        {"[[engines]]\nname = \"x\"", "missing field `type` for key \"default.engines.0\""},
        {"[[engines]]\ntype = \"mdn\"\n[[engines]]\ntype = \"bing\"",
         "unknown variant: found `bing`, expected `one of `crates_io`, `searxng`, `wikipedia`, `mdn`, `generic`` for "
         "key \"default.engines.1.type\""},
        {"[[engines]]\ntype = 3",
         "invalid type: found signed int `3`, expected variant identifier for key \"default.engines.0.type\""},
        {"[[engines]]\ntype = \"searxng\"\nlang = \"fr\"", "missing field `instance` for key \"default.engines.0\""},
        {"[[engines]]\ntype = \"searxng\"\ninstance = 1",
         "invalid type: found signed int `1`, expected a string for key \"default.engines.0\""},
        {"[[engines]]\ntype = \"mdn\"\ntimeout_secs = \"5\"",
         "invalid type: found string \"5\", expected f32 for key \"default.engines.0\""},
        {"[[engines]]\ntype = \"generic\"\nname = \"n\"\nurl = \"u\"",
         "missing field `selector` for key \"default.engines.0\""},
        {"[[bangs]]\nurl = \"u\"", "missing field `trigger` for key \"default.bangs.0\""},
        {"bangs = [[]]", "invalid type: found sequence, expected struct BangOverride for key \"default.bangs.0\""},
        {"[[tagging.tags]]\nname = \"a\"\nexamples = []\n[[tagging.tags]]\nname = \"b\"\nexamples = []\n"
         "[[tagging.tags]]\nname = \"c\"\nexamples = [\"x\", false]",
         "invalid type: found bool false, expected a string for key \"default.tagging.tags.2.examples.1\""},
        {"[[tagging.tags]]\nname = \"a\"", "missing field `examples` for key \"default.tagging.tags.0\""},
        {"[tagging]\ntags = [1.5]",
         "invalid type: found float `1.5`, expected struct TagDef for key \"default.tagging.tags.0\""},
    };
    // Every message is followed by a space and the " in <source> TOML file" suffix.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_err(c.text), std::string(c.error) + " in a&b#c%.toml TOML file") << c.text;
    }
}

// A syntax report is a header with 1-based line and column, an empty gutter row, the source row, a
// caret row under the offending span, then the description; the carets span the key, twelve for
// bind_address.
TEST(ConfigReport, SyntaxErrorLayout) {
    struct Case {
        const char* text;
        const char* report;
    };
    // The column counts characters: in x = "é" ü the ü is the ninth character though its bytes
    // start at the tenth; quoted and bare keys are the same key, a repeated header is marked
    // inside its brackets, and "a . b" is the same key as a.b.
    const Case cases[] = {
        // The column and the carets count characters: "é" and "ü" are one each.
        {"x = \"é\" ü\n",
         "TOML parse error at line 1, column 9\n"
         "  |\n"
         "1 | x = \"é\" ü\n"
         "  |         ^\n"},
        {"[web]\nbind_address = \"a\"\nbind_address = \"b\"\n",
         "TOML parse error at line 3, column 1\n"
         "  |\n"
         "3 | bind_address = \"b\"\n"
         "  | ^^^^^^^^^^^^\n"
         "duplicate key `bind_address` in table `web`\n"},
        {"db_path = \"a\"\n\"db_path\" = \"b\"\n",
         "TOML parse error at line 2, column 1\n"
         "  |\n"
         "2 | \"db_path\" = \"b\"\n"
         "  | ^^^^^^^^^\n"
         "duplicate key `db_path` in document root\n"},
        {"[web]\nworkers = 1\n[tagging]\n[web]\n",
         "TOML parse error at line 4, column 2\n"
         "  |\n"
         "4 | [web]\n"
         "  |  ^^^\n"
         "duplicate key `web` in document root\n"},
        {"# é ü\n[[engines]]\ntype = \"mdn\"\n  type = \"wikipedia\"\n",
         "TOML parse error at line 4, column 3\n"
         "  |\n"
         "4 |   type = \"wikipedia\"\n"
         "  |   ^^^^\n"
         "duplicate key `type` in table `engines`\n"},
        {"a.b = 1\n\"é\" = 2\na . b = 3\n",
         "TOML parse error at line 3, column 1\n"
         "  |\n"
         "3 | a . b = 3\n"
         "  | ^^^^^\n"
         "duplicate key `b` in table `a`\n"},
    };
    // The report is checked as a prefix, at offset 0 of the message, and the suffix must follow
    // the report's final newline.
    for (const auto& c : cases) {
        std::string err = parse_err(c.text);
        EXPECT_EQ(err.rfind(c.report, 0), 0u) << c.text << "\n---\n" << err;
        EXPECT_TRUE(err.ends_with("\n in a&b#c%.toml TOML file")) << err;
    }
}

// Column 37 counts ü as one character; the caret row is the gutter "  |" plus one space per
// column, so the first caret stands under column 37 of the row printed after "1 | ", and the table
// is named `engines` without an index.
TEST(ConfigReport, DuplicateInsideAnInlineTable) {
    std::string line = "engines = [{ type = \"mdn\", \"ü\" = 1, type = \"x\" }]";
    std::string err = parse_err(line + "\n");
    std::string want = "TOML parse error at line 1, column 37\n  |\n1 | " + line + "\n  |" + std::string(37, ' ') +
                       "^^^^\nduplicate key `type` in table `engines`\n";
    EXPECT_EQ(err, want + " in a&b#c%.toml TOML file");
}

TEST(ConfigReport, ReportHasFiveLinesAndAWideGutter) {
    std::string text(9, '\n');
    text += "[web]\npage_size = \n";
    std::string err = parse_err(text);
    EXPECT_EQ(err.rfind("TOML parse error at line 11, column 13\n   |\n11 | page_size = \n   |             ^\n", 0), 0u)
        << err;
    // Exactly five newlines: header, gutter, source row, caret row and description, the suffix
    // adding none.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5);
}

// Every prefix of full, cut anywhere inside multi-line and literal strings, inline tables and
// nested arrays, must either parse or give a non-empty message; the whole text ends with a
// repeated `type` in the second [[engines]].
TEST(ConfigReport, BrokenTextNeverCrashes) {
    // Truncations of a file with every construct: each parses or gives one error.
    std::string full = R"(# c
"$schema" = "s"
a.b = """x
y"""
c = '''z'''
[tagging]
tags = [ { name = "n", examples = ["e,{", 'f'] } ]
[[engines]]
type = "mdn"
x = { y = [1, [2]], z = "}" }
[[engines]]
type = "mdn"
type = "mdn"
)";
    // n runs up to full.size() inclusive, so the complete text is one of the inputs too.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        auto r = parse_config_text(std::string_view(full).substr(0, n), kSrc);
        EXPECT_TRUE(r || !r.error().message.empty());
    }
    EXPECT_NE(parse_err(full).find("duplicate key `type` in table `engines`"), std::string::npos);
}

// Concatenates piece n times to build long or deeply nested documents.
std::string repeat(std::size_t n, std::string_view piece) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Each refusal points at where level 129 begins: in "x.a.a…" x is level 1 and the 128th ".a"
// brings level 129 at the dot in column 256; in "a = [[[…" the 128th "[" sits in column 132.
TEST(ConfigReport, DeepNestingIsRefusedBeforeParsing) {
    // Levels: the segments of the table header and of the key, then one per
    // inline table key and per array. Each case goes past 128 at (line, column).
    struct Case {
        std::string text;
        std::size_t line, column;
    };
    const Case deep[] = {
        {"x" + repeat(200000, ".a") + " = 1\n", 1, 256},
        {"[x" + repeat(200000, ".a") + "]\n", 1, 257},
        {"# c.c.c\n[[x" + repeat(200, " . \"a\"") + "]]\n", 2, 3 + 6 * 127 + 2},
        {"a = " + repeat(200, "{b = ") + "1" + repeat(200, "}") + "\n", 1, 643},
        {"a = " + repeat(300, "[") + repeat(300, "]") + "\n", 1, 132},
        // 100 header segments and 21 key segments fit; 110 and 19 arrays do not.
        {"[" + repeat(99, "t.") + "t]\nk" + repeat(20, ".k") + " = 1\nv" + repeat(9, ".v") + " = " + repeat(30, "[") +
             "\n",
         3, 41},
    };
    // Only the first 80 and last 120 characters are printed on failure, as the source row in these
    // messages can hold hundreds of thousands of characters.
    for (const auto& c : deep) {
        std::string err = parse_err(c.text);
        EXPECT_TRUE(err.starts_with(fmt::format("TOML parse error at line {}, column {}\n", c.line, c.column)))
            << err.substr(0, 80);
        EXPECT_TRUE(err.ends_with("^\nkeys and values nested more than 128 levels deep\n in a&b#c%.toml TOML file"))
            << err.substr(err.size() - std::min<std::size_t>(err.size(), 120));
    }
    // At the bound, and dots or brackets in strings, comments and numbers: no refusal.
    const std::string fine[] = {
        "x" + repeat(127, ".a") + " = 1\n",
        "[x" + repeat(127, ".a") + "]\n",
        "a = " + repeat(127, "[") + repeat(127, "]") + "\n",
        "s = \"\\\"" + repeat(300, "[{.") + "\"\nl = '" + repeat(300, "[{.") + "'\n",
        "m = \"\"\"\n" + repeat(300, "[{.\\\"\n") + "\"\"\"\"\"\nn = '''" + repeat(300, "[{.\n") + "'''\n",
        "# " + repeat(300, "[{.") + "\nf = [\n" + repeat(300, "1.5, # [\n") + "1979-05-27T07:32:00.5Z]\n",
        "t = {\"k.\" = [1.5, \"a.b\", '[{'], z = {}}\n",
    };
    // Exactly 128 levels pass, and brackets, braces and dots inside strings, comments, floats and
    // a datetime with fractional seconds add none; the parsed value is discarded, since parse_ok
    // reports any failure itself.
    for (const auto& text : fine) parse_ok(text);
}

// Invalid UTF-8 yields a fixed read-failure text with no position report, followed by the suffix.
TEST(ConfigReport, InvalidUtf8IsAReadFailure) {
    EXPECT_EQ(parse_err("db_path = \"\xff\"\n"), "stream did not contain valid UTF-8\n in a&b#c%.toml TOML file");
}

// A missing file and a directory both give the defaults with no warning.
TEST(ConfigLoad, MissingDirectoryAndRelativeLookup) {
    TempDir t;
    // Nothing there: defaults, no warning.
    auto missing = load_config_file(t.path / "none.toml");
    EXPECT_FALSE(missing.warning);
    EXPECT_EQ(missing.config, Config::defaults());
    // A directory: defaults, no warning.
    fs::create_directories(t.path / "d");
    EXPECT_FALSE(load_config_file(t.path / "d").warning);

    // A relative path naming a directory here is looked up again in the parents.
    t.write("cfg.toml", "[web]\nworkers = 9\n");
    // A directory named cfg.toml is made in sub/deeper, so from there "cfg.toml" names a directory
    // and the loader has to climb to the parents, finding the real file two levels up with workers
    // = 9.
    fs::create_directories(t.path / "sub" / "deeper" / "cfg.toml");
    {
        // Scoped so the working directory is restored before TempDir removes the tree.
        Cwd cwd(t.path / "sub" / "deeper");
        auto found = load_config_file("cfg.toml");
        EXPECT_FALSE(found.warning);
        EXPECT_EQ(found.config.web.workers, 9u);
    }
}

// The warning is "Warning: failed to parse config file <path>: <message> <suffix>" ending in a
// newline, and a failed file falls back to the defaults entirely, not partly.
TEST(ConfigLoad, WarningLineAndSourceForm) {
    TempDir t;
    fs::path file = t.write("a&b#c%.toml", "web = 5\n");
    {
        Cwd cwd(t.path);
        auto r = load_config_file("a&b#c%.toml");
        ASSERT_TRUE(r.warning);
        EXPECT_EQ(*r.warning,
                  "Warning: failed to parse config file a&b#c%.toml: invalid type: found signed int `5`, expected "
                  "struct WebConfig for key \"default.web\" in a&b#c%.toml TOML file\n");
        EXPECT_EQ(r.config, Config::defaults());
        // An absolute path is shown as given; the source in its shorter form.
        auto a = load_config_file(file);
        ASSERT_TRUE(a.warning);
        EXPECT_TRUE(a.warning->starts_with("Warning: failed to parse config file " + file.string() + ": "));
        EXPECT_TRUE(a.warning->ends_with(" in a&b#c%.toml TOML file\n"));
    }
    {
        Cwd cwd("/");
        auto a = load_config_file(file);
        ASSERT_TRUE(a.warning);
        // lexically_relative gives the form the suffix uses from "/": the same path without its
        // leading slash.
        fs::path rel = file.lexically_relative("/");
        EXPECT_TRUE(a.warning->ends_with(" in " + rel.string() + " TOML file\n")) << *a.warning;
    }
}

// The expected warning ends with "\n in …", so the system's error text is followed by a newline
// before the suffix; the test is skipped where the file does not exist.
TEST(ConfigLoad, ReadFailureGivesSystemText) {
    // procfs reports a regular file whose read fails.
    fs::path mem = "/proc/self/mem";
    std::error_code ec;
    if (!fs::is_regular_file(mem, ec)) GTEST_SKIP() << "no /proc/self/mem";
    auto r = load_config_file(mem);
    ASSERT_TRUE(r.warning);
    EXPECT_TRUE(r.warning->starts_with("Warning: failed to parse config file /proc/self/mem: ")) << *r.warning;
    EXPECT_TRUE(r.warning->ends_with("\n in /proc/self/mem TOML file\n")) << *r.warning;
    EXPECT_EQ(r.config, Config::defaults());
}

TEST(ConfigLoad, SizeIsBoundedAndNamesAreEscaped) {
    TempDir t;
    // One "#", kMaxConfigBytes - 2 letters and one newline make exactly kMaxConfigBytes bytes,
    // which loads without warning; the extra "\n" below makes it one byte over.
    const std::string at_limit = "#" + std::string(kMaxConfigBytes - 2, 'x') + "\n";
    EXPECT_FALSE(load_config_file(t.write("full.toml", at_limit)).warning);
    {
        Cwd cwd(t.path);
        t.write("big\x1b[2J.toml", at_limit + "\n");
        auto r = load_config_file("big\x1b[2J.toml");
        ASSERT_TRUE(r.warning);
        EXPECT_EQ(*r.warning,
                  "Warning: failed to parse config file big\\u{1b}[2J.toml: File too large (more than 1 MiB)\n"
                  " in big\\u{1b}[2J.toml TOML file\n");
        EXPECT_EQ(r.config, Config::defaults());
    }
    // procfs gives a size of 0 for this one and many gigabytes of content.
    std::error_code ec;
    // With a reported size of 0, this passes only if the limit is applied to the bytes actually
    // read and not to the size the file reports.
    if (!fs::is_regular_file("/proc/self/pagemap", ec)) GTEST_SKIP() << "no /proc/self/pagemap";
    auto r = load_config_file("/proc/self/pagemap");
    ASSERT_TRUE(r.warning);
    EXPECT_TRUE(r.warning->ends_with("\n in /proc/self/pagemap TOML file\n")) << *r.warning;
    EXPECT_EQ(r.config, Config::defaults());
}

// config_path_for takes HOME, XDG_CONFIG_HOME and the user-database home; an absolute XDG value
// gives <xdg>/tarnwick/config.toml, otherwise <home>/.config/tarnwick/config.toml.
TEST(ConfigPath, HomeAndXdgRules) {
    using O = std::optional<std::string>;
    EXPECT_EQ(config_path_for(O("/home/ann"), std::nullopt, std::nullopt),
              fs::path("/home/ann/.config/tarnwick/config.toml"));
    EXPECT_EQ(config_path_for(O("/home/ann"), O("/x/cfg"), std::nullopt), fs::path("/x/cfg/tarnwick/config.toml"));
    // A relative or empty XDG_CONFIG_HOME is ignored.
    EXPECT_EQ(config_path_for(O("/home/ann"), O("rel/cfg"), std::nullopt),
              fs::path("/home/ann/.config/tarnwick/config.toml"));
    EXPECT_EQ(config_path_for(O("/home/ann"), O(""), std::nullopt), fs::path("/home/ann/.config/tarnwick/config.toml"));
    // An empty or unset HOME falls back to the user database.
    EXPECT_EQ(config_path_for(O(""), std::nullopt, O("/var/u")), fs::path("/var/u/.config/tarnwick/config.toml"));
    // With HOME unset but a database home present, the absolute XDG value still wins.
    EXPECT_EQ(config_path_for(std::nullopt, O("/x"), O("/var/u")), fs::path("/x/tarnwick/config.toml"));
    // No home at all: no path, even with an absolute XDG_CONFIG_HOME.
    EXPECT_FALSE(config_path_for(std::nullopt, O("/x"), std::nullopt));
    // With HOME empty and an empty database home there is no home, so no path is returned despite
    // the absolute XDG value.
    EXPECT_FALSE(config_path_for(O(""), O("/x"), O("")));
}

TEST(ConfigPath, ReadsTheEnvironment) {
    const char* old_home = std::getenv("HOME");
    // The value is copied because the pointer from getenv may not stay valid once setenv changes
    // HOME.
    std::string saved = old_home ? old_home : "";
    setenv("HOME", "/home/zed", 1);
    setenv("XDG_CONFIG_HOME", "relative", 1);
    // find_config_path reads both variables from the process environment; the relative
    // XDG_CONFIG_HOME is passed over, giving the HOME-based path.
    EXPECT_EQ(find_config_path(), fs::path("/home/zed/.config/tarnwick/config.toml"));
    unsetenv("XDG_CONFIG_HOME");
    if (old_home)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

// The built-in list has 21 unique lowercase names from "rust" to "productivity"; most tags have
// three examples and two negatives, with web, hardware and documentation differing as the
// ternaries below spell out.
TEST(Tags, BuiltInList) {
    auto tags = default_tags();
    ASSERT_EQ(tags.size(), 21u);
    EXPECT_EQ(tags.front().name, "rust");
    EXPECT_EQ(tags.back().name, "productivity");
    std::set<std::string> names;
    for (auto& t : tags) {
        names.insert(t.name);
        std::size_t ex = t.name == "web" ? 5 : t.name == "hardware" ? 6 : t.name == "documentation" ? 4 : 3;
        std::size_t neg = t.name == "documentation" ? 1 : 2;
        EXPECT_EQ(t.examples.size(), ex) << t.name;
        EXPECT_EQ(t.negatives.size(), neg) << t.name;
        for (char c : t.name) EXPECT_TRUE(c >= 'a' && c <= 'z') << t.name;
    }
    EXPECT_EQ(names.size(), 21u);
    // Clearing a returned copy's examples leaves later calls unchanged, so each call hands back a
    // list of its own.
    auto again = default_tags();
    again[0].examples.clear();
    EXPECT_EQ(default_tags(), tags);
}

// Tags given in the file replace the built-ins; override_tags with no tags gives an empty list,
// while override_tags = false with an empty tags list gives the built-ins, through the member or
// the free function alike.
TEST(Tags, EffectiveList) {
    EXPECT_EQ(parse_ok("[tagging]\nenabled = true\n").tagging.effective_tags(), default_tags());
    EXPECT_EQ(Config::defaults().tagging.effective_tags(), default_tags());
    auto one = parse_ok("[[tagging.tags]]\nname = \"mine\"\nexamples = [\"e\"]\n").tagging.effective_tags();
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, "mine");
    EXPECT_TRUE(parse_ok("[tagging]\noverride_tags = true\n").tagging.effective_tags().empty());
    EXPECT_EQ(effective_tags(parse_ok("[tagging]\noverride_tags = false\ntags = []\n").tagging), default_tags());
}

// The shortcut table and the meaning of "!" and "@" queries.
#include "search/shortcuts.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;

namespace {

// Overwrites all three bang fields of the engine copy, so leaving an argument out clears any value
// the engine had.
EngineConfig with(EngineConfig e, std::optional<std::string> shortcode, std::optional<bool> enabled = std::nullopt,
                  std::optional<std::string> bang_url = std::nullopt) {
    e.common().shortcode = std::move(shortcode);
    e.common().bang_enabled = enabled;
    e.common().bang_url = std::move(bang_url);
    return e;
}

EngineConfig generic(std::string name, std::string url = "https://g.example/?q={}") {
    return {GenericEngine{std::move(name), std::move(url), "div", {}}};
}

// Expects the build to succeed; on failure it records a non-fatal error with the message and
// returns an empty table so the test keeps running.
ShortcutTable table_of(const std::vector<EngineConfig>& engines, const std::vector<BangOverride>& bangs = {}) {
    auto t = build_shortcut_table(engines, bangs);
    EXPECT_TRUE(t) << t.error().message;
    return t ? *t : ShortcutTable{};
}

std::string conflict_of(const std::vector<EngineConfig>& engines) {
    auto t = build_shortcut_table(engines, {});
    return t ? std::string("<no conflict>") : t.error().message;
}

}  // namespace

// Default triggers: each engine kind has a base trigger; a WikipediaEngine language is appended as
// written, an MdnEngine locale only up to its "-", and a generic engine uses the slug of its name.
// Trailing slashes of a SearXngEngine instance are trimmed before "/search?q={}" is appended, so
// "//" leaves a relative path, and CratesIoEngine keeps its fixed public template rather than its
// configured URL. Each engine gives one entry, keyed by trigger.
TEST(ShortcutTable, DefaultTriggersAndTemplates) {
    std::vector<EngineConfig> engines = {
        {CratesIoEngine{"https://private.example/api?q={}", {}}},
        {SearXngEngine{"https://sx.example///", {}}},
        {WikipediaEngine{std::nullopt, {}}},
        {WikipediaEngine{"de", {}}},
        {WikipediaEngine{"EN", {}}},
        {MdnEngine{std::nullopt, {}}},
        {MdnEngine{"pt-BR", {}}},
        {MdnEngine{"fr", {}}},
        {MdnEngine{"en-GB", {}}},
        generic("Docs Search", "https://docs.example/s?q={}&x={}"),
        {SearXngEngine{"//", {}}},
    };
    engines[10].common().shortcode = "root";
    auto t = table_of(engines);
    // ASSERT in the lambda returns only from the lambda, so a missing trigger skips its comparison
    // and the remaining checks still run.
    auto expect = [&](std::string trigger, std::size_t index, std::string url, std::string name) {
        ASSERT_TRUE(t.count(trigger)) << trigger;
        EXPECT_EQ(t.at(trigger), (Shortcut{index, trigger, url, name})) << trigger;
    };
    expect("crates", 0, "https://crates.io/search?q={}", "crates.io");
    expect("sx", 1, "https://sx.example/search?q={}", "SearXNG");
    expect("w", 2, "https://en.wikipedia.org/w/index.php?search={}", "Wikipedia");
    expect("wde", 3, "https://de.wikipedia.org/w/index.php?search={}", "Wikipedia");
    expect("wEN", 4, "https://EN.wikipedia.org/w/index.php?search={}", "Wikipedia");
    expect("mdn", 5, "https://developer.mozilla.org/en-US/search?q={}", "MDN");
    expect("mdnpt", 6, "https://developer.mozilla.org/pt-BR/search?q={}", "MDN");
    expect("mdnfr", 7, "https://developer.mozilla.org/fr/search?q={}", "MDN");
    expect("mdnen", 8, "https://developer.mozilla.org/en-GB/search?q={}", "MDN");
    expect("docs-search", 9, "https://docs.example/s?q={}&x={}", "Docs Search");
    expect("root", 10, "/search?q={}", "SearXNG");
    EXPECT_EQ(t.size(), engines.size());
}

// Slugs are lower-cased with Unicode rules, each non-alphanumeric character becomes "-" without
// merging runs, and "-" is trimmed from both ends, so "!!!" gives an empty slug. The "İstanbul"
// row shows that lower-casing can add a mark that is not alphanumeric, which then turns into "-";
// digits of any script stay.
TEST(ShortcutTable, SlugOfGenericNames) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {"Docs Search", "docs-search"},
        {"My Wiki!", "my-wiki"},
        {"A+B  Notes", "a-b--notes"},
        {"ÉCOLE", "école"},
        {"!!!", ""},
        {"--x--", "x"},
        {"İstanbul", "i-stanbul"},
        {"ΣΟΦΟΣ", "σοφος"},
        {"Straße ẞ", "straße-ß"},
        {"v2 ½ ٣", "v2-½-٣"},
        {"a&b#c%.db", "a-b-c--db"},
        {"<b>\"Title\"</b>", "b--title---b"},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(shortcut_slug(name), slug) << name;
}

// The message gives the first holder's plain index and the second's with "#". Triggers compare
// with case, so "W" and "w" coexist, a disabled engine takes no trigger, and two names that both
// slug to empty collide.
TEST(ShortcutTable, ConflictsNameBothEngines) {
    EXPECT_EQ(conflict_of({{SearXngEngine{"https://a", {}}}, {SearXngEngine{"https://b", {}}}}),
              "Shortcode conflict: 'sx' is used by engine 0 (SearXNG) and engine #1 (SearXNG). Set `shortcode` on one "
              "of them to resolve.");
    // Language "en" takes the same "w" as no language, while "EN" in the earlier test gave "wEN".
    EXPECT_EQ(conflict_of({{MdnEngine{}}, {WikipediaEngine{"en", {}}}, {WikipediaEngine{}}}),
              "Shortcode conflict: 'w' is used by engine 1 (Wikipedia) and engine #2 (Wikipedia). Set `shortcode` on "
              "one of them to resolve.");
    EXPECT_EQ(conflict_of({generic("!!!"), generic("***")}),
              "Shortcode conflict: '' is used by engine 0 (!!!) and engine #1 (***). Set `shortcode` on one of them "
              "to resolve.");
    EXPECT_EQ(conflict_of({with({WikipediaEngine{}}, "x"), with(generic("Other"), "x")}),
              "Shortcode conflict: 'x' is used by engine 0 (Wikipedia) and engine #1 (Other). Set `shortcode` on one "
              "of them to resolve.");
    // No conflicts: language variants, case, disabled engines.
    EXPECT_EQ(conflict_of({{WikipediaEngine{"en", {}}}, {WikipediaEngine{"fr", {}}}}), "<no conflict>");
    EXPECT_EQ(conflict_of({with({WikipediaEngine{}}, "W"), {WikipediaEngine{}}}), "<no conflict>");
    EXPECT_EQ(conflict_of({with({SearXngEngine{"a", {}}}, std::nullopt, false), {SearXngEngine{"b", {}}}}),
              "<no conflict>");
}

// bang_enabled false drops the engine, an explicit empty shortcode becomes the empty trigger, and
// bang_url replaces the template; an empty engine list gives an empty table.
TEST(ShortcutTable, BangEnabledAndOverrides) {
    auto t = table_of({with({SearXngEngine{"a", {}}}, std::nullopt, false), with({SearXngEngine{"b", {}}}, "", true),
                       with({MdnEngine{}}, std::nullopt, std::nullopt, "https://m.example/{}")});
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.at("").engine_index, 1u);  // empty shortcode used as configured
    EXPECT_EQ(t.at("mdn").url, "https://m.example/{}");
    EXPECT_TRUE(table_of({}).empty());
}

// Overrides run after the engine entries, in list order, keyed by trigger. On an existing entry a
// name only renames and enabled false removes; an unknown trigger gets a new entry with no engine
// index and empty fields where none were given, unless it is disabled. A later override of the
// same trigger wins, as add-then-remove and remove-then-add show.
TEST(ShortcutTable, BangsPassTwo) {
    std::vector<EngineConfig> engines = {{WikipediaEngine{}}, {MdnEngine{}}};
    auto t = table_of(engines, {
                                   {"w", std::nullopt, "Wiki <b>EN</b>", std::nullopt},         // rename only
                                   {"mdn", std::nullopt, std::nullopt, false},                  // remove engine entry
                                   {"gh", "https://github.com/search?q={}", std::nullopt, {}},  // new
                                   {"new", std::nullopt, std::nullopt, true},                   // empty new entry
                                   {"nothing", std::nullopt, std::nullopt, false},              // no change
                                   {"sx", "https://x/{}", "X", std::nullopt},
                               });
    EXPECT_EQ(t.at("w"), (Shortcut{0, "w", "https://en.wikipedia.org/w/index.php?search={}", "Wiki <b>EN</b>"}));
    EXPECT_FALSE(t.count("mdn"));
    EXPECT_EQ(t.at("gh"), (Shortcut{std::nullopt, "gh", "https://github.com/search?q={}", ""}));
    EXPECT_EQ(t.at("new"), (Shortcut{std::nullopt, "new", "", ""}));
    EXPECT_FALSE(t.count("nothing"));
    EXPECT_EQ(t.at("sx").name, "X");

    BangOverride add{"gh", "https://gh/{}", std::nullopt, std::nullopt};
    BangOverride remove{"gh", std::nullopt, std::nullopt, false};
    EXPECT_FALSE(table_of({}, {add, remove}).count("gh"));
    EXPECT_EQ(table_of({}, {remove, add}).at("gh").url, "https://gh/{}");
    // Two bangs entries with one trigger never conflict.
    EXPECT_EQ(table_of({}, {add, add}).size(), 1u);
}

namespace {

// A hand-built table: "gh" has no engine index and an empty template, and "!x" is a trigger that
// itself starts with "!".
ShortcutTable query_table() {
    ShortcutTable t;
    t["w"] = {2, "w", "https://w.example/?s={}", "Wikipedia"};
    t["gh"] = {std::nullopt, "gh", "", "GitHub"};
    t["!x"] = {0, "!x", "https://bangx/{}", "Bang X"};
    return t;
}

// Flattens an action to text so each row compares as one string.
std::string describe(const QueryAction& a) {
    if (auto* b = std::get_if<QueryAction::Bang>(&a.kind)) return "Bang(" + b->url + "|" + std::string(b->rest) + ")";
    if (auto* f = std::get_if<QueryAction::AtFilter>(&a.kind))
        return "At(" + std::to_string(f->engine_index) + "|" + std::string(f->rest) + ")";
    return "Plain";
}

}  // namespace

// The "!" or "@" must be the first character and the trigger runs to the first space; a tab does
// not end it, exactly one space is removed from the rest, and lookup is case sensitive, so "!!x"
// finds the trigger "!x". "@" needs an engine index, so "@gh" stays plain while "!gh" gives a bang
// with an empty template.
TEST(ShortcutQuery, Cases) {
    auto t = query_table();
    std::vector<std::pair<std::string, std::string>> cases = {
        {"!w green tea", "Bang(https://w.example/?s={}|green tea)"},
        {"!w", "Bang(https://w.example/?s={}|)"},
        {"!w  tea", "Bang(https://w.example/?s={}| tea)"},
        {"@w tea", "At(2|tea)"},
        {"@w", "At(2|)"},
        {"!W tea", "Plain"},
        {"!!w tea", "Plain"},
        {"!!x tea", "Bang(https://bangx/{}|tea)"},
        {" !w tea", "Plain"},
        {"!w\ttea", "Plain"},
        {"!", "Plain"},
        {"! tea", "Plain"},
        {"@ x", "Plain"},
        {"", "Plain"},
        {"tea", "Plain"},
        {"@gh x", "Plain"},
        {"!gh x", "Bang(|x)"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(describe(parse_shortcut_query(text, t)), expected) << text;
    EXPECT_EQ(describe(parse_shortcut_query("!w tea", ShortcutTable{})), "Plain");
}

// rest views the caller's string just past "@w ", so that string must outlive the action.
TEST(ShortcutQuery, RestViewsTheCallersText) {
    auto t = query_table();
    std::string text = "@w a&b#c%";
    auto action = parse_shortcut_query(text, t);
    auto& f = std::get<QueryAction::AtFilter>(action.kind);
    EXPECT_EQ(f.rest.data(), text.data() + 3);
}

// The rest is query-encoded and then fills every "{}"; a template with no placeholder comes back
// unchanged, and a stray closing brace is kept.
TEST(ShortcutQuery, RedirectUrl) {
    EXPECT_EQ(bang_redirect_url("/go?q={}&r={}", "a b"), "/go?q=a+b&r=a+b");
    EXPECT_EQ(bang_redirect_url("https://fixed.example/", "a b"), "https://fixed.example/");
    EXPECT_EQ(bang_redirect_url("", "x"), "");
    EXPECT_EQ(bang_redirect_url("https://s/?q={}", "fish & chips é 1+1=2"),
              "https://s/?q=fish+%26+chips+%C3%A9+1%2B1%3D2");
    EXPECT_EQ(bang_redirect_url("{}{}}", "~x-y_z."), "~x-y_z.~x-y_z.}");
}

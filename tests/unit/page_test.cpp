// The search page and OpenSearch rendering: escaping, plural, pagination links,
// links only for web URLs, missing values on "/".
#include "web/page.hpp"

#include "search/shortcuts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tarnwick::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets only title and url; every other field keeps its default, so tests assign description or
// tags themselves.
BookmarkRecord bookmark(std::string title, std::string url) {
    BookmarkRecord r;
    r.title = std::move(title);
    r.url = std::move(url);
    return r;
}

// page_time_ms is fixed at "12.3", which the start-page test expects in the footer after a search.
SearchContext search_context(std::string query, std::uint64_t total, std::uint64_t page, std::uint64_t total_pages) {
    SearchContext ctx;
    ctx.query = std::move(query);
    ctx.total_results = total;
    ctx.page = page;
    ctx.total_pages = total_pages;
    ctx.page_time_ms = "12.3";
    return ctx;
}

// Records a render failure and returns an empty page, so substring checks then fail instead of
// crashing.
std::string render(const SearchContext& ctx) {
    auto out = render_search(ctx);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
    return out.ok() ? out.value() : std::string();
}

// The server-rendered block only (the live block and the script follow it).
std::string ssr_block(const std::string& page) {
    // Relies on the server-rendered block coming before the live block; everything in between is
    // returned.
    auto begin = page.find("<div id=\"results-ssr\">");
    auto end = page.find("<div id=\"results-live\"");
    EXPECT_NE(begin, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return page.substr(begin, end - begin);
}

// Exactly <, >, ", ', / and & are replaced; é, %, + and # pass through unchanged.
TEST(PageEscape, EscapesTheSixCharactersAndNothingElse) {
    EXPECT_EQ(html_escape("<b>\"it's\" a/b & c</b> é%+#"),
              "&lt;b&gt;&quot;it&#x27;s&quot; a&#x2F;b &amp; c&lt;&#x2F;b&gt; é%+#");
}

TEST(PageRender, HostileTextsAreEscapedEverywhere) {
    // The query holds a tag, a double quote and an apostrophe, so both attribute quoting styles
    // are exercised.
    auto ctx = search_context("<b>q\"'", 1, 1, 1);
    BookmarkRecord bm = bookmark("<b>bold</b> \"quoted\" 'single'", "https://ex.com/a?x=1&y=\"2\"");
    bm.description = "<script>alert(1)</script>";
    bm.tags = "<i>tag</i>";
    ctx.bookmarks.push_back(bm);
    // The external result's fields are title, URL, optional description and engine label, the same
    // order the later tests use.
    ctx.external_results.push_back({"<b>ext</b>", "http://e.com/'x'", std::string("d<e>sc"), "en\"gine<"});
    ctx.external_engines = {"en\"gine<"};
    // A shortcut row of key, label and flag; the key appears after "!" in the help text and the
    // label in the redirect line.
    ctx.shortcuts = {{"<w>", "Wiki \"pedia\"", true}};
    const std::string page = render(ctx);
    const std::string ssr = ssr_block(page);

    // These checks cover the server-rendered block only: bookmark fields, external fields and
    // engine badges.
    EXPECT_THAT(ssr, HasSubstr(">&lt;b&gt;bold&lt;&#x2F;b&gt; &quot;quoted&quot; &#x27;single&#x27;</a>"));
    EXPECT_THAT(ssr, HasSubstr("href=\"https:&#x2F;&#x2F;ex.com&#x2F;a?x=1&amp;y=&quot;2&quot;\""));
    EXPECT_THAT(ssr, HasSubstr("&lt;script&gt;alert(1)&lt;&#x2F;script&gt;"));
    EXPECT_THAT(ssr, HasSubstr("&lt;i&gt;tag&lt;&#x2F;i&gt;"));
    EXPECT_THAT(ssr, HasSubstr("for &quot;&lt;b&gt;q&quot;&#x27;&quot;"));
    EXPECT_THAT(ssr, HasSubstr("data-engine=\"en&quot;gine&lt;\">en&quot;gine&lt;</button>"));
    EXPECT_THAT(ssr, HasSubstr("<li class=\"bookmark\" data-engine=\"en&quot;gine&lt;\">"));
    EXPECT_THAT(ssr, HasSubstr("href=\"http:&#x2F;&#x2F;e.com&#x2F;&#x27;x&#x27;\""));
    // The query is echoed escaped in the input's value attribute, which lies outside the
    // server-rendered block, so the whole page is searched.
    EXPECT_THAT(page, HasSubstr("value=\"&lt;b&gt;q&quot;&#x27;\""));
    EXPECT_THAT(page, HasSubstr("!&lt;w&gt;&nbsp;<i>query</i>"));
    EXPECT_THAT(page, HasSubstr("redirect to Wiki &quot;pedia&quot;"));
    // None of the raw markup may appear anywhere in the full page, including the live block and
    // the shortcut help.
    for (const char* raw : {"<b>bold", "<script>alert", "<i>tag", "<w>", "<b>ext", "d<e>sc"}) {
        EXPECT_THAT(page, Not(HasSubstr(raw))) << raw;
    }
}

// Singular for one result, plural otherwise; the "Page X of Y" prefix appears only when there are
// several pages.
TEST(PageRender, MetaLinePluralAndPageNumbers) {
    struct Case {
        std::uint64_t total, page, pages;
        const char* meta;
    } cases[] = {
        {1, 1, 1, "<div class=\"meta\">1 result for &quot;tea&quot;</div>"},
        {2, 1, 1, "<div class=\"meta\">2 results for &quot;tea&quot;</div>"},
        {45, 2, 3, "<div class=\"meta\">Page 2 of 3 - 45 results for &quot;tea&quot;</div>"},
    };
    // One bookmark is added in each case because a page with no bookmarks shows the no-match note
    // instead of the meta line.
    for (const auto& c : cases) {
        auto ctx = search_context("tea", c.total, c.page, c.pages);
        ctx.bookmarks.push_back(bookmark("Tea", "https://tea.example/"));
        EXPECT_THAT(render(ctx), HasSubstr(c.meta)) << c.total;
    }
}

// Zero results and zero pages: the note replaces the meta line and pagination, and no external
// column is rendered.
TEST(PageRender, NoMatchesShowsTheNoteInsteadOfMetaAndPagination) {
    const std::string ssr = ssr_block(render(search_context("tea", 0, 1, 0)));
    EXPECT_THAT(ssr, HasSubstr("no bookmarks found"));
    EXPECT_THAT(ssr, Not(HasSubstr("class=\"meta\"")));
    EXPECT_THAT(ssr, Not(HasSubstr("class=\"pagination\"")));
    EXPECT_THAT(ssr, Not(HasSubstr("external")));
}

// Queries are percent-encoded as URI components and then HTML-escaped; the apostrophe survives the
// first step and is escaped by the second.
TEST(PageRender, PaginationLinksCarryTheQueryPercentEncoded) {
    struct Case {
        const char* query;
        const char* encoded;
    } cases[] = {
        {"a&b", "a%26b"},
        {"c++ tips", "c%2B%2B%20tips"},
        {"#tag", "%23tag"},
        {"100% tea", "100%25%20tea"},
        {"it's (ok)!*~", "it&#x27;s%20(ok)!*~"},  // kept by the component encoder, then HTML-escaped
        {"é/?=", "%C3%A9%2F%3F%3D"},
    };
    // Page 2 of 3 is used so that both the prev and next links are rendered.
    for (const auto& c : cases) {
        auto ctx = search_context(c.query, 45, 2, 3);
        const std::string ssr = ssr_block(render(ctx));
        // The separator appears as &amp; because the whole href is HTML-escaped after encoding.
        EXPECT_THAT(ssr, HasSubstr(std::string("<a href=\"?q=") + c.encoded + "&amp;page=1\">[prev]</a>")) << c.query;
        EXPECT_THAT(ssr, HasSubstr(std::string("<a href=\"?q=") + c.encoded + "&amp;page=3\">[next]</a>")) << c.query;
        EXPECT_THAT(ssr, HasSubstr("<span>2 / 3</span>"));
    }
}

// The first page has no prev link, the last page has no next link, and a single page has no
// pagination at all.
TEST(PageRender, PaginationEnds) {
    std::string first = ssr_block(render(search_context("tea", 45, 1, 3)));
    EXPECT_THAT(first, Not(HasSubstr("[prev]")));
    EXPECT_THAT(first, HasSubstr("?q=tea&amp;page=2\">[next]"));
    std::string last = ssr_block(render(search_context("tea", 45, 3, 3)));
    EXPECT_THAT(last, HasSubstr("?q=tea&amp;page=2\">[prev]"));
    EXPECT_THAT(last, Not(HasSubstr("[next]")));
    std::string single = ssr_block(render(search_context("tea", 5, 1, 1)));
    EXPECT_THAT(single, Not(HasSubstr("pagination")));
}

// Leading spaces and control characters are skipped, and tabs and newlines inside the scheme are
// removed, as WHATWG URL parsing does. The scheme is matched without regard to case. Only http and
// https count; "httpx", relative paths and the empty string do not.
TEST(PageUrl, OnlyHttpAndHttpsAreLinks) {
    struct Case {
        const char* url;
        bool web;
    } cases[] = {
        {"http://example.com/", true},
        {"https://example.com/", true},
        {"HTTPS://EXAMPLE.COM", true},
        {"  \x01https://x.y", true},
        {"ht\ttp://x.y", true},
        {"javascript:alert(1)", false},
        {" JaVaScRiPt:alert(1)", false},
        {"java\nscript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},
        {"file:///etc/passwd", false},
        {"ftp://x.y/", false},
        {"httpx://x.y/", false},
        {"/relative", false},
        {"", false},
    };
    // The URL is streamed so that a failure names the input that was misclassified.
    for (const auto& c : cases) EXPECT_EQ(is_web_url(c.url), c.web) << c.url;
}

// A non-web URL gets a title in a span instead of a link, and its URL is still shown as plain
// text.
TEST(PageRender, NonWebUrlsAreShownAsText) {
    auto ctx = search_context("x", 3, 1, 1);
    ctx.bookmarks.push_back(bookmark("Bookmarklet", "javascript:alert(document.cookie)"));
    ctx.bookmarks.push_back(bookmark("Data", "data:text/html,<script>alert(1)</script>"));
    ctx.bookmarks.push_back(bookmark("Fine", "https://fine.example/"));
    ctx.external_results.push_back({"File", "file:///etc/passwd", std::nullopt, "gen"});
    const std::string ssr = ssr_block(render(ctx));
    EXPECT_THAT(ssr, HasSubstr("<div class=\"bookmark-title\"><span>Bookmarklet</span></div>"));
    EXPECT_THAT(ssr, HasSubstr("<div class=\"bookmark-title\"><span>Data</span></div>"));
    EXPECT_THAT(ssr, HasSubstr("<div class=\"bookmark-title\"><span>File</span></div>"));
    EXPECT_THAT(ssr, HasSubstr("<a href=\"https:&#x2F;&#x2F;fine.example&#x2F;\">Fine</a>"));
    EXPECT_THAT(ssr, HasSubstr("<div class=\"bookmark-url\">javascript:alert(document.cookie)</div>"));
    // No href may start with any of the three rejected schemes.
    EXPECT_EQ(ssr.find("href=\"javascript"), std::string::npos);
    EXPECT_EQ(ssr.find("href=\"data"), std::string::npos);
    EXPECT_EQ(ssr.find("href=\"file"), std::string::npos);
}

// An empty description or tag string is treated like a missing one. The count of two descriptions
// comes from one bookmark and one external result.
TEST(PageRender, OptionalLinesAndExternalColumn) {
    auto ctx = search_context("tea", 2, 1, 1);
    BookmarkRecord with = bookmark("With", "https://a/");
    with.description = "a description";
    with.tags = "drinks,green";
    BookmarkRecord empty = bookmark("Empty", "https://b/");
    empty.description = "";
    empty.tags = "";
    ctx.bookmarks = {with, empty};
    ctx.external_results = {{"W1", "https://w/1", std::nullopt, "wikipedia.en"},
                            {"M1", "https://m/1", std::string("mdn desc"), "mdn"}};
    // engine_labels sorts, so "mdn" comes before "wikipedia.en" and the badges follow that order.
    ctx.external_engines = engine_labels(ctx.external_results);
    const std::string ssr = ssr_block(render(ctx));

    EXPECT_EQ(ctx.external_engines, (std::vector<std::string>{"mdn", "wikipedia.en"}));
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto p = ssr.find(needle); p != std::string::npos; p = ssr.find(needle, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("class=\"bookmark-desc\""), 2u);  // "a description" and "mdn desc"
    EXPECT_EQ(count("class=\"bookmark-tags\""), 1u);
    EXPECT_THAT(ssr, HasSubstr("<div class=\"bookmark-tags\">drinks,green</div>"));
    const auto mdn_badge = ssr.find("data-engine=\"mdn\">mdn</button>");
    const auto wiki_badge = ssr.find("data-engine=\"wikipedia.en\">wikipedia.en</button>");
    ASSERT_NE(mdn_badge, std::string::npos);
    ASSERT_NE(wiki_badge, std::string::npos);
    EXPECT_LT(mdn_badge, wiki_badge);
    EXPECT_THAT(ssr, HasSubstr("class=\"engine-badge active\""));
    // External results keep their given order, not the sorted label order.
    EXPECT_LT(ssr.find(">W1</a>"), ssr.find(">M1</a>"));  // merged order kept
    EXPECT_THAT(ssr, HasSubstr("<div class=\"external-engine\">wikipedia.en</div>"));
}

TEST(PageRender, StartPageAndEmptyQuery) {
    // With the tagging feature off, the page shows the rebuild hint and no shortcut help, and the
    // version string goes into the footer.
    auto index = render_index(IndexContext{.version = "0.7.1 (5e2a417)", .port = 8080, .tagging_feature = false});
    ASSERT_TRUE(index.ok()) << index.error().message;
    const std::string& page = index.value();
    EXPECT_THAT(ssr_block(page), HasSubstr("<div class=\"empty\">enter a query to search your bookmarks</div>"));
    EXPECT_THAT(page, HasSubstr("<div class=\"footer\">tarnwick v0.7.1 (5e2a417)</div>"));
    EXPECT_THAT(page, HasSubstr("value=\"\""));
    EXPECT_THAT(page, Not(HasSubstr("search shortcuts")));
    EXPECT_THAT(page, HasSubstr("<h2>browser integration</h2>"));
    EXPECT_THAT(page, HasSubstr("rebuild with ONNX tagging support"));
    EXPECT_THAT(page, HasSubstr("<title>Bookmark Search</title>"));
    EXPECT_THAT(page, HasSubstr("<div id=\"results-live\" hidden>"));

    // An empty query shows the prompt even when results are present, and its bookmarks are not
    // listed.
    auto ctx = search_context("", 30, 1, 2);
    ctx.bookmarks.push_back(bookmark("Listed", "https://l/"));
    const std::string searched = render(ctx);
    EXPECT_THAT(ssr_block(searched), HasSubstr("enter a query to search your bookmarks"));
    EXPECT_THAT(ssr_block(searched), Not(HasSubstr("Listed")));
    // After a search, the footer appends " / " and the page time with "ms".
    EXPECT_THAT(searched, HasSubstr("tarnwick v0.7.1 (5e2a417) / 12.3ms</div>"));
}

// Rows are sorted by key bytes, so "c" comes before "crates". The flag is true when the first
// Shortcut member holds a value, even 0. Only flagged rows get an "@" line saying "search only";
// every row gets a "!" redirect line.
TEST(PageRender, ShortcutRowsFromTheTable) {
    ShortcutTable table;
    table["w"] = Shortcut{2, "w", "https://w/{}", "Wikipedia"};
    table["gh"] = Shortcut{std::nullopt, "gh", "https://gh/{}", "GitHub"};
    table["crates"] = Shortcut{0, "crates", "https://c/{}", "crates.io"};
    table["c"] = Shortcut{1, "c", "https://x/{}", "C"};
    auto rows = sorted_shortcut_rows(table);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (ShortcutRow{"c", "C", true}));
    EXPECT_EQ(rows[1], (ShortcutRow{"crates", "crates.io", true}));
    EXPECT_EQ(rows[2], (ShortcutRow{"gh", "GitHub", false}));
    EXPECT_EQ(rows[3], (ShortcutRow{"w", "Wikipedia", true}));

    auto ctx = search_context("tea", 0, 1, 0);
    ctx.shortcuts = rows;
    const std::string page = render(ctx);
    EXPECT_THAT(page, HasSubstr("<h2>search shortcuts</h2>"));
    EXPECT_THAT(page, HasSubstr("<span class=\"help-key\">!gh&nbsp;<i>query</i></span>"
                                "<span class=\"help-desc\">redirect to GitHub</span>"));
    EXPECT_THAT(page, Not(HasSubstr("@gh&nbsp;")));
    EXPECT_THAT(page, HasSubstr("<span class=\"help-key\">@w&nbsp;<i>query</i></span>"
                                "<span class=\"help-desc\">search only Wikipedia</span>"));
    EXPECT_LT(page.find("!c&nbsp;"), page.find("!crates&nbsp;"));
    EXPECT_LT(page.find("!crates&nbsp;"), page.find("!gh&nbsp;"));
}

// Rounded to one decimal: 12345 µs is 12.345 ms, giving "12.3"; 960 µs is 0.96 ms, giving "1.0".
TEST(PageViewModel, PageTimeHasOneDecimal) {
    using namespace std::chrono;
    EXPECT_EQ(format_page_time_ms(microseconds(12345)), "12.3");
    EXPECT_EQ(format_page_time_ms(nanoseconds(0)), "0.0");
    EXPECT_EQ(format_page_time_ms(milliseconds(1500)), "1500.0");
    EXPECT_EQ(format_page_time_ms(microseconds(960)), "1.0");
}

// Duplicate labels collapse. Byte order puts uppercase "Wikipedia" before lowercase "crates.io".
TEST(PageViewModel, EngineLabelsAreDistinctAndSortedByBytes) {
    std::vector<ExternalResult> results = {{"a", "u", std::nullopt, "mdn"},
                                           {"b", "u", std::nullopt, "Wikipedia"},
                                           {"c", "u", std::nullopt, "mdn"},
                                           {"d", "u", std::nullopt, "crates.io"}};
    // Empty input gives an empty list.
    EXPECT_EQ(engine_labels(results), (std::vector<std::string>{"Wikipedia", "crates.io", "mdn"}));
    EXPECT_TRUE(engine_labels({}).empty());
}

// The port given in the context appears in the search URL template; the rest of the document is
// fixed.
TEST(PageOpenSearch, ExactDocument) {
    auto xml = render_opensearch(OpenSearchContext{8080});
    ASSERT_TRUE(xml.ok()) << xml.error().message;
    EXPECT_EQ(xml.value(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
              "  <ShortName>tarnwick</ShortName>\n"
              "  <Description>Local bookmark and history search</Description>\n"
              "  <Url type=\"text/html\" template=\"http://localhost:8080/search?q={searchTerms}\"/>\n"
              "  <InputEncoding>UTF-8</InputEncoding>\n"
              "</OpenSearchDescription>\n");
}

TEST(PageTemplates, StyleAndScriptPassThroughUnchanged) {
    // The raw template is used to find the exact style and script blocks that the rendered page
    // must contain.
    const std::string_view tmpl = embedded::file("index.html");
    auto page = render_index(IndexContext{});
    ASSERT_TRUE(page.ok());
    for (auto [open, close] : {std::pair{"<style>", "</style>"}, std::pair{"<script>", "</script>"}}) {
        const auto b = tmpl.find(open);
        // The close tag is searched from the open tag's position, so the block taken is the first
        // complete one.
        const auto e = tmpl.find(close, b);
        ASSERT_NE(b, std::string_view::npos);
        ASSERT_NE(e, std::string_view::npos);
        // Each block, tags included, must appear byte-for-byte in the rendered page.
        EXPECT_THAT(page.value(), HasSubstr(std::string(tmpl.substr(b, e + std::string_view(close).size() - b))));
    }
    EXPECT_TRUE(page.value().ends_with("</html>\n"));
}

// check_template succeeds for both embedded templates and fails for a name that is not embedded.
TEST(PageTemplates, BothParse) {
    EXPECT_TRUE(check_template("index.html").ok());
    EXPECT_TRUE(check_template("opensearch.xml").ok());
    EXPECT_FALSE(check_template("missing.html").ok());
}

}  // namespace
}  // namespace tarnwick::web

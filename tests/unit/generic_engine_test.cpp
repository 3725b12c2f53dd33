// The Generic engine: container selection, link rules and failure texts.
#include "fake_engine_server.hpp"

#include "search/engines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

using namespace tarnwick;
using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using testing_support::RecordedRequest;

namespace {

// Collects the titles of a successful result in order; on an error it returns an empty list, so a
// comparison fails with a readable diff instead of dereferencing the error.
std::vector<std::string> titles(const EngineResult& r) {
    std::vector<std::string> out;
    if (r)
        for (const auto& x : *r) out.push_back(x.title);
    return out;
}

std::string links(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i)
        out += "<a href=\"https://e.example/" + std::to_string(i) + "\">Link " + std::to_string(i) + "</a>";
    return out;
}

}  // namespace

// Each case runs one page through extract_generic_results with its selector; an empty
// expected_titles means the case must fail with exactly the message in `error`.
TEST(GenericEngine, PagesTable) {
    struct Case {
        std::string what;
        std::string selector;
        std::string page;
        std::vector<std::string> expected_titles;  // empty: expect `error`
        std::string error;
    };
    // Worked cases: "FAQ" is three bytes and dropped while "éé" is four bytes and kept, so the
    // length floor counts bytes, not characters. In the cap case, Links 1 to 9 are kept, the
    // repeat of address 1 is skipped, Link 10 is kept and 11 and 12 fall past ten. An href with a
    // leading space or an upper-case scheme is refused, as is any address not starting with
    // lower-case http or https.
    std::vector<Case> cases = {
        {"first container in document order",
         ".r",
         R"(<div class="r"><a href="https://a.example">First box</a></div>
            <div class="r"><a href="https://b.example">Second box</a></div>)",
         {"First box"},
         ""},
        {"selector list picks the earliest match, not the first selector",
         "#late, #early",
         R"(<div id="early"><a href="https://a.example">Early link</a></div>
            <div id="late"><a href="https://b.example">Late link</a></div>)",
         {"Early link"},
         ""},
        {"three bytes is too short, four is enough",
         "main",
         R"(<main><a href="https://x.example/faq">FAQ</a><a href="https://x.example/">Home</a>
            <a href="https://x.example/e">éé</a></main>)",
         {"Home", "éé"},
         ""},
        {"nested text is joined and trimmed",
         "ul",
         "<ul><li><a href=\"https://n.example\">\n   <b>Bold</b> plain <i>tail</i>  \n</a></li></ul>",
         {"Bold plain tail"},
         ""},
        {"unicode white space is trimmed",
         "p",
         "<p><a href=\"https://u.example\">\xC2\xA0\xE3\x80\x80Wide title\xE2\x80\x83</a></p>",
         {"Wide title"},
         ""},
        {"only lower-case http(s) addresses",
         "nav",
         R"(<nav><a href="/next">Next page</a><a href="#top">To the top</a><a href="mailto:x">Mail me</a>
            <a href="HTTPS://UP.example">Upper case</a><a>No address</a>
            <a href="http://plain.example">Plain http</a><a href=" https://space.example">Leading space</a>
            <a href="https://secure.example">Secure https</a></nav>)",
         {"Plain http", "Secure https"},
         ""},
        {"first of two equal addresses wins",
         "div",
         R"(<div><a href="https://d.example">First text</a><a href="https://d.example">Second text</a>
            <a href="https://e.example">Other</a></div>)",
         {"First text", "Other"},
         ""},
        {"ten at most, duplicates do not count",
         "div",
         "<div>" + links(1, 9) + "<a href=\"https://e.example/1\">Again one</a>" + links(10, 12) + "</div>",
         {"Link 1", "Link 2", "Link 3", "Link 4", "Link 5", "Link 6", "Link 7", "Link 8", "Link 9", "Link 10"},
         ""},
        {"a container that is a link is not taken",
         "a.box",
         R"(<a class="box" href="https://outer.example">Outer box <span>with text</span></a>)",
         {},
         "no results found"},
        {"links inside a link container",
         "span.box",
         R"(<span class="box"><a href="https://inner.example">Inner link</a></span>)",
         {"Inner link"},
         ""},
        {"no container", "#missing", "<p><a href=\"https://x.example\">Some link</a></p>", {}, "no container matched"},
        {"no qualifying link", "p", "<p><a href=\"/rel\">Relative</a></p>", {}, "no results found"},
        {"broken markup is repaired",
         "td",
         "<table><tr><td><a href=\"https://t.example\">Cell link<td>x",
         {"Cell link"},
         ""},
        {"hostile titles stay text",
         "div",
         "<div><a href=\"https://h.example/?a=1&amp;b=2\">&lt;b&gt;bold&lt;/b&gt; &amp; \"q\"</a></div>",
         {"<b>bold</b> & \"q\""},
         ""},
    };
    for (const auto& c : cases) {
        // The URL template is never used here, because extraction works on page text that is
        // already in hand.
        GenericSettings settings{"My Docs", "https://unused/{}", c.selector};
        EngineResult r = extract_generic_results(c.page, settings);
        if (c.expected_titles.empty()) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message, c.error) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error().message;
            EXPECT_EQ(titles(r), c.expected_titles) << c.what;
            // Every result carries the engine name from the settings and no description.
            for (const auto& x : *r) {
                EXPECT_EQ(x.engine, "My Docs") << c.what;
                EXPECT_EQ(x.description, std::nullopt) << c.what;
            }
        }
    }
}

// The HTML parser decodes the entity (&lt; becomes <), but the space in the href is kept as is and
// not percent-encoded.
TEST(GenericEngine, HrefIsTakenUnchanged) {
    GenericSettings settings{"g", "", "div"};
    auto r = extract_generic_results("<div><a href=\"https://h.example/a b?x=&lt;\">Spaced</a></div>", settings);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].url, "https://h.example/a b?x=<");
}

// Every entry, from the empty and blank strings to 257 nested parentheses, must fail with the "bad
// selector: " prefix and not with a missing-container error.
TEST(GenericEngine, BadSelectorsAreReported) {
    // ",a", "a,,b", ", ", "a!b" and "a>b" are tokens mycss drops, where it used to read outside its own memory
    // (the valgrind_generic_selectors test runs this one under valgrind).
    for (std::string sel : std::vector<std::string>{"div[", "", "  ", "{}", "a,", ",a", "a,,b", ", ", "div >", "a!b",
                                                    "a>b", "div:nosuch", std::string(257, '(') + "a"}) {
        GenericSettings settings{"g", "", sel};
        auto r = extract_generic_results("<div><a href=\"https://x.example\">Some link</a></div>", settings);
        ASSERT_FALSE(r) << sel;
        EXPECT_TRUE(r.error().message.starts_with("bad selector: ")) << sel << ": " << r.error().message;
    }
    // A selector list with a combinator and an attribute test is valid even when one of its
    // members (#none) matches nothing.
    GenericSettings valid{"g", "", "body > div.r[data-x], #none"};
    EXPECT_TRUE(
        extract_generic_results("<div class=r data-x><a href=\"https://x.example\">Some link</a></div>", valid));
}

namespace {
// The settings and query are parameters of the coroutine lambda rather than captures, so the
// coroutine frame owns them until it finishes; a new client with user agent "tw-test" is made for
// each run.
EngineResult run_generic(GenericSettings settings, std::string query) {
    return testing_support::run_blocking([](GenericSettings s, std::string q) -> boost::asio::awaitable<EngineResult> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto client = net::AsyncHttpClient::create(ex, {"tw-test"});
        co_return co_await search_generic(s, q, **client);
    }(std::move(settings), std::move(query)));
}
}  // namespace

TEST(GenericEngine, FetchesThePageWhateverItsStatusAndCharset) {
    // Any target starting with /latin1 gets a 200 page whose title bytes are Latin-1; every other
    // target gets a 404.
    FakeHttpServer server([](const RecordedRequest& req) {
        if (req.target.starts_with("/latin1"))
            return FakeReply{
                200,
                "text/html; charset=iso-8859-1",
                "<meta charset=\"iso-8859-1\"><div id=r><a href=\"https://l.example\">Caf\xE9 cr\xE8me</a></div>",
                {}};
        return FakeReply{404, "text/html", "<h1>Not here</h1>", {}};
    });
    // The query is put in place of {}, encoded as UTF-8 with a space as '+': "é & b" becomes
    // "%C3%A9+%26+b", as checked below.
    auto r = run_generic({"Latin", server.base_url() + "/latin1?q={}", "#r"}, "é & b");
    ASSERT_TRUE(r) << r.error().message;
    // The bytes 0xE9 and 0xE8 are not valid UTF-8, and each comes back as U+FFFD (EF BF BD), so
    // the declared charset is not used to transcode the page.
    EXPECT_EQ((*r)[0].title, "Caf\xEF\xBF\xBD cr\xEF\xBF\xBDme");
    // The 404 body is still parsed, so the failure comes from the selector and not from the
    // status.
    auto r404 = run_generic({"Gone", server.base_url() + "/gone?q={}", "#r"}, "x");
    EXPECT_EQ(r404.error().message, "no container matched");
    // The page is fetched before the selector is looked at.
    auto bad = run_generic({"Bad", server.base_url() + "/gone", "div["}, "x");
    EXPECT_TRUE(bad.error().message.starts_with("bad selector: "));
    auto reqs = server.requests();
    // Three requests, because the run with the bad selector also reached the server; a template
    // without {} is requested unchanged as "/gone".
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/latin1?q=%C3%A9+%26+b");
    EXPECT_EQ(reqs[0].header("user-agent"), "tw-test");
    EXPECT_EQ(reqs[2].target, "/gone");

    int closed = FakeHttpServer::closed_port();
    // A connection to the port FakeHttpServer reports as closed fails with the "fetch failed: "
    // prefix.
    auto refused = run_generic({"Down", "http://127.0.0.1:" + std::to_string(closed) + "/{}", "div"}, "x");
    EXPECT_TRUE(refused.error().message.starts_with("fetch failed: ")) << refused.error().message;
}

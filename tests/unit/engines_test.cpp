// The four JSON engines against a fake service on loopback.
#include "fake_engine_server.hpp"
#include "spawn_listening.hpp"

#include "search/engines.hpp"
#include "search/fanout.hpp"
#include "search/public_hosts.hpp"
#include "search/strict_json.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

using namespace tarnwick;
using testing_support::FakeHttpServer;
using testing_support::FakeReply;
using testing_support::RecordedRequest;

namespace {

// The agent string holds quotes and angle brackets so the tests can check it reaches the
// user-agent header unaltered.
constexpr const char* kAgent = "Mozilla/5.0 (X11; \"tw\" <b>test</b>)";

// Routes every connection of clients made from now on to `server` and the
// public hosts to plain http.
struct PublicHostsToFake {
    // Both seams are process-wide, so every test building this object resets them in the
    // destructor before the next test runs.
    explicit PublicHostsToFake(const FakeHttpServer& server) {
        net::test_seams::set_connect_to({"::127.0.0.1:" + std::to_string(server.port())});
        public_hosts::test_seams::use_plain_http(true);
    }
    ~PublicHostsToFake() {
        net::test_seams::set_connect_to({});
        public_hosts::test_seams::use_plain_http(false);
    }
};

// Runs one engine search on a fresh client and blocks until it finishes; the lambda captures
// nothing and takes engine and query as parameters, so the coroutine frame holds its own copies
// and does not depend on the closure object staying alive.
EngineResult search(const EngineConfig& engine, const std::string& query) {
    return testing_support::run_blocking([](EngineConfig e, std::string q) -> boost::asio::awaitable<EngineResult> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto client = net::AsyncHttpClient::create(ex, {kAgent});
        // Two statements: clang 14 under ThreadSanitizer mis-compiles this as one
        // `co_return co_await` once the error alternative is 40 bytes.
        EngineResult r = co_await search_engine(e, q, **client);
        co_return r;
    }(engine, query));
}

// Each builder fills the engine's own field and leaves the shared settings at their defaults
// through {}.
EngineConfig registry(std::optional<std::string> url = std::nullopt) { return {CratesIoEngine{url, {}}}; }
EngineConfig mdn(std::optional<std::string> locale = std::nullopt) { return {MdnEngine{locale, {}}}; }
EngineConfig wikipedia(std::optional<std::string> lang = std::nullopt) { return {WikipediaEngine{lang, {}}}; }
EngineConfig searxng(std::string instance) { return {SearXngEngine{std::move(instance), {}}}; }

// A reply with the given status, a JSON content type and the body.
FakeReply json_reply(std::string body, int status = 200) { return {status, "application/json", std::move(body), {}}; }

// Success maps to "<ok>", so comparing against an expected error text prints something readable,
// and the failure table can expect success by that string.
std::string error_of(const EngineResult& r) { return r ? std::string("<ok>") : r.error().message; }

}  // namespace

TEST(PackageRegistryEngine, MapsCratesAndSendsTheRequest) {
    FakeHttpServer server([](const RecordedRequest&) {
        return json_reply(R"({"crates":[
            {"name":"widget","description":"Fast widgets","homepage":"https://w.example/","repository":"https://r"},
            {"name":"bare","description":null,"documentation":"https://docs.example/bare"},
            {"name":"repo-only","repository":"https://git.example/r"},
            {"name":"a&b#c%","description":""},
            {"name":"x","homepage":"","extra":{"deep":[1,2]}}
        ],"meta":{"total":5}})");
    });
    PublicHostsToFake route(server);
    auto r = search(registry(), "fish & chips");
    ASSERT_TRUE(r) << error_of(r);
    ASSERT_EQ(r->size(), 5u);
    EXPECT_EQ((*r)[0], (ExternalResult{"widget - Fast widgets", "https://w.example/", "Fast widgets", "crates.io"}));
    EXPECT_EQ((*r)[1], (ExternalResult{"bare", "https://docs.example/bare", std::nullopt, "crates.io"}));
    EXPECT_EQ((*r)[2].url, "https://git.example/r");
    EXPECT_EQ((*r)[3].title, "a&b#c% - ");
    EXPECT_EQ((*r)[3].url, "http://crates.io/crates/a&b#c%");
    EXPECT_EQ((*r)[4].url, "");  // present but empty still counts

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // The query is form-encoded: spaces become "+" and "&" becomes %26; the Host header keeps the
    // public name although the connection was rerouted to loopback.
    EXPECT_EQ(reqs[0].target, "/api/v1/crates?q=fish+%26+chips&per_page=10");
    EXPECT_EQ(reqs[0].header("host"), "crates.io");
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
    EXPECT_EQ(reqs[0].header("user-agent"), kAgent);
}

// A template with no {} is fetched as written and the query dropped; every {} is replaced by the
// encoded query, "+" as %2B and "=" as %3D; no rerouting is needed as the template already points
// at the fake server.
TEST(PackageRegistryEngine, TemplateWithoutPlaceholderAndTwoPlaceholders) {
    FakeHttpServer server([](const RecordedRequest&) { return json_reply(R"({"crates":[{"name":"n"}]})"); });
    ASSERT_TRUE(search(registry(server.base_url() + "/fixed?x=1"), "a b"));
    ASSERT_TRUE(search(registry(server.base_url() + "/s?q={}&again={}"), "1+1=2"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/fixed?x=1");
    EXPECT_EQ(reqs[1].target, "/s?q=1%2B1%3D2&again=1%2B1%3D2");
}

// Only lowercase <mark> tags are removed, uppercase ones and entities like &amp; stay; the url is
// the host joined to mdn_url, the label is "mdn." plus the locale, and a null summary becomes no
// description.
TEST(MdnEngine, StripsMarksAndBuildsUrls) {
    FakeHttpServer server([](const RecordedRequest&) {
        return json_reply(R"J({"documents":[
            {"title":"<mark>Array</mark>.prototype.map()","summary":"Calls <mark>fn</mark> &amp; more","mdn_url":"/fr/docs/Web/map"},
            {"title":"<MARK>x</MARK>","mdn_url":"/y","summary":null}
        ]})J");
    });
    PublicHostsToFake route(server);
    auto r = search(mdn("fr"), "map é");
    ASSERT_TRUE(r) << error_of(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], (ExternalResult{"Array.prototype.map()", "http://developer.mozilla.org/fr/docs/Web/map",
                                       "Calls fn &amp; more", "mdn.fr"}));
    EXPECT_EQ((*r)[1].title, "<MARK>x</MARK>");
    EXPECT_EQ((*r)[1].description, std::nullopt);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Non-ASCII query text is sent as percent-encoded UTF-8, é as %C3%A9.
    EXPECT_EQ(reqs[0].target, "/api/v1/search?q=map+%C3%A9&locale=fr");
    EXPECT_EQ(reqs[0].header("host"), "developer.mozilla.org");
    EXPECT_NE(reqs[0].header("accept"), "application/json");  // no Accept of its own
    EXPECT_EQ(reqs[0].header("user-agent"), kAgent);
}

// Spaces in a title become underscores and other reserved characters are percent-encoded, "+" as
// %2B and parentheses as %28 %29; snippet entities are decoded in a single pass, so &amp;lt;
// leaves &lt;, and unknown names and rejected numbers stay as written.
TEST(WikipediaEngine, LinksArticlesAndCleansSnippets) {
    FakeHttpServer server([](const RecordedRequest&) {
        return json_reply(R"J({"batchcomplete":"","query":{"searchinfo":{"totalhits":2},"search":[
            {"title":"Hello World","snippet":"<span class=\"searchmatch\">Hello</span> &amp; &#39;y&#39; &amp;lt; &nosuch; &#x27; AT&T"},
            {"title":"C++ (a+b)","snippet":"&#+65;&#55296;&#1114112;&#4294967296;&quot;&apos;&gt;&lt"}
        ]}})J");
    });
    PublicHostsToFake route(server);
    auto r = search(wikipedia("de"), "tea");
    ASSERT_TRUE(r) << error_of(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], (ExternalResult{"Hello World", "http://de.wikipedia.org/wiki/Hello_World",
                                       "Hello & 'y' &lt; &nosuch; &#x27; AT&T", "wikipedia.de"}));
    EXPECT_EQ((*r)[1].url, "http://de.wikipedia.org/wiki/C%2B%2B_%28a%2Bb%29");
    EXPECT_EQ((*r)[1].description, "A&#55296;&#1114112;&#4294967296;\"'><");  // a name may end the text
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("host"), "de.wikipedia.org");
    EXPECT_EQ(reqs[0].target, "/w/api.php?action=query&list=search&srsearch=tea&format=json&srlimit=10");
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
}

// A null query, a missing one and an empty search list all give the "no results found" error
// rather than an empty success; each body gets its own server and routing.
TEST(WikipediaEngine, NullOrMissingQueryFindsNothing) {
    for (std::string body : {R"({"query":null})", R"({"continue":{}})", R"({"query":{"search":[]}})"}) {
        FakeHttpServer server([body](const RecordedRequest&) { return json_reply(body); });
        PublicHostsToFake route(server);
        EXPECT_EQ(error_of(search(wikipedia(), "x")), "no results found") << body;
    }
}

// Items without a url or with an empty title are skipped while an empty url is kept; engine comes
// from the item, "searxng" when the member is absent but "" when it is empty; a null content gives
// no description, and the instance's trailing "//" still yields the target "/search?…".
TEST(SearXngEngine, SkipsUnusableResultsAndLabels) {
    FakeHttpServer server([](const RecordedRequest&) {
        return json_reply(R"({"query":"q","results":[
            {"title":"no url"},
            {"url":"https://a.example","title":""},
            {"url":"https://b.example","title":"B","content":"about b","engine":"duckduckgo"},
            {"url":"","title":"Empty url","engine":""},
            {"url":"https://c.example","title":"C","content":null}
        ]})");
    });
    auto r = search(searxng(server.base_url() + "//"), "q r");
    ASSERT_TRUE(r) << error_of(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0], (ExternalResult{"B", "https://b.example", "about b", "duckduckgo"}));
    EXPECT_EQ((*r)[1], (ExternalResult{"Empty url", "", std::nullopt, ""}));
    EXPECT_EQ((*r)[2].engine, "searxng");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/search?format=json&q=q+r");
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
    EXPECT_EQ(reqs[0].header("user-agent"), kAgent);

    // When every item is skipped, the result is the same "no results found" error as an empty
    // list.
    FakeHttpServer none([](const RecordedRequest&) { return json_reply(R"({"results":[{"title":"t"}]})"); });
    EXPECT_EQ(error_of(search(searxng(none.base_url()), "q")), "no results found");
}

// The same failure replies for every engine, each with its own record names.
TEST(JsonEngines, FailureRepliesTable) {
    // One row per engine; Wikipedia is left out as its missing or null list finds nothing instead
    // of failing.
    struct EngineCase {
        std::string label;
        std::function<EngineConfig(const FakeHttpServer&)> make;
        std::string prefix;    // "" or "searxng "
        std::string list_key;  // the required top-level list
        std::string item;      // a valid item
        std::string item_key;  // a required text member of an item ("" when none)
    };
    std::vector<EngineCase> engines = {
        {"registry", [](const FakeHttpServer&) { return registry(); }, "", "crates", R"({"name":"n"})", "name"},
        {"mdn", [](const FakeHttpServer&) { return mdn(); }, "", "documents", R"({"title":"t","mdn_url":"/u"})",
         "title"},
        {"searxng", [](const FakeHttpServer& s) { return searxng(s.base_url()); }, "searxng ", "results",
         R"({"title":"t","url":"https://u"})", ""},
    };
    for (const auto& e : engines) {
        std::string list = "\"" + e.list_key + "\"";
        struct Case {
            std::string what;
            FakeReply reply;
            std::string expected;  // exact error, or prefix when ending in "*"
        };
        std::vector<Case> cases = {
            {"empty list", json_reply("{" + list + ":[]}"), "no results found"},
            {"missing list", json_reply(R"({"meta":{"total":0}})"),
             e.prefix + "JSON parse failed: missing field `" + e.list_key + "` at line 1 column 20"},
            {"duplicate list", json_reply("{" + list + ":[]," + list + ":[" + e.item + "]}"),
             e.prefix + "JSON parse failed: duplicate field `" + e.list_key + "`*"},
            {"list of wrong type", json_reply("{" + list + ":\"many\"}"),
             e.prefix + "JSON parse failed: invalid type: string \"many\", expected a sequence*"},
            {"item of wrong type", json_reply("{" + list + ":[42]}"),
             e.prefix + "JSON parse failed: invalid type: integer `42`*"},
            {"top level array", json_reply("[]"), e.prefix + "JSON parse failed: invalid type: sequence*"},
            {"html 404",
             {404, "text/html", "<!doctype html><h1>Not Found</h1>", {}},
             e.prefix + "JSON parse failed: parse error at line 1, column 1*"},
            {"trailing data", json_reply("{" + list + ":[" + e.item + "]} {}"),
             e.prefix + "JSON parse failed: parse error*"},
            {"500 with valid JSON", json_reply("{" + list + ":[" + e.item + "]}", 500), "<ok>"},
        };
        // Only engines whose items need a text member get these cases; "mdn_url" is included so an
        // MDN item is otherwise complete and the error is about the repeated member.
        if (!e.item_key.empty()) {
            cases.push_back({"item member missing", json_reply("{" + list + ":[{}]}"),
                             "JSON parse failed: missing field `" + e.item_key + "`*"});
            cases.push_back({"item member twice",
                             json_reply("{" + list + ":[{\"" + e.item_key + "\":\"a\",\"mdn_url\":\"/u\",\"" +
                                        e.item_key + "\":\"b\"}]}"),
                             "JSON parse failed: duplicate field `" + e.item_key + "` at line 1 column *"});
            cases.push_back({"item member null", json_reply("{" + list + ":[{\"" + e.item_key + "\":null}]}"),
                             "JSON parse failed: invalid type: null, expected a string*"});
        }
        for (const auto& c : cases) {
            // The handler refers to c by reference, which holds because each server is destroyed
            // within its loop iteration.
            FakeHttpServer server([&](const RecordedRequest&) { return c.reply; });
            PublicHostsToFake route(server);
            std::string got = error_of(search(e.make(server), "x"));
            // A trailing "*" turns the expectation into a prefix match.
            if (c.expected.ends_with("*"))
                EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 1)))
                    << e.label << " / " << c.what << ": " << got;
            else
                EXPECT_EQ(got, c.expected) << e.label << " / " << c.what;
        }
    }
}

// A reply that is no JSON is described in nlohmann's own words and positions.
TEST(StrictJson, SyntaxErrorsAreNlohmannsDescriptions) {
    const std::string texts[] = {
        "",
        "<!doctype html>",
        "{\"a\":}",
        "[1,]",
        "{\"a\":1} {}",
        "{\"a\" 1}",
        "[tru]",
        "{\"n\": 1e999}",
        "[\"caf\xe9\"]",
        "[\"\\ud800\"]",
        "\n [\"a\n\"]",
        "\xef\xbb{}",
        std::string(300, '[') + "}",
    };
    // The expected text is nlohmann's what() with everything up to and including the first "] "
    // removed, and strict_json must give exactly that text for each input.
    for (const auto& text : texts) {
        std::string expected;
        try {
            auto parsed = strict_json::json::parse(text);
            (void)parsed;  // only its error is wanted
        } catch (const strict_json::json::exception& e) {
            expected = e.what();
            expected.erase(0, expected.find("] ") + 2);
        }
        ASSERT_FALSE(expected.empty()) << text;
        auto doc = strict_json::Document::parse(text);
        ASSERT_FALSE(doc) << text;
        EXPECT_EQ(doc.error().message, expected);
    }
    // What nlohmann reads, the document reads: a byte order mark, deep nesting.
    EXPECT_TRUE(strict_json::Document::parse("\xef\xbb\xbf {\"a\": [1]}"));
    EXPECT_TRUE(strict_json::Document::parse(std::string(100000, '[') + std::string(100000, ']')));
}

// Members are placed where nlohmann's reader stood: after a key's closing quote,
// and one byte past a number.
TEST(StrictJson, MemberErrorsKeepTheirPositions) {
    auto doc = strict_json::Document::parse("{\"n\": 12\n, \"s\": \"x\",\n  \"s\": \"y\", \"a\": [1, 2.5]}");
    ASSERT_TRUE(doc) << doc.error().message;
    auto top = doc->top("struct T");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->required_string("n").error().message,
              "invalid type: integer `12`, expected a string at line 2 column 0");
    EXPECT_EQ(top->required_string("s").error().message, "duplicate field `s` at line 3 column 5");
    EXPECT_EQ(top->required_string("m").error().message, "missing field `m` at line 3 column 26");
    auto a = top->required_array("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(strict_json::Document::Object::element(*doc, **a, 1, "struct E").error().message,
              "invalid type: floating point `2.5`, expected struct E at line 3 column 25");
    auto root = strict_json::Document::parse(" 7");
    ASSERT_TRUE(root);
    // A top-level 7 that is not an object is reported at column 2, the column of the 7 itself.
    EXPECT_EQ(root->top("struct T").error().message, "invalid type: integer `7`, expected struct T at line 1 column 2");
}

// Repeated members the engine does not read, here meta and x, are passed over; only the fields it
// reads are checked for duplicates.
TEST(JsonEngines, UnknownDuplicateMembersAreIgnored) {
    FakeHttpServer server([](const RecordedRequest&) {
        return json_reply(R"({"meta":1,"meta":2,"crates":[{"name":"n","x":1,"x":2}]})");
    });
    PublicHostsToFake route(server);
    auto r = search(registry(), "x");
    EXPECT_TRUE(r) << error_of(r);
}

// The lone byte after "caf" and the truncated four-byte sequence each become one U+FFFD, written
// as the three bytes EF BF BD.
TEST(JsonEngines, InvalidUtf8BecomesReplacementCharacters) {
    FakeHttpServer server([](const RecordedRequest&) {
        return json_reply("{\"crates\":[{\"name\":\"caf\xE9\",\"description\":\"\xF0\x9F\x98\"}]}");
    });
    PublicHostsToFake route(server);
    auto r = search(registry(), "x");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ((*r)[0].title, "caf\xEF\xBF\xBD - \xEF\xBF\xBD");
}

TEST(JsonEngines, RefusedConnectionAndBadAddress) {
    // closed_port() supplies a port with nothing listening; SearXNG failures carry a "searxng "
    // prefix and the others none.
    std::string refused = "http://127.0.0.1:" + std::to_string(FakeHttpServer::closed_port());
    auto r = search(registry(refused + "/q={}"), "x");
    EXPECT_TRUE(error_of(r).starts_with("fetch failed: ")) << error_of(r);
    r = search(searxng(refused), "x");
    EXPECT_TRUE(error_of(r).starts_with("searxng fetch failed: ")) << error_of(r);
    r = search(registry("not a url {}"), "x");
    EXPECT_TRUE(error_of(r).starts_with("fetch failed: ")) << error_of(r);
    // Only http and https, also for the first request.
    r = search(registry("file:///etc/passwd?{}"), "x");
    EXPECT_TRUE(error_of(r).starts_with("fetch failed: ")) << error_of(r);
}

TEST(JsonEngines, RedirectsAreFollowedOnlyToHttp) {
    FakeHttpServer server([](const RecordedRequest& req) {
        if (req.target.starts_with("/to-file"))
            return FakeReply{302, "text/plain", "", {}, "Location: file:///etc/passwd\r\n"};
        if (req.target.starts_with("/hop")) return FakeReply{301, "text/plain", "", {}, "Location: /final\r\n"};
        return json_reply(R"({"crates":[{"name":"n"}]})");
    });
    // The relative Location /final is followed to the JSON reply, while a Location with a file:
    // scheme ends the fetch in failure.
    auto r = search(registry(server.base_url() + "/hop?{}"), "x");
    EXPECT_TRUE(r) << error_of(r);
    r = search(registry(server.base_url() + "/to-file?{}"), "x");
    EXPECT_TRUE(error_of(r).starts_with("fetch failed: ")) << error_of(r);
}

TEST(AsyncHttpClient, RedirectChainIsCappedAtTen) {
    FakeHttpServer server([](const RecordedRequest& req) {
        // The server answers /r/N with a redirect to /r/N-1 until N is 0; /r/10 takes ten
        // redirects and succeeds, /r/11 needs eleven and fails.
        int left = std::atoi(req.target.substr(3).c_str());  // "/r/N"
        if (left > 0) return FakeReply{302, "text/plain", "", {}, "Location: /r/" + std::to_string(left - 1) + "\r\n"};
        return json_reply(R"({"crates":[{"name":"end"}]})");
    });
    EXPECT_TRUE(search(registry(server.base_url() + "/r/10?{}"), "x"));
    auto r = search(registry(server.base_url() + "/r/11?{}"), "x");
    EXPECT_TRUE(error_of(r).starts_with("fetch failed: ")) << error_of(r);
}

namespace {

// "openssl s_server" with a fresh self-signed certificate for the name tls.test.
struct TlsServer {
    // The certificate and key live in a directory named after the process id; ok() stays false
    // when certificate generation or the spawn fails, and the test is then skipped.
    std::filesystem::path dir;
    pid_t pid = -1;
    int port = 0;

    TlsServer() {
        dir = std::filesystem::temp_directory_path() / ("tw-tls-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=tls.test -addext subjectAltName=DNS:tls.test -keyout '" +
            (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
        // The callback receives a port and returns the child's pid, or -1 if posix_spawnp failed;
        // the child's stdout and stderr are pointed at /dev/null through the file actions.
        auto started = testing_support::spawn_listening([&](int p) {
            std::string accept = "127.0.0.1:" + std::to_string(p);
            std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-www", "-accept",
                                             accept,    "-cert",    cert,     "-key", key};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
            pid_t child = -1;
            if (posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ) != 0) child = -1;
            posix_spawn_file_actions_destroy(&actions);
            return child;
        });
        pid = started.pid;
        port = started.port;
    }
    // The child is sent SIGTERM and then reaped with waitpid before its directory is removed.
    ~TlsServer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }
    bool ok() const { return pid > 0; }
};

// A plain GET on a fresh client with no user agent, returning the raw HTTP result rather than an
// engine result.
net::HttpResult fetch(const std::string& url) {
    return testing_support::run_blocking([](std::string u) -> boost::asio::awaitable<net::HttpResult> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto client = net::AsyncHttpClient::create(ex, {});
        co_return co_await (*client)->get(u);
    }(url));
}

}  // namespace

// The URL keeps the name tls.test while the connection goes to the loopback port, so the
// certificate is checked against that name; without the CA file it is refused at the request stage
// with a message mentioning "certificate".
TEST(AsyncHttpClient, TlsPeersAreVerified) {
    TlsServer tls;
    if (!tls.ok()) GTEST_SKIP() << "openssl s_server unavailable";
    net::test_seams::set_connect_to({"::127.0.0.1:" + std::to_string(tls.port)});
    auto untrusted = fetch("https://tls.test/");
    net::test_seams::set_ca_file((tls.dir / "cert.pem").string());
    auto trusted = fetch("https://tls.test/");
    // Both seams are reset before the assertions, so an ASSERT that returns early leaves no global
    // state for later tests.
    net::test_seams::set_ca_file("");
    net::test_seams::set_connect_to({});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().stage, net::HttpError::Stage::request);
    EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;
    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(trusted->status, 200);
}

TEST(JsonEngines, SlowServiceTimesOutUnderItsLimit) {
    // The reply goes out only once the task has returned.
    FakeHttpServer server([](const RecordedRequest&) {
        FakeReply r = json_reply(R"({"crates":[{"name":"late"}]})");
        r.hold = true;
        return r;
    });
    EngineConfig engine = registry(server.base_url() + "/q={}");
    // 0.25 seconds must appear in the message as 250ms, and elapsed must be at least that long.
    engine.common().timeout_secs = 0.25f;
    auto outcome = testing_support::run_blocking([](EngineConfig e) -> boost::asio::awaitable<EngineOutcome> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto client = net::AsyncHttpClient::create(ex, {kAgent});
        co_return co_await run_engine_task(e, "x", *client);
    }(engine));
    // Releases the held reply only after run_blocking has returned, so the engine task had to give
    // up on its own.
    server.open_gate();
    EXPECT_EQ(error_of(outcome.result), "timed out after 250ms");
    EXPECT_EQ(outcome.name, "crates.io");
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_GE(outcome.elapsed, std::chrono::milliseconds(250));
    EXPECT_EQ(server.gate_timeouts(), 0);  // the pending request was dropped
}

// Only the double-quoted searchmatch span is removed; with single quotes the opening tag stays
// though </span> is still dropped; names are case-sensitive, decimal with leading zeros decodes
// while hex does not, &#0; yields a NUL byte, and a bare "&" stays.
TEST(TextCleaning, SnippetReferencesAndMarks) {
    std::vector<std::pair<std::string, std::string>> snippets = {
        {"<span class=\"searchmatch\">tea</span> time", "tea time"},
        {"<span class='searchmatch'>kept</span>", "<span class='searchmatch'>kept"},
        {"&amp;lt;", "&lt;"},
        {"&a&amp;b", "&a&amp;b"},  // the name runs to the next ";"
        {"&#65", "A"},             // a name may end the text
        {"&#;&#+;&#-1;&#x41;&#0065;", "&#;&#+;&#-1;&#x41;A"},
        {"&#0;", std::string(1, '\0')},
        {"&#128512;&#57343;", "\xF0\x9F\x98\x80&#57343;"},
        {"&AMP; &Amp;", "&AMP; &Amp;"},
        {"a & b", "a & b"},
        {"&", "&"},
    };
    for (const auto& [in, out] : snippets) EXPECT_EQ(clean_wikipedia_snippet(in), out) << in;
    EXPECT_EQ(strip_mark_tags("<mark>a</mark> <MARK>b</MARK> &lt;mark&gt;"), "a <MARK>b</MARK> &lt;mark&gt;");
    // Removal is a single pass: taking "</mark>" out of "<</mark>mark>" forms a new "<mark>" that
    // is left in place.
    EXPECT_EQ(strip_mark_tags("<</mark>mark>x"), "<mark>x");
}

// The reply is delayed 1000ms but the loop runs only 100ms, then the io_context and the suspended
// coroutine are destroyed with the transfer still pending.
TEST(AsyncHttpClient, LoopDestroyedMidTransferIsClean) {
    FakeHttpServer server([](const RecordedRequest&) {
        FakeReply r = json_reply("{}");
        r.delay = std::chrono::milliseconds(1000);
        return r;
    });
    bool completed = false;
    {
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto client = net::AsyncHttpClient::create(io.get_executor(), {});
                [[maybe_unused]] auto reply = co_await (*client)->get(server.base_url() + "/slow");
                completed = true;
            },
            boost::asio::detached);
        io.run_for(std::chrono::milliseconds(100));
    }  // a stopped server drops its pending work
    // The coroutine never resumed, and a new client against another server afterwards still
    // completes a search.
    EXPECT_FALSE(completed);
    // Descriptors curl owned are still curl's to close: a new client works.
    FakeHttpServer quick([](const RecordedRequest&) { return json_reply(R"({"crates":[{"name":"n"}]})"); });
    EXPECT_TRUE(search(registry(quick.base_url() + "/{}"), "x"));
}

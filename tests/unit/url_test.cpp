// The URL parser against the web-platform URL test cases, plus the accessors,
// log rendering and hostile input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "cpu_cost.hpp"
#include "net/url.hpp"
#include "net/url_detail.hpp"

using tarnwick::HostType;
using tarnwick::parse_url;
using tarnwick::Url;

namespace {

const char* const kTestData = TW_SOURCE_DIR "/../shared/testdata/wpt-url/urltestdata.json";

// The data lives beside the clone, not in it. CI (CI=true) always has it there,
// so its absence fails there instead of passing without the conformance run.
bool test_data_required() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

const char* const kKnownFailures = TW_FIXTURES_DIR "/url_known_failures.txt";

struct CaseKey {
    std::string input;
    std::optional<std::string> base;
    bool operator<(const CaseKey& o) const { return std::tie(input, base) < std::tie(o.input, o.base); }
};

// Lines: a JSON array [input, base or null, reason]; "#" starts a comment.
std::set<CaseKey> load_known_failures() {
    std::set<CaseKey> out;
    std::ifstream f(kKnownFailures);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto j = nlohmann::json::parse(line);
        CaseKey k{j.at(0).get<std::string>(), std::nullopt};
        if (!j.at(1).is_null()) k.base = j.at(1).get<std::string>();
        EXPECT_FALSE(j.at(2).get<std::string>().empty()) << "known failure without a reason: " << line;
        out.insert(std::move(k));
    }
    return out;
}

// Empty when the case passes, else what differs.
std::string check_case(const nlohmann::json& c) {
    const std::string input = c.at("input").get<std::string>();
    std::optional<Url> base;
    if (!c.at("base").is_null()) {
        auto b = parse_url(c.at("base").get<std::string>());
        if (!b.ok()) return c.contains("failure") ? "" : "base does not parse: " + b.error().message;
        base = std::move(b.value());
    }
    const auto r = parse_url(input, base ? &*base : nullptr);
    if (c.contains("failure")) return r.ok() ? "parsed as " + std::string(r->href()) + ", expected failure" : "";
    if (!r.ok()) return "failed: " + r.error().message;
    std::ostringstream diff;
    auto cmp = [&](const char* field, std::string_view got) {
        const std::string want = c.at(field).get<std::string>();
        if (got != want) diff << field << ": got \"" << got << "\", want \"" << want << "\"; ";
    };
    cmp("href", r->href());
    cmp("protocol", r->protocol());
    cmp("username", r->username());
    cmp("password", r->password());
    cmp("host", r->host());
    cmp("hostname", r->hostname());
    cmp("port", r->port_text());
    cmp("pathname", r->pathname());
    cmp("search", r->search());
    cmp("hash", r->hash());
    return diff.str();
}

// A string literal with its NUL bytes kept.
template <std::size_t N>
std::string bytes(const char (&s)[N]) {
    return std::string(s, N - 1);
}

bool is_web_url_without_base(const CaseKey& k) {
    if (k.base) return false;
    std::string lower;
    for (char ch : k.input) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    std::size_t start = 0;
    while (start < lower.size() && static_cast<unsigned char>(lower[start]) <= 0x20) ++start;
    lower.erase(0, start);
    return lower.rfind("http:", 0) == 0 || lower.rfind("https:", 0) == 0;
}

TEST(UrlWpt, EveryCaseOfTheTestData) {
    std::ifstream f(kTestData);
    if (!f && test_data_required()) FAIL() << "URL test data not found at " << kTestData << " (required with CI=true)";
    if (!f) GTEST_SKIP() << "URL test data not found at " << kTestData << " (shared test data absent)";
    const auto data = nlohmann::json::parse(f);
    const auto known = load_known_failures();
    for (const auto& k : known)
        EXPECT_FALSE(is_web_url_without_base(k))
            << "an http(s) URL without a base may not be a known failure: " << k.input;
    int total = 0, passed = 0;
    std::set<CaseKey> seen_known;
    for (const auto& c : data) {
        if (!c.is_object()) continue;  // comments
        ++total;
        CaseKey key{c.at("input").get<std::string>(), std::nullopt};
        if (!c.at("base").is_null()) key.base = c.at("base").get<std::string>();
        const std::string diff = check_case(c);
        if (diff.empty()) {
            ++passed;
            if (known.count(key)) ADD_FAILURE() << "listed as a known failure but passes: " << c.dump();
            continue;
        }
        if (known.count(key)) {
            seen_known.insert(key);
            continue;
        }
        ADD_FAILURE() << c.dump() << "\n  " << diff;
    }
    EXPECT_GE(passed * 100, total * 99) << passed << " of " << total << " cases pass";
    RecordProperty("passed", passed);
    RecordProperty("total", total);
    std::printf("URL test data: %d of %d cases pass\n", passed, total);
}

TEST(Url, Accessors) {
    const auto u = parse_url("HTTPS://User:Pa%20ss@EXAMPLE.com:8443/a/./b/../c?x=1&y#frag");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->href(), "https://User:Pa%20ss@example.com:8443/a/c?x=1&y#frag");
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->protocol(), "https:");
    EXPECT_EQ(u->username(), "User");
    EXPECT_EQ(u->password(), "Pa%20ss");
    EXPECT_EQ(u->hostname(), "example.com");
    EXPECT_EQ(u->host(), "example.com:8443");
    EXPECT_EQ(u->port(), std::optional<std::uint16_t>(8443));
    EXPECT_EQ(u->pathname(), "/a/c");
    EXPECT_EQ(u->search(), "?x=1&y");
    EXPECT_EQ(u->query(), std::optional<std::string_view>("x=1&y"));
    EXPECT_EQ(u->hash(), "#frag");
    EXPECT_EQ(u->serialize(true), "https://User:Pa%20ss@example.com:8443/a/c?x=1&y");
    EXPECT_EQ(u->serialize(), u->href());
    EXPECT_EQ(u->host_type(), HostType::domain);
    EXPECT_TRUE(u->is_special());
}

TEST(Url, NormalisationAndHostRendering) {
    struct Row {
        const char* input;
        const char* href;
        const char* host_unbracketed;
        HostType type;
    };
    const Row rows[] = {
        {"HTTP://Example.COM:80", "http://example.com/", "example.com", HostType::domain},
        {"https://LOCALHOST/x#y", "https://localhost/x#y", "localhost", HostType::domain},
        {"http://[::1]:8080/", "http://[::1]:8080/", "::1", HostType::ipv6},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "::1", HostType::ipv6},
        {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", HostType::ipv4},
        {"http://bücher.example/", "http://xn--bcher-kva.example/", "xn--bcher-kva.example", HostType::domain},
        {"mailto:someone@example.com", "mailto:someone@example.com", "", HostType::none},
        {"file:///etc/passwd", "file:///etc/passwd", "", HostType::empty},
        {"git://Host.Example/repo", "git://Host.Example/repo", "Host.Example", HostType::opaque},
    };
    for (const auto& r : rows) {
        const auto u = parse_url(r.input);
        ASSERT_TRUE(u.ok()) << r.input;
        EXPECT_EQ(u->href(), r.href) << r.input;
        EXPECT_EQ(u->host_unbracketed(), r.host_unbracketed) << r.input;
        EXPECT_EQ(u->host_type(), r.type) << r.input;
    }
    // The port only when written and not the default.
    EXPECT_EQ(parse_url("https://a.example:443/")->port(), std::nullopt);
    EXPECT_EQ(parse_url("http://a.example:443/")->port(), std::optional<std::uint16_t>(443));
}

TEST(Url, DeviationCharactersStayInInternationalHosts) {
    // Host parsing keeps ß, ς, ZWNJ and ZWJ (nontransitional), so each label's
    // Punycode holds them; a joiner outside the contexts that allow it (after a
    // virama, or ZWNJ between joining letters) makes the host invalid.
    struct Row {
        const char* host;
        const char* ascii;  // "": invalid
    };
    const Row rows[] = {
        {"fa\u00DF.de", "xn--fa-hia.de"},
        {"\u03B2\u03CC\u03BB\u03BF\u03C2.com", "xn--nxasmm1c.com"},                   // final sigma kept
        {"\u0392\u038C\u039B\u039F\u03A3.com", "xn--nxasmq6b.com"},                   // capital sigma gives σ
        {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3.lk", "xn--10cl1a0b660p.lk"},                 // ZWJ after the Sinhala virama
        {"\u0DC1\u0DCA%E2%80%8D\u0DBB\u0DD3.lk", "xn--10cl1a0b660p.lk"},              // the same, percent-encoded
        {"\u0915\u094D\u200D\u0937.in", "xn--11b2ezcw70k.in"},                        // ZWJ after the Devanagari virama
        {"\u0915\u094D\u200C\u0937.in", "xn--11b2ezcs70k.in"},                        // ZWNJ after the virama
        {"\u0646\u0627\u0645\u0647\u200C\u0627\u06CC.ir", "xn--mgba3gch31f060k.ir"},  // ZWNJ between joining letters
        {"xn--10cl1a0b660p.lk", "xn--10cl1a0b660p.lk"},
        {"\u0DC1\u200D\u0DBB\u0DD3.lk", ""},  // ZWJ without a virama before it
        {"a\u200Db.com", ""},
        {"a\u200Cb.com", ""},
        {"\u200D.com", ""},
    };
    for (const auto& r : rows) {
        for (const char* scheme : {"https://", "ws://"}) {  // the one-pass and the full parser
            const std::string input = std::string(scheme) + r.host + "/p";
            const auto u = parse_url(input);
            if (*r.ascii == '\0') {
                ASSERT_FALSE(u.ok()) << input;
                EXPECT_EQ(u.error().message, "invalid international domain name") << input;
            } else {
                ASSERT_TRUE(u.ok()) << input;
                EXPECT_EQ(u->hostname(), r.ascii) << input;
            }
        }
    }
}

TEST(Url, AbsoluteCheckAndErrors) {
    EXPECT_TRUE(tarnwick::is_absolute_url("https://example.com"));
    EXPECT_TRUE(tarnwick::is_absolute_url("mailto:x"));
    EXPECT_FALSE(tarnwick::is_absolute_url("example.com"));
    EXPECT_FALSE(tarnwick::is_absolute_url("/relative/path"));
    EXPECT_FALSE(tarnwick::is_absolute_url(""));
    const std::pair<const char*, const char*> errors[] = {
        {"example.com", "relative URL without a base"},
        {"http://exa mple.com/", "invalid domain character"},
        {"http://a.example:65536/", "invalid port number"},
        {"http://a.example:8x/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://user@/", "empty host"},
        {"http://xn--a.example/", "invalid international domain name"},
    };
    for (const auto& [input, message] : errors) {
        const auto r = parse_url(input);
        ASSERT_FALSE(r.ok()) << input;
        EXPECT_EQ(r.error().message, message) << input;
    }
}

TEST(Url, RedactPassword) {
    using tarnwick::url_for_log;
    EXPECT_EQ(url_for_log("https://user:s3cr%40t@example.com/a?b#c"), "https://user:***@example.com/a?b#c");
    EXPECT_EQ(url_for_log("http://a:b@c@example.com/"), "http://a:***@example.com/");
    EXPECT_EQ(url_for_log("https://user@example.com/"), "https://user@example.com/");
    EXPECT_EQ(url_for_log("https://example.com/p:q@r"), "https://example.com/p:q@r");
    EXPECT_EQ(url_for_log("not a url"), "not a url");
    // Written with tabs, which the parser drops: still masked.
    EXPECT_EQ(url_for_log("http://u:p\tw@h/"), "http://u:***@h/");

    // Log lines cut a long URL before a character that would be split, and say so.
    std::string path(tarnwick::kLogUrlBytes - std::string_view("http://h/").size() - 1, 'a');
    std::string long_url = "http://h/" + path + "\xc3\xa9tail";
    EXPECT_EQ(tarnwick::url_for_log(long_url), "http://h/" + path + "\xe2\x80\xa6");
    EXPECT_EQ(tarnwick::url_for_log("http://u:p@h/"), "http://u:***@h/");
}

TEST(Url, HostileInput) {
    // Invalid UTF-8, NUL bytes and control characters give a URL or an error.
    const std::string inputs[] = {
        bytes("http://ex\xFF"
              "ample.com/"),
        bytes("http://example.com/\xC3\x28/\xF0\x9F\x98"),
        bytes("http://exa\0mple.com/"),
        bytes("http://example.com/a\0b?c\0d#e\0f"),
        bytes("\xED\xA0\x80:x"),
        bytes("http://[\xFF::1]/"),
        bytes("http://%FF%FE/"),
    };
    for (const auto& in : inputs) {
        const auto r = parse_url(in);
        if (r.ok()) {
            // Whatever parses serialises to ASCII.
            for (unsigned char c : r->href()) EXPECT_LT(c, 0x80) << r->href();
        }
    }
    const auto path = parse_url(bytes("http://example.com/\xC3\x28"));
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path->pathname(), "/%EF%BF%BD(");
    EXPECT_FALSE(parse_url(bytes("http://exa\0mple.com/")).ok());
}

TEST(Url, MegabyteInputsStayLinear) {
    const std::size_t mb = 1 << 20;
    const std::string inputs[] = {
        "http://example.com/" + std::string(mb, 'a'),
        "http://example.com/" + std::string(mb, '/'),
        "http://" + std::string(mb, '@') + "example.com/",
        "http://example.com/" +
            [&] {
                std::string s;
                for (std::size_t i = 0; i < mb / 8; ++i) s += "a/../../";
                return s;
            }(),
        "http://" + std::string(mb, 'a') + ".com/",
        "http://" + std::string(mb, '1') + "/",
        "http://[" + std::string(mb, ':') + "]/",
        "http://xn--" + std::string(mb, 'a') + "/",
        "http://" +
            [&] {
                std::string s;
                for (std::size_t i = 0; i < mb / 4; ++i) s += "\xC3\xA9";
                return s;
            }() +
            "/",
        "x:" + std::string(mb, ' ') + "#",
        "http://e.com/?" + std::string(mb, '\xFF'),
        std::string(mb, '\t') + "http://e.com/",
    };
    // A linear pass over a megabyte costs milliseconds; a quadratic one costs
    // far more than a second. Counted in CPU time: a busy machine does not add.
    for (const auto& in : inputs) {
        const double ms = tarnwick::testing_support::thread_cpu_ms([&] { (void)parse_url(in); });
        EXPECT_LT(ms, 1000) << in.substr(0, 24) << "...: " << ms << " ms of CPU time";
    }
}

}  // namespace

namespace {

// parse_url takes a one-pass shortcut for plain web URLs; it must agree with
// the full state machine on everything.
void expect_same_as_full(const std::string& input, const Url* base) {
    const auto a = parse_url(input, base);
    const auto b = tarnwick::url_detail::parse_url_full(input, base);
    ASSERT_EQ(a.ok(), b.ok()) << input;
    if (!a.ok()) {
        EXPECT_EQ(a.error().message, b.error().message) << input;
        return;
    }
    EXPECT_EQ(a->href(), b->href()) << input;
    EXPECT_EQ(a->scheme(), b->scheme()) << input;
    EXPECT_EQ(a->username(), b->username()) << input;
    EXPECT_EQ(a->password(), b->password()) << input;
    EXPECT_EQ(a->host(), b->host()) << input;
    EXPECT_EQ(a->hostname(), b->hostname()) << input;
    EXPECT_EQ(a->port(), b->port()) << input;
    EXPECT_EQ(a->pathname(), b->pathname()) << input;
    EXPECT_EQ(a->query(), b->query()) << input;
    EXPECT_EQ(a->fragment(), b->fragment()) << input;
    EXPECT_EQ(a->host_type(), b->host_type()) << input;
    EXPECT_EQ(a->is_special(), b->is_special()) << input;
    EXPECT_EQ(a->has_opaque_path(), b->has_opaque_path()) << input;
}

TEST(Url, ShortcutAgreesWithFullParser) {
    const char* const inputs[] = {
        "http://a.com",
        "https://a.com/",
        "HTTPS://A.COM",
        "http://a.com.",
        "http://a.com..",
        "http://.",
        "http://a.com:80",
        "http://a.com:0080/x",
        "https://a.com:443",
        "http://a.com:443",
        "http://a.com:",
        "http://a.com:/x",
        "http://a.com:65535",
        "http://a.com:65536",
        "http://a.com:1x",
        "http://a.com?",
        "http://a.com#",
        "http://a.com?#",
        "http://a.com/?q=1#f",
        "http://a.com/%2e/b",
        "http://a.com/./b",
        "http://a.com/b/..",
        "http://a.com/.well-known/x",
        "http://a.com/..a",
        "http://a.com/%2E%2e",
        "http://a.com/%zz",
        "http://a.com/a b",
        "http://a.com/^{}",
        "http://a.com/?'\"",
        "http://a.com/#`<>",
        "http://a.com/##",
        "http://a.com/??",
        "http://1.2.3.4/",
        "http://a.1/",
        "http://a.0x1/",
        "http://a.b1/",
        "http://xn--bcher-kva.example/",
        "http://XN--a/",
        "http://a--b.com/",
        "http://-a-/",
        "http://a_b.com/",
        "http://a%41.com/",
        "http://a@b.com/",
        "http://a:b@c/",
        "http://[::1]/",
        "http:/a.com/",
        "http:a.com",
        "http:///a.com",
        "http://a.com\\b",
        "http://a.com/b\\c",
        "htt://a.com",
        "httpss://a.com",
        "http://a.com/\xC3\xA9",
        "http://a.com/?\xFF",
        "http://a.com/ ",
        " http://a.com/",
        "http://a.com/\t",
        "http://a.com/\x7F",
        "ws://a.com/",
        "http://",
        "https://",
    };
    const auto base = parse_url("https://base.example/dir/file?x#y");
    ASSERT_TRUE(base.ok());
    for (const char* in : inputs) {
        expect_same_as_full(in, nullptr);
        expect_same_as_full(in, &*base);
    }
    std::ifstream f(kTestData);
    ASSERT_TRUE(f || !test_data_required()) << "URL test data not found at " << kTestData << " (required with CI=true)";
    if (!f) return;
    for (const auto& c : nlohmann::json::parse(f)) {
        if (!c.is_object()) continue;
        const std::string input = c.at("input").get<std::string>();
        std::optional<Url> b;
        if (!c.at("base").is_null()) {
            auto parsed = parse_url(c.at("base").get<std::string>());
            if (parsed.ok()) b = std::move(parsed.value());
        }
        expect_same_as_full(input, b ? &*b : nullptr);
    }
}

}  // namespace

namespace {

// Random edits of web URLs, seeded: the shortcut and the full parser agree,
// and nothing crashes.
TEST(Url, ShortcutAgreesOnMutatedInput) {
    const std::string seeds[] = {
        "https://www.example.com:8080/a/b/c.html?q=rust+async&id=1#top",
        "http://news.example.org/item?id=12345",
        "http://a.b.c.d/%2e%2E/./x/../y?#",
    };
    const char alphabet[] = "aZ09.-_:/?#@[]\\%2eE \t\x01\x7f\xc3\xa9\xff^{}<>`'\"|x n";
    std::uint64_t s = 42;
    auto next = [&] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(s >> 33);
    };
    for (int i = 0; i < 20000; ++i) {
        std::string u = seeds[next() % 3];
        const unsigned edits = 1 + next() % 3;
        for (unsigned e = 0; e < edits; ++e) {
            const std::size_t at = next() % (u.size() + 1);
            const char ch = alphabet[next() % (sizeof(alphabet) - 1)];
            switch (next() % 3) {
                case 0:
                    if (at < u.size()) u[at] = ch;
                    break;
                case 1: u.insert(u.begin() + static_cast<std::ptrdiff_t>(at), ch); break;
                default:
                    if (at < u.size()) u.erase(at, 1);
                    break;
            }
        }
        expect_same_as_full(u, nullptr);
        if (HasFailure()) break;
    }
}

}  // namespace

// The four engines that ask a JSON search service.
#include "search/engines.hpp"
#include "search/public_hosts.hpp"
#include "net/query_encode.hpp"
#include "search/strict_json.hpp"
#include "common/text.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdint>
#include <memory>

namespace tarnwick {

namespace asio = boost::asio;
using strict_json::Document;

namespace {

// Error-message prefixes for the three stages a reply can fail at: the request, reading the body
// and reading the JSON. kSearXng lets failures of the searxng engine be told apart from those of
// the other three engines, which all share kPlain.
struct Prefixes {
    std::string_view fetch, body, json;
};
constexpr Prefixes kPlain{"fetch failed: ", "read body failed: ", "JSON parse failed: "};
constexpr Prefixes kSearXng{"searxng fetch failed: ", "searxng read body failed: ", "searxng JSON parse failed: "};

// The message is the prefix followed by the detail, so kPlain.json with detail D gives "JSON parse
// failed: D".
Error failure(std::string_view prefix, std::string_view detail) {
    std::string text(prefix);
    text += detail;
    return make_error(std::move(text));
}

// A reply read as one JSON document whose top value is the record `record`.
struct Reply {
    // The parsed document sits behind a pointer, so moving the Reply leaves the Document itself
    // where it is; `top` was read from it and is only used alongside it.
    std::unique_ptr<Document> doc;
    // Empty only while fetch_record is still filling the Reply. Every Reply that fetch_record
    // returns has it set, so callers dereference it without a check.
    std::optional<Document::Object> top;
};

// GET, then the body as text (the HTTP status is not examined), then the record.
asio::awaitable<Result<Reply>> fetch_record(net::AsyncHttpClient& client, std::string url, bool wants_json,
                                            const Prefixes& p, std::string_view record) {
    net::Headers headers;
    // Only engines that pass true send the Accept header; search_mdn passes false and sends no
    // headers.
    if (wants_json) accept_json(headers);
    net::HttpResult r = co_await client.get(std::move(url), std::move(headers));
    if (!r) {
        const auto& e = r.error();
        // A failure at the body stage gets the body prefix, and a failure at any other stage gets
        // the fetch prefix.
        co_return failure(e.stage == net::HttpError::Stage::body ? p.body : p.fetch, e.message);
    }
    auto parsed = Document::parse(to_utf8_lossy(r->body));
    if (!parsed) co_return failure(p.json, parsed.error().message);
    Reply reply{std::make_unique<Document>(std::move(*parsed)), std::nullopt};
    // Finding a top value that is not the expected record fails with the same JSON prefix as a
    // syntax error, so a caller sees one kind of error for any malformed reply.
    auto top = reply.doc->top(record);
    if (!top) co_return failure(p.json, top.error().message);
    reply.top = *top;
    co_return reply;
}

Result<std::vector<ExternalResult>> non_empty(std::vector<ExternalResult> results) {
    // An empty list is an error rather than an empty success, so a search that finds nothing
    // reports "no results found". This also covers replies in which every item was skipped.
    if (results.empty()) return make_error("no results found");
    return results;
}

// Each element of the array `key` of `parent`, read as the record `what`, is
// handed to `read`, which adds what it finds to the results. The first error,
// of an element or of `read`, fails the whole reply.
template <typename Read>
EngineResult read_records(const Document& doc, const Document::Object& parent, std::string_view key,
                          std::string_view what, const Prefixes& p, Read read) {
    // A `key` that cannot be read as an array fails the reply with the JSON prefix before any
    // element is read.
    auto list = parent.required_array(key);
    if (!list) return failure(p.json, list.error().message);
    std::vector<ExternalResult> results;
    // Elements are read in order and the results keep that order. An error at element i discards
    // the results already gathered from the elements before it.
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        auto item = Document::Object::element(doc, **list, i, what);
        if (!item) return failure(p.json, item.error().message);
        // In this file `read` adds at most one result per element, so the final count can be lower
        // than the array size.
        if (auto added = read(*item, results); !added) return failure(p.json, added.error().message);
    }
    return non_empty(std::move(results));
}

// Decodes the references amp, lt, gt, quot, apos and "#N" (decimal, optional "+",
// fits 32 bits, a Unicode scalar value); anything else is copied as written.
std::string decode_references(std::string_view s) {
    // Worked cases: "&#65;" gives "A", and "&#+65;" also gives "A". "&#x41;" stays as written
    // because from_chars stops at "x", and "&#55296;" (0xD800, a surrogate) also stays as written.
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '&') {
            out += s[i++];
            continue;
        }
        // Without a ';' the name runs to the end of the text. So "a &amp" still decodes to "a &",
        // while "a &b" copies "&b" as written.
        std::size_t semi = s.find(';', i + 1);
        bool has_semi = semi != std::string_view::npos;
        std::size_t name_end = has_semi ? semi : s.size();
        std::string_view name = s.substr(i + 1, name_end - i - 1);
        std::size_t next = has_semi ? semi + 1 : s.size();
        std::optional<std::string> decoded;
        if (name == "amp")
            decoded = "&";
        else if (name == "lt")
            decoded = "<";
        else if (name == "gt")
            decoded = ">";
        else if (name == "quot")
            decoded = "\"";
        else if (name == "apos")
            decoded = "'";
        else if (name.size() >= 2 && name[0] == '#') {
            std::string_view digits = name.substr(1);
            // A leading '+' is dropped here because from_chars accepts no sign. A name of just
            // "#+" leaves no digits, and from_chars then fails.
            if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
            std::uint32_t value = 0;
            const char* end = digits.data() + digits.size();
            const auto [stop, ec] = std::from_chars(digits.data(), end, value);
            // The whole rest must be digits. If from_chars stops early (as in "#12a") or the value
            // overflows 32 bits, the reference is copied as written.
            const bool ok = ec == std::errc() && stop == end;
            // Only Unicode scalar values pass: anything above 0x10FFFF or in 0xD800-0xDFFF is
            // copied as written. U8_APPEND_UNSAFE does no checking of its own, so this test has to
            // come first.
            if (ok && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
                // A buffer of U8_MAX_LENGTH bytes holds any one code point. len ends between 1 and
                // 4: 65 gives 1 byte and 0x1F600 gives 4.
                char buf[U8_MAX_LENGTH];
                int32_t len = 0;
                U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(value));
                std::string u(buf, static_cast<std::size_t>(len));
                decoded = std::move(u);
            }
        }
        if (decoded)
            out += *decoded;
        else
            out.append(s.substr(i, next - i));
        // `next` points past the ';' or at the end of the text, so each pass advances. An '&'
        // inside an unmatched name is copied along with it rather than decoded: "&x&amp;" stays
        // "&x&amp;".
        i = next;
    }
    return out;
}

// Copies `text` without any non-overlapping occurrence of `needle`, scanning left to right.
// Removing "<mark>" from "a<mark>b<mark>" gives "ab".
std::string remove_all(std::string text, std::string_view needle) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(needle, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        pos = hit + needle.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

}  // namespace

void accept_json(net::Headers& headers) { headers.push_back({"Accept", "application/json"}); }

std::string strip_mark_tags(std::string_view text) {
    // Opening tags go first, then closing ones, and any other markup is left in place:
    // "<mark>Array</mark>.map" becomes "Array.map".
    return remove_all(remove_all(std::string(text), "<mark>"), "</mark>");
}

std::string clean_wikipedia_snippet(std::string_view snippet) {
    // Every "</span>" is removed, not just those closing a search match. Decoding runs last so
    // that text such as "&lt;/span&gt;" survives as "</span>" instead of being removed.
    std::string s = remove_all(std::string(snippet), "<span class=\"searchmatch\">");
    s = remove_all(std::move(s), "</span>");
    return decode_references(s);
}

std::string default_package_registry_template() {
    // Asks for ten results per request; the "{}" is where the encoded query is filled in.
    return public_hosts::origin(public_hosts::kPackageRegistry) + "/api/v1/crates?q={}&per_page=10";
}

asio::awaitable<EngineResult> search_package_registry(PackageRegistrySettings settings, std::string query,
                                                      net::AsyncHttpClient& client) {
    std::string url = fill_template(settings.url_template, encode_query(query));
    auto reply = co_await fetch_record(client, std::move(url), true, kPlain, "struct ApiResponse");
    if (!reply) co_return reply.error();
    auto read = [](const Document::Object& item, std::vector<ExternalResult>& results) -> Status<> {
        auto name = item.required_string("name");
        auto description = item.optional_string("description");
        auto homepage = item.optional_string("homepage");
        auto documentation = item.optional_string("documentation");
        auto repository = item.optional_string("repository");
        // All five fields are read before any of them is used. The error returned is the first
        // failure in the order name, description, homepage, documentation, repository.
        for (const Error* e : {name ? nullptr : &name.error(), description ? nullptr : &description.error(),
                               homepage ? nullptr : &homepage.error(), documentation ? nullptr : &documentation.error(),
                               repository ? nullptr : &repository.error()})
            if (e) return *e;
        ExternalResult r;
        r.title = *name;
        // A description is appended to the title and is also kept as the description: name N with
        // description D gives the title "N - D".
        if (*description) r.title += " - " + **description;
        // The URL falls back from homepage to documentation to repository. With none of them it is
        // the registry's own page, origin + "/crates/" + name.
        if (*homepage)
            r.url = **homepage;
        else if (*documentation)
            r.url = **documentation;
        else if (*repository)
            r.url = **repository;
        else
            r.url = public_hosts::origin(public_hosts::kPackageRegistry) + "/crates/" + *name;
        r.description = *description;
        r.engine = std::string(kPackageRegistryName);
        results.push_back(std::move(r));
        return Unit{};
    };
    co_return read_records(*reply->doc, *reply->top, "crates", "struct CrateResult", kPlain, read);
}

asio::awaitable<EngineResult> search_mdn(MdnSettings settings, std::string query, net::AsyncHttpClient& client) {
    std::string origin = public_hosts::origin(public_hosts::kMdn);
    // The locale goes into the URL as configured and is reused below in the engine label
    // "mdn.{locale}".
    std::string url = origin + "/api/v1/search?q=" + encode_query(query) + "&locale=" + settings.locale;
    auto reply = co_await fetch_record(client, std::move(url), false, kPlain, "struct MdnResponse");
    if (!reply) co_return reply.error();
    // Captures origin and settings by reference. This holds because read_records calls the lambda
    // before this coroutine returns.
    auto read = [&](const Document::Object& item, std::vector<ExternalResult>& results) -> Status<> {
        auto title = item.required_string("title");
        if (!title) return title.error();
        auto summary = item.optional_string("summary");
        if (!summary) return summary.error();
        auto path = item.required_string("mdn_url");
        if (!path) return path.error();
        ExternalResult r;
        r.title = strip_mark_tags(*title);
        // mdn_url is joined to the origin exactly as given, so it must start with "/" to form a
        // valid URL.
        r.url = origin + *path;
        // <mark> tags are stripped from both the title and the summary. A missing summary leaves
        // the description empty.
        if (*summary) r.description = strip_mark_tags(**summary);
        r.engine = "mdn." + settings.locale;
        results.push_back(std::move(r));
        return Unit{};
    };
    co_return read_records(*reply->doc, *reply->top, "documents", "struct MdnResult", kPlain, read);
}

asio::awaitable<EngineResult> search_wikipedia(WikipediaSettings settings, std::string query,
                                               net::AsyncHttpClient& client) {
    std::string origin = public_hosts::wikipedia_origin(settings.lang);
    std::string url_template = origin + "/w/api.php?action=query&list=search&srsearch={}&format=json&srlimit=10";
    std::string url = fill_template(url_template, encode_query(query));
    auto reply = co_await fetch_record(client, std::move(url), true, kPlain, "struct ApiResponse");
    if (!reply) co_return reply.error();
    // A reply without "query" counts as an empty search and ends as "no results found". A "query"
    // that is present but cannot be read as the expected object fails as a JSON error.
    auto q = reply->top->optional_object("query", "struct Query");
    if (!q) co_return failure(kPlain.json, q.error().message);
    if (!*q) co_return non_empty({});
    auto read = [&](const Document::Object& item, std::vector<ExternalResult>& results) -> Status<> {
        auto title = item.required_string("title");
        if (!title) return title.error();
        auto snippet = item.optional_string("snippet");
        if (!snippet) return snippet.error();
        // encode_query writes a space as "+" and a literal "+" as "%2B". Turning each "+" into "_"
        // therefore gives the page path, so "Rust (programming language)" becomes
        // "Rust_%28programming_language%29".
        std::string path = encode_query(*title);
        for (auto& c : path)
            if (c == '+') c = '_';
        ExternalResult r;
        r.title = *title;
        r.url = origin + "/wiki/" + path;
        if (*snippet) r.description = clean_wikipedia_snippet(**snippet);
        r.engine = "wikipedia." + settings.lang;
        results.push_back(std::move(r));
        return Unit{};
    };
    co_return read_records(*reply->doc, **q, "search", "struct SearchResult", kPlain, read);
}

asio::awaitable<EngineResult> search_searxng(SearXngSettings settings, std::string query,
                                             net::AsyncHttpClient& client) {
    std::string url = fill_template(settings.url_template, encode_query(query));
    // This engine's failures carry the searxng prefixes, including those raised inside
    // read_records below.
    auto reply = co_await fetch_record(client, std::move(url), true, kSearXng, "struct SearXngResponse");
    if (!reply) co_return reply.error();
    // An item without a URL or a title is left out; a malformed one fails the whole reply.
    auto read = [](const Document::Object& item, std::vector<ExternalResult>& results) -> Status<> {
        std::optional<std::string> title, link, content, engine;
        for (auto [key, field] : {std::pair<std::string_view, std::optional<std::string>*>{"title", &title},
                                  {"url", &link},
                                  {"content", &content},
                                  {"engine", &engine}}) {
            // All four fields are read before any check. A failing read therefore fails the whole
            // reply, even for an item that would have been left out.
            auto v = item.optional_string(key);
            if (!v) return v.error();
            *field = std::move(*v);
        }
        // An empty URL is kept but an empty title is not. If every item is left out, read_records
        // reports "no results found".
        if (!link || !title || title->empty()) return Unit{};
        ExternalResult r;
        r.title = std::move(*title);
        r.url = std::move(*link);
        r.description = std::move(content);
        // The item's own engine name is used when present; otherwise the label is "searxng".
        r.engine = engine ? std::move(*engine) : std::string("searxng");
        results.push_back(std::move(r));
        return Unit{};
    };
    co_return read_records(*reply->doc, *reply->top, "results", "struct SearXngResult", kSearXng, read);
}

}  // namespace tarnwick

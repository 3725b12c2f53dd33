// The basic URL parser (no state override) and the Url accessors.
#include "net/url.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "net/url_detail.hpp"
#include "common/text.hpp"

namespace tarnwick {

using namespace url_detail;

namespace {

// OR-ing 0x20 folds 'A'..'Z' onto 'a'..'z', so one range check accepts both cases and nothing
// else.
constexpr bool is_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_scheme_char(char c) {
    return is_alpha(static_cast<unsigned char>(c)) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// A letter followed by ":" or "|", so both "C:" and "C|" count.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// The two-byte drive letter must end the text or be followed by "/", "\\", "?" or "#": "C:/x"
// qualifies, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// "." or its escaped form "%2e" in either case of the final letter.
bool is_single_dot(std::string_view s) {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

// Reads three bytes from i on; is_double_dot only calls it where its size switch guarantees they
// exist.
bool is_encoded_dot(std::string_view s, std::size_t i) {
    return s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e';
}

// Every spelling of "..", with one or both dots escaped: "..", ".%2e", "%2e." and "%2e%2e", with
// "e" in either case.
bool is_double_dot(std::string_view s) {
    switch (s.size()) {
        case 2: return s == "..";
        case 4: return (s[0] == '.' && is_encoded_dot(s, 1)) || (is_encoded_dot(s, 0) && s[3] == '.');
        case 6: return is_encoded_dot(s, 0) && is_encoded_dot(s, 3);
        default: return false;
    }
}

// `special` ends up true for the six special schemes and false for every other one. "file" is
// special but has no default port, so it returns -1, the same value as a non-special scheme.
int default_port_of(std::string_view scheme, bool& special) {
    special = true;
    switch (scheme.size()) {
        case 2:
            if (scheme == "ws") return 80;
            break;
        case 3:
            if (scheme == "wss") return 443;
            if (scheme == "ftp") return 21;
            break;
        case 4:
            if (scheme == "http") return 80;
            if (scheme == "file") return -1;
            break;
        case 5:
            if (scheme == "https") return 443;
            break;
        default: break;
    }
    special = false;
    return -1;
}

// Strips leading and trailing C0 controls and spaces, removes tabs and
// newlines, and repairs ill-formed UTF-8. Returns a view of `input` when
// nothing else changes, else of `storage`.
std::string_view preprocess(std::string_view input, std::string& storage) {
    // Bytes up to 0x20 (the C0 controls and the space) are stripped from both ends before the
    // inner bytes are scanned.
    std::size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    input = input.substr(b, e - b);
    bool has_tab = false, has_high = false;
    for (unsigned char c : input) {
        has_tab |= (c == '\t' || c == '\n' || c == '\r');
        has_high |= c >= 0x80;
    }
    // The UTF-8 check runs only when a byte at 0x80 or above was seen, so pure ASCII input skips
    // it.
    const bool bad_utf8 = has_high && !is_valid_utf8(input);
    // The common case copies nothing: the trimmed view of the caller's input is returned.
    if (!has_tab && !bad_utf8) return input;
    std::string cleaned;
    if (has_tab) {
        cleaned.reserve(input.size());
        for (char c : input)
            if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    } else {
        cleaned.assign(input);
    }
    if (bad_utf8) {
        // Writes into `storage` with append, so the caller must pass an empty string;
        // parse_url_full passes a fresh one.
        storage.reserve(cleaned.size() + 16);
        append_utf8_lossy(storage, cleaned);
    } else {
        storage = std::move(cleaned);
    }
    return storage;
}

}  // namespace

// The URL record while it is being parsed.
struct UrlBuilder {
    std::string scheme;
    bool special = false;
    // -1 means the scheme has no default port; set_scheme recomputes it together with `special`.
    int default_port = -1;
    std::string username, password;
    // HostType::none means the URL has no authority at all, which finish() uses to decide whether
    // "//" is written.
    HostType host_type = HostType::none;
    std::string host;
    // Left empty when the input gave no port or gave the scheme's default port.
    std::optional<std::uint16_t> port;
    std::string path;
    bool opaque_path = false;
    // Kept apart from `query` so that a lone "?" (an empty query that is present) survives
    // serialisation; the same holds for has_fragment.
    bool has_query = false;
    std::string query;
    bool has_fragment = false;
    std::string fragment;

    ParsedHost parsed;  // the host parser's output, swapped into `host`

    // Parsing reuses one builder per thread, so its strings keep their
    // capacity between calls; only the final href is allocated.
    void reset() {
        scheme.clear();
        special = false;
        default_port = -1;
        username.clear();
        password.clear();
        host_type = HostType::none;
        host.clear();
        port.reset();
        path.clear();
        opaque_path = false;
        has_query = false;
        query.clear();
        has_fragment = false;
        fragment.clear();
    }
    // Gives back the memory of a very long URL.
    void trim() {
        // Strings above 64 KiB are swapped with empty ones to release their buffers; smaller ones
        // keep their capacity for the next parse on this thread.
        constexpr std::size_t keep = 64 * 1024;
        for (std::string* s : {&scheme, &username, &password, &host, &path, &query, &fragment, &parsed.text})
            if (s->capacity() > keep) std::string().swap(*s);
    }
    void take_host() {
        // A swap rather than a copy; `parsed.text` gets the old host's buffer back.
        host.swap(parsed.text);
        host_type = parsed.type;
    }

    void set_scheme(std::string_view s) {
        // The pointer check covers the call set_scheme(u.scheme) from the scheme state, where
        // assigning the string to itself would be pointless.
        if (s.data() != scheme.data()) scheme.assign(s);
        default_port = default_port_of(scheme, special);
    }
    void copy_authority(const Url& base) {
        username.assign(base.username());
        password.assign(base.password());
        host.assign(base.hostname());
        host_type = base.host_type();
        port = base.port();
    }
    void copy_host(const Url& base) {
        host.assign(base.hostname());
        host_type = base.host_type();
    }
    void copy_query(const Url& base) {
        const auto q = base.query();
        has_query = q.has_value();
        query.assign(q.value_or(std::string_view{}));
    }
    bool path_is_drive_letter_only() const {
        // True only for a path that is exactly "/" plus a letter plus ":", such as "/C:".
        return path.size() == 3 && path[0] == '/' && is_alpha(static_cast<unsigned char>(path[1])) && path[2] == ':';
    }
    void shorten_path() {
        // A file URL's lone drive letter is never removed, so ".." cannot climb above "/C:".
        if (scheme == "file" && path_is_drive_letter_only()) return;
        // Cuts at the last "/", which drops the last segment: "/a/b" becomes "/a" and "/a" becomes
        // "". Paths built by the parser begin each segment with "/".
        if (!path.empty()) path.resize(path.rfind('/'));
    }

    Result<Url> finish() const;

    // The common web URL in one pass; false sends the input to the full parser.
    static bool parse_simple(std::string_view in, Url& out);
    // Its parts: each reads `in` from `i` on, moves `i` past what it took and
    // appends to out.href_; false, again, for the full parser.
    static bool simple_scheme(std::string_view in, std::size_t& i, bool& https);
    static bool simple_host(std::string_view in, std::size_t& i, Url& out);
    static bool simple_port(std::string_view in, std::size_t& i, bool https, Url& out);
    static void simple_path_query_fragment(std::string_view in, std::size_t& i, Url& out);
};

Result<Url> UrlBuilder::finish() const {
    Url u;
    std::string& h = u.href_;
    // The size is an upper bound. The fixed terms are ":" and two bytes for a possible "/."
    // prefix; with a host, they are "//", ":" and "@" of the userinfo, and six bytes for ":" plus
    // at most five port digits.
    std::size_t size = scheme.size() + 1 + path.size() + 2;
    if (host_type != HostType::none) size += 2 + username.size() + password.size() + 2 + host.size() + 6;
    if (has_query) size += 1 + query.size();
    if (has_fragment) size += 1 + fragment.size();
    // Every part offset in Url is 32-bit, so an href that might not fit is refused before anything
    // is written.
    if (size > std::numeric_limits<std::uint32_t>::max() - 16) return make_error("URL too long");
    h.reserve(size);
    auto pos = [&] { return static_cast<std::uint32_t>(h.size()); };
    h.append(scheme);
    u.scheme_end_ = pos();
    h.push_back(':');
    if (host_type != HostType::none) {
        h.append("//");
        u.username_start_ = pos();
        h.append(username);
        // With no password, all three offsets share one position, so password() returns an empty
        // view that sits right after the username.
        u.username_end_ = u.password_start_ = u.password_end_ = pos();
        if (!password.empty()) {
            h.push_back(':');
            u.password_start_ = pos();
            h.append(password);
            u.password_end_ = pos();
        }
        if (!username.empty() || !password.empty()) h.push_back('@');
        u.host_start_ = pos();
        h.append(host);
        u.host_end_ = pos();
        if (port) {
            h.push_back(':');
            h.append(std::to_string(*port));
        }
        u.path_start_ = pos();
    } else {
        u.username_start_ = u.username_end_ = u.password_start_ = u.password_end_ = pos();
        u.host_start_ = u.host_end_ = pos();
        // Without this, a host-less path such as "//x" would read back as an authority on a
        // reparse. Scheme "foo" with path "//x" serialises as "foo:/.//x". path_start_ is taken
        // after the prefix, so pathname() still returns "//x".
        if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') h.append("/.");
        u.path_start_ = pos();
    }
    h.append(path);
    // query_start_ is the offset of "?" when there is a query, and equals fragment_start_ when
    // there is none.
    u.query_start_ = pos();
    if (has_query) {
        h.push_back('?');
        h.append(query);
    }
    u.fragment_start_ = pos();
    if (has_fragment) {
        h.push_back('#');
        h.append(fragment);
    }
    u.port_ = port;
    u.host_type_ = host_type;
    u.special_ = special;
    u.opaque_path_ = opaque_path;
    u.has_query_ = has_query;
    u.has_fragment_ = has_fragment;
    return u;
}

namespace {

enum class State : std::uint8_t {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// at() returns this for any position outside the input, so every step receives a single
// end-of-input value.
constexpr int eof = -1;

// 256 MiB times the nine-fold growth noted in parse_url is 2304 MiB, which stays under the 4096
// MiB that 32-bit offsets can address.
constexpr std::size_t max_url_input = std::size_t{256} << 20;

// Byte classes of the one-pass path for plain http(s) URLs.
enum : std::uint8_t {
    k_host = 1,      // stays as it is in a domain (upper case is lowered)
    k_path = 2,      // needs no escape in a path segment
    k_query = 4,     // needs no escape in a special URL's query
    k_fragment = 8,  // needs no escape in a fragment
};

constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> t{};
    // Only the printable range 0x21..0x7E gets classes. Controls, the space, DEL and every byte
    // from 0x80 up belong to no class, so each of them ends a run and sends the URL to the full
    // parser.
    for (int c = 0x21; c < 0x7F; ++c) {
        const auto b = static_cast<unsigned char>(c);
        std::uint8_t v = 0;
        if (is_alpha(c) || is_digit(c) || c == '-' || c == '.') v |= k_host;
        // "/" is left out because it ends a segment, and "\\" because a special URL treats it as
        // "/", which only the full parser handles.
        if (!path_set.has(b) && c != '\\' && c != '/') v |= k_path;
        // "#" is left out so that the query run stops where the fragment begins.
        if (!special_query_set.has(b) && c != '#') v |= k_query;
        if (!fragment_set.has(b)) v |= k_fragment;
        t[static_cast<std::size_t>(c)] = v;
    }
    return t;
}
constexpr std::array<std::uint8_t, 256> classes = make_classes();

constexpr bool has_class(char c, std::uint8_t k) { return (classes[static_cast<unsigned char>(c)] & k) != 0; }

}  // namespace

bool UrlBuilder::simple_scheme(std::string_view in, std::size_t& i, bool& https) {
    const std::size_t n = in.size();
    auto lower_at = [&](std::size_t k) { return static_cast<char>(in[k] | 0x20); };
    // Demanding at least 8 bytes keeps the reads of in[i] and in[i + 1] in range: "http:" leaves i
    // = 5 and "https:" leaves i = 6, and both need bytes below index 8. The scheme letters match
    // in any case; input with leading spaces or controls fails here and goes to the full parser,
    // which strips them.
    if (n >= 8 && lower_at(0) == 'h' && lower_at(1) == 't' && lower_at(2) == 't' && lower_at(3) == 'p') {
        if (in[4] == ':') {
            https = false;
            i = 5;
        } else if (lower_at(4) == 's' && in[5] == ':') {
            https = true;
            i = 6;
        } else {
            return false;
        }
    } else {
        return false;
    }
    if (in[i] != '/' || in[i + 1] != '/') return false;
    i += 2;
    return true;
}

bool UrlBuilder::simple_host(std::string_view in, std::size_t& i, Url& out) {
    const std::size_t n = in.size();
    std::string& h = out.href_;
    auto pos = [&] { return static_cast<std::uint32_t>(h.size()); };
    // Host: letters, digits, "-" and ".". One that may be an IPv4 address or
    // holds an "xn--" label goes through the host parser.
    const std::size_t host_begin = i;
    std::size_t last_label = i;
    bool plain = true;
    // `plain` turns false on any "--", since an "xn--" label contains one. At the first host byte,
    // in[i - 1] is the "/" just before the host, so the read stays in range.
    while (i < n && has_class(in[i], k_host)) {
        if (in[i] == '.')
            last_label = i + 1;
        else if (in[i] == '-' && in[i - 1] == '-')
            plain = false;
        ++i;
    }
    const std::size_t host_end = i;
    if (host_end == host_begin) return false;
    // For "a.b." the last label is taken to be "b". A host of only "." is shorter than 2 and
    // fails, and one ending in ".." fails too; both go to the full parser.
    if (last_label == host_end) {  // a trailing dot: the label before it counts
        if (host_end - host_begin < 2 || in[host_end - 2] == '.') return false;
        std::size_t k = host_end - 1;
        while (k > host_begin && in[k - 1] != '.') --k;
        last_label = k;
    }
    if (is_digit(in[last_label])) plain = false;
    if (plain) {
        const std::size_t at = h.size();
        h.append(in.substr(host_begin, host_end - host_begin));
        // Only the copy written into the href is lowered; the input stays as given.
        for (std::size_t k = at; k < h.size(); ++k) h[k] = ascii_lower(static_cast<unsigned char>(h[k]));
        out.host_type_ = HostType::domain;
    } else {
        ParsedHost parsed;
        // The second argument marks the host as belonging to a special URL; every URL that reaches
        // this point is http or https.
        if (!parse_host(in.substr(host_begin, host_end - host_begin), true, parsed)) return false;
        h.append(parsed.text);
        out.host_type_ = parsed.type;
    }
    out.host_end_ = pos();
    return true;
}

bool UrlBuilder::simple_port(std::string_view in, std::size_t& i, bool https, Url& out) {
    const std::size_t n = in.size();
    std::string& h = out.href_;
    // Port.
    if (i < n && in[i] == ':') {
        const std::size_t port_begin = ++i;
        std::uint32_t v = 0;
        while (i < n && is_digit(in[i])) {
            v = v * 10 + static_cast<std::uint32_t>(in[i] - '0');
            // Rejecting as soon as the value passes 65535 keeps v from overflowing on a long digit
            // run, and leaves the error report to the full parser.
            if (v > 65535) return false;
            ++i;
        }
        // An empty port (":" and no digits) writes nothing. The port is written from its value, so
        // "08080" becomes ":8080" and "0080" on http is dropped as the default.
        if (i > port_begin && v != (https ? 443u : 80u)) {
            h.push_back(':');
            h.append(std::to_string(v));
            out.port_ = static_cast<std::uint16_t>(v);
        }
    }
    // Anything else after the host, such as "@" for userinfo, "[" or a byte without a class, makes
    // the full parser take the whole input.
    if (i < n && in[i] != '/' && in[i] != '?' && in[i] != '#') return false;
    return true;
}

void UrlBuilder::simple_path_query_fragment(std::string_view in, std::size_t& i, Url& out) {
    const std::size_t n = in.size();
    std::string& h = out.href_;
    auto pos = [&] { return static_cast<std::uint32_t>(h.size()); };
    // Path: segments that need no escapes; dot segments are resolved.
    out.path_start_ = pos();
    if (i < n && in[i] == '/') {
        while (i < n && in[i] == '/') {
            const std::size_t seg = ++i;
            while (i < n && has_class(in[i], k_path)) ++i;
            const std::string_view s = in.substr(seg, i - seg);
            const bool last = !(i < n && in[i] == '/');
            // Only a segment that starts with "." or "%" can be a dot segment, which spares the
            // checks for ordinary names.
            if (!s.empty() && (s[0] == '.' || s[0] == '%')) {
                if (is_double_dot(s)) {
                    // Every written segment starts with "/", so cutting at the last "/" removes
                    // the previous segment. At the root nothing is cut, so "/.." stays "/".
                    if (h.size() > out.path_start_) h.resize(h.rfind('/'));
                    // A dot segment that ends the path leaves a trailing "/": "/a/b/.." becomes
                    // "/a/", and "/a/b/../c" becomes "/a/c".
                    if (last) h.push_back('/');
                    continue;
                }
                if (is_single_dot(s)) {
                    if (last) h.push_back('/');
                    continue;
                }
            }
            h.append(in.substr(seg - 1, s.size() + 1));  // with its "/"
        }
    } else {
        h.push_back('/');
    }
    // The query, then the fragment: `mark` and the bytes that need no escape.
    auto part = [&](char mark, std::uint8_t k) {
        if (i >= n || in[i] != mark) return false;
        // The mark itself is copied along with the run. A byte that needs escaping stops the run
        // early, which leaves i short of n, and parse_simple then gives up.
        const std::size_t b = i++;
        while (i < n && has_class(in[i], k)) ++i;
        h.append(in.substr(b, i - b));
        return true;
    };
    out.query_start_ = pos();
    out.has_query_ = part('?', k_query);
    out.fragment_start_ = pos();
    out.has_fragment_ = part('#', k_fragment);
}

bool UrlBuilder::parse_simple(std::string_view in, Url& out) {
    const std::size_t n = in.size();
    std::size_t i;
    bool https;
    if (!simple_scheme(in, i, https)) return false;
    std::string& h = out.href_;
    h.reserve(n + 1);
    // The scheme is written in lower case whatever its case in the input. scheme_end_ is the index
    // of the ":".
    h.append(https ? "https://" : "http://");
    out.scheme_end_ = https ? 5 : 4;
    // The fast path never sees userinfo, so the username and password are empty ranges at the
    // start of the host.
    out.username_start_ = out.username_end_ = out.password_start_ = out.password_end_ = out.host_start_ =
        out.scheme_end_ + 3;
    if (!simple_host(in, i, out) || !simple_port(in, i, https, out)) return false;
    simple_path_query_fragment(in, i, out);
    // Any byte left over means some part needed escaping or full parsing. `out` is then
    // half-written, and parse_url drops it.
    if (i != n) return false;
    out.special_ = true;
    return true;
}

Result<Url> parse_url(std::string_view raw, const Url* base) {
    // Offsets are 32-bit and escaping can make a URL nine times longer.
    if (raw.size() > max_url_input) return make_error("URL too long");
    // An absolute http(s) URL with "//" means the same with or without a base.
    Url simple;
    // The fast path takes no base, because an absolute http(s) URL resolves the same way with any
    // base.
    if (UrlBuilder::parse_simple(raw, simple)) return simple;
    return url_detail::parse_url_full(raw, base);
}

namespace {

// One run of the full parser: the builder, the state and what the states
// share. Each step handles one group of states: it reads the byte `c` at
// `p`, may move `p`, and returns false (with `failure` set) on an error.
struct FullParser {
    std::string_view in;
    // Signed, so that a step may move `p` to -1 and the loop's ++p restarts at 0.
    std::ptrdiff_t n;
    const Url* base;
    UrlBuilder& u;
    ParsedHost& parsed;
    std::string error;  // text of a host failure, which `failure` then points to
    const char* failure = nullptr;
    State state = State::scheme_start;
    std::ptrdiff_t host_start = 0;  // first byte of the host text
    // Starts at 0 for each run; `port_digits` tells "a:" apart from "a:0".
    std::uint32_t port_value = 0;
    bool port_digits = false;
    bool seg_open = false;      // a path segment is being written at the end of u.path
    std::size_t seg_start = 0;  // position of that segment's "/"

    FullParser(std::string_view input, const Url* base_url, UrlBuilder& builder)
        : in(input), n(static_cast<std::ptrdiff_t>(input.size())), base(base_url), u(builder), parsed(builder.parsed) {}

    int at(std::ptrdiff_t i) const {
        return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : eof;
    }
    std::string_view rest(std::ptrdiff_t i) const { return in.substr(static_cast<std::size_t>(i)); }
    std::string_view range(std::ptrdiff_t b, std::ptrdiff_t e) const {
        return in.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b));
    }
    // Only the pointer is kept, so `message` must outlive the run: either a string literal or
    // `error`.
    bool fail(const char* message) {
        failure = message;
        return false;
    }
    // The base's path and query are taken over; then "?" starts a new query,
    // "#" a fragment, and any other character drops the query (returns true).
    bool continue_from_base_path(int c);
    // "?" starts the query and "#" the fragment: true when `c` is one of them.
    bool starts_query_or_fragment(int c) {
        if (c == '?') {
            u.has_query = true;
            state = State::query;
            return true;
        }
        if (c == '#') {
            u.has_fragment = true;
            state = State::fragment;
            return true;
        }
        return false;
    }

    bool scheme_step(int c, std::ptrdiff_t& p);
    bool relative_step(int c, std::ptrdiff_t& p);
    bool authority_step(std::ptrdiff_t& p);
    bool port_step(int c, std::ptrdiff_t& p);
    bool file_step(int c, std::ptrdiff_t& p);
    bool path_step(int c, std::ptrdiff_t& p);
    bool opaque_step(int c, std::ptrdiff_t& p);
    Result<Url> run();
};

bool FullParser::continue_from_base_path(int c) {
    u.path.assign(base->pathname());
    u.copy_query(*base);
    // A new "?" replaces the base's query. A "#" keeps it and only adds the fragment, and end of
    // input keeps the base's path and query unchanged.
    if (c == '?') u.query.clear();
    if (starts_query_or_fragment(c) || c == eof) return false;
    u.has_query = false;
    u.query.clear();
    return true;
}

// The scheme, or the lack of one.
bool FullParser::scheme_step(int c, std::ptrdiff_t& p) {
    switch (state) {
        case State::scheme_start:
            if (is_alpha(c)) {
                u.scheme.push_back(ascii_lower(c));
                state = State::scheme;
            } else {
                state = State::no_scheme;
                // The decrement makes the loop read the same byte again in the no_scheme state.
                --p;
            }
            break;

        case State::scheme:
            if (c != eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                u.scheme.push_back(ascii_lower(c));
                // Takes the rest of the scheme run in one go instead of one byte per loop.
                while (p + 1 < n && is_scheme_char(in[static_cast<std::size_t>(p + 1)])) {
                    ++p;
                    u.scheme.push_back(ascii_lower(static_cast<unsigned char>(in[static_cast<std::size_t>(p)])));
                }
            } else if (c == ':') {
                // Passing the builder's own scheme is allowed; set_scheme skips the
                // self-assignment.
                u.set_scheme(u.scheme);
                if (u.scheme == "file") {
                    state = State::file;
                } else if (u.special && base != nullptr && base->scheme() == u.scheme) {
                    state = State::special_relative_or_authority;
                } else if (u.special) {
                    state = State::special_authority_slashes;
                } else if (at(p + 1) == '/') {
                    state = State::path_or_authority;
                    // Skips the first "/", so path_or_authority looks at the byte after it.
                    ++p;
                } else {
                    // A non-special scheme with no "/" after it, as in "mailto:x", gets an opaque
                    // path.
                    u.opaque_path = true;
                    state = State::opaque_path;
                }
            } else {
                u.scheme.clear();
                state = State::no_scheme;
                // No ":" ended the scheme, so the text was not a scheme. p = -1 restarts the input
                // from byte 0 as a relative URL; "abc" is then resolved against the base.
                p = -1;
            }
            break;

        case State::no_scheme:
            if (base == nullptr) return fail("relative URL without a base");
            if (base->has_opaque_path()) {
                // Against an opaque-path base, only fragment-only input works: base "mailto:a"
                // with "#b" gives "mailto:a#b".
                if (c != '#') return fail("relative URL with a cannot-be-a-base base");
                u.set_scheme(base->scheme());
                u.path.assign(base->pathname());
                u.opaque_path = true;
                u.copy_query(*base);
                u.has_fragment = true;
                // `p` stays on "#", so the fragment state starts at the byte after it.
                state = State::fragment;
            } else if (base->scheme() != "file") {
                state = State::relative;
                --p;
            } else {
                state = State::file;
                --p;
            }
            break;

        default: break;
    }
    return true;
}

// What follows the scheme of a relative or special URL, up to its authority.
bool FullParser::relative_step(int c, std::ptrdiff_t& p) {
    switch (state) {
        case State::special_relative_or_authority:
            if (c == '/' && at(p + 1) == '/') {
                state = State::special_authority_ignore_slashes;
                // Consumes the second "/" of "//", which makes the input a full authority rather
                // than a path.
                ++p;
            } else {
                state = State::relative;
                --p;
            }
            break;

        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::relative:
            u.set_scheme(base->scheme());
            if (c == '/' || (u.special && c == '\\')) {
                state = State::relative_slash;
            } else {
                // Input with no leading slash keeps the base's host and port, and then its path
                // and query as continue_from_base_path decides.
                u.copy_authority(*base);
                if (continue_from_base_path(c)) {
                    u.shorten_path();
                    state = State::path;
                    --p;
                }
            }
            break;

        case State::relative_slash:
            // In a special URL, "/" or "\\" after the first slash starts an authority, so
            // "http:\\\\a" against an http base reads "a" as the host.
            if (u.special && (c == '/' || c == '\\')) {
                state = State::special_authority_ignore_slashes;
            } else if (c == '/') {
                state = State::authority;
            } else {
                u.copy_authority(*base);
                state = State::path;
                // A single "/" is an absolute path on the base's host. The byte after the slash is
                // read again in the path state, which opens the first segment with its own "/".
                --p;
            }
            break;

        case State::special_authority_slashes:
            if (c == '/' && at(p + 1) == '/') {
                ++p;
            } else {
                --p;
            }
            state = State::special_authority_ignore_slashes;
            break;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --p;
            }
            break;

        default: break;
    }
    return true;
}

// Userinfo and host.
bool FullParser::authority_step(std::ptrdiff_t& p) {
    switch (state) {
        case State::authority: {
            // The authority ends at the first "/", "?", "#" (or "\\" for a
            // special URL); its userinfo is everything before the last "@".
            std::ptrdiff_t end = p, last_at = -1;
            // The authority is scanned ahead to its end before anything is written. The last "@"
            // is kept, so in "a@b@c" the userinfo is "a@b" and the host is "c".
            for (; end < n; ++end) {
                const char ch = in[static_cast<std::size_t>(end)];
                if (ch == '@')
                    last_at = end;
                else if (ch == '/' || ch == '?' || ch == '#' || (u.special && ch == '\\'))
                    break;
            }
            host_start = p;
            if (last_at >= 0) {
                const std::string_view userinfo = range(p, last_at);
                // The first ":" splits the userinfo, so "u:p:q" has the username "u" and the
                // password "p:q".
                const std::size_t colon = userinfo.find(':');
                append_percent_encoded(u.username, userinfo.substr(0, colon), userinfo_set);
                if (colon != std::string_view::npos)
                    append_percent_encoded(u.password, userinfo.substr(colon + 1), userinfo_set);
                if (last_at + 1 == end) return fail("empty host");
                host_start = last_at + 1;
            }
            // One before host_start, because the loop's ++p then lands on the first byte of the
            // host.
            p = host_start - 1;
            state = State::host;
            break;
        }

        case State::host: {
            std::ptrdiff_t q = p;
            bool inside_brackets = false;
            for (; q < n; ++q) {
                const char ch = in[static_cast<std::size_t>(q)];
                // Colons inside brackets belong to an IPv6 address, so "[::1]:80" ends the host
                // only at the ":" after "]".
                if (ch == '[')
                    inside_brackets = true;
                else if (ch == ']')
                    inside_brackets = false;
                else if (ch == ':' && !inside_brackets)
                    break;
                else if (ch == '/' || ch == '?' || ch == '#' || (u.special && ch == '\\'))
                    break;
            }
            const int t = at(q);
            if (t == ':') {
                if (q == host_start) return fail("empty host");
            } else if (u.special && q == host_start) {
                return fail("empty host");
            }
            if (auto host = parse_host(range(host_start, q), u.special, parsed); !host) {
                // The message is moved into `error` so that the `failure` pointer stays valid
                // until run() builds the error.
                error = std::move(host).error().message;
                return fail(error.c_str());
            }
            u.take_host();
            if (t == ':') {
                state = State::port;
                // Stopping on ":" means the loop's ++p starts the port on the first digit; without
                // a port, p = q - 1 makes the delimiter be read again in path_start.
                p = q;
            } else {
                state = State::path_start;
                p = q - 1;
            }
            break;
        }

        default: break;
    }
    return true;
}

// The port.
bool FullParser::port_step(int c, std::ptrdiff_t& p) {
    switch (state) {
        case State::port:
            if (is_digit(c)) {
                port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
                if (port_value > 65535) return fail("invalid port number");
                port_digits = true;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (u.special && c == '\\')) {
                if (port_digits) {
                    if (static_cast<int>(port_value) != u.default_port) u.port = static_cast<std::uint16_t>(port_value);
                }
                state = State::path_start;
                --p;
            } else {
                // Any other byte fails the URL, as in "a:8x".
                return fail("invalid port number");
            }
            break;

        default: break;
    }
    return true;
}

// A "file" URL up to its path.
bool FullParser::file_step(int c, std::ptrdiff_t& p) {
    switch (state) {
        case State::file:
            u.set_scheme("file");
            u.host.clear();
            // A file URL always has an authority, empty unless a host or the base's host replaces
            // it.
            u.host_type = HostType::empty;
            if (c == '/' || c == '\\') {
                state = State::file_slash;
            } else if (base != nullptr && base->scheme() == "file") {
                u.copy_host(*base);
                if (continue_from_base_path(c)) {
                    if (!starts_with_windows_drive_letter(rest(p)))
                        u.shorten_path();
                    else
                        u.path.clear();
                    state = State::path;
                    --p;
                }
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state = State::file_host;
                // The host text starts after the second slash; each later byte is only passed over
                // until a delimiter comes.
                host_start = p + 1;
            } else {
                if (base != nullptr && base->scheme() == "file") {
                    u.copy_host(*base);
                    const std::string_view bp = base->pathname();
                    if (!starts_with_windows_drive_letter(rest(p)) && bp.size() >= 3 && bp[0] == '/' &&
                        is_alpha(static_cast<unsigned char>(bp[1])) && bp[2] == ':' && (bp.size() == 3 || bp[3] == '/'))
                        u.path.append(bp.substr(0, 3));
                }
                state = State::path;
                --p;
            }
            break;

        case State::file_host:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                const std::string_view text = range(host_start, p);
                // The delimiter is read again in the next state.
                --p;
                if (is_windows_drive_letter(text)) {
                    // The text is the first path segment, not a host.
                    seg_start = u.path.size();
                    u.path.push_back('/');
                    u.path.append(text);
                    seg_open = true;
                    state = State::path;
                } else if (text.empty()) {
                    u.host.clear();
                    u.host_type = HostType::empty;
                    state = State::path_start;
                } else {
                    if (auto host = parse_host(text, true, parsed); !host) {
                        error = std::move(host).error().message;
                        return fail(error.c_str());
                    }
                    if (parsed.text == "localhost") {
                        u.host.clear();
                        u.host_type = HostType::empty;
                    } else {
                        u.take_host();
                    }
                    state = State::path_start;
                }
            }
            break;

        default: break;
    }
    return true;
}

// The start of the path, and its segments.
bool FullParser::path_step(int c, std::ptrdiff_t& p) {
    switch (state) {
        case State::path_start:
            if (u.special) {
                state = State::path;
                if (c != '/' && c != '\\') --p;
            } else if (!starts_query_or_fragment(c) && c != eof) {
                state = State::path;
                if (c != '/') --p;
            }
            break;

        case State::path: {
            const bool slash = c == '/' || (u.special && c == '\\');
            if (c == eof || slash || c == '?' || c == '#') {
                // A delimiter with no open segment still writes "/", so "a//b" keeps its empty
                // segment.
                if (!seg_open) {
                    seg_start = u.path.size();
                    u.path.push_back('/');
                }
                seg_open = false;
                const std::string_view seg = std::string_view(u.path).substr(seg_start + 1);
                if (is_double_dot(seg)) {
                    u.path.resize(seg_start);
                    u.shorten_path();
                    // A terminating slash is left out here because the next segment writes its own
                    // "/". At the end, "/a/b/.." becomes "/a/"; a single dot is dropped the same
                    // way.
                    if (!slash) u.path.push_back('/');
                } else if (is_single_dot(seg)) {
                    u.path.resize(seg_start);
                    if (!slash) u.path.push_back('/');
                } else if (seg_start == 0 && u.scheme == "file" && is_windows_drive_letter(seg)) {
                    // The first segment of a file path is a drive letter here, so index 2 holds
                    // its separator: "/C|" becomes "/C:".
                    u.path[2] = ':';
                }
                starts_query_or_fragment(c);
            } else {
                if (!seg_open) {
                    seg_start = u.path.size();
                    u.path.push_back('/');
                    seg_open = true;
                }
                std::ptrdiff_t q = p + 1;
                for (; q < n; ++q) {
                    const char ch = in[static_cast<std::size_t>(q)];
                    if (ch == '/' || ch == '?' || ch == '#' || (u.special && ch == '\\')) break;
                }
                // The whole run up to the next delimiter is escaped at once, and p = q - 1 makes
                // the delimiter be read next.
                append_percent_encoded(u.path, range(p, q), path_set);
                p = q - 1;
            }
            break;
        }

        default: break;
    }
    return true;
}

// An opaque path, the query and the fragment.
bool FullParser::opaque_step(int c, std::ptrdiff_t& p) {
    switch (state) {
        case State::opaque_path:
            if (starts_query_or_fragment(c)) break;
            if (c == ' ') {
                const int next = at(p + 1);
                // A space directly before "?" or "#" is written as "%20"; every other space is
                // kept as it is.
                u.path.append(next == '?' || next == '#' ? "%20" : " ");
            } else if (c != eof) {
                // Every other byte is escaped against c0_control_set, one byte at a time.
                append_percent_encoded(u.path, static_cast<unsigned char>(c), c0_control_set);
            }
            break;

        case State::query: {
            // The rest up to "#" in one go.
            const std::size_t hash = in.find('#', static_cast<std::size_t>(p));
            const std::ptrdiff_t q = hash == std::string_view::npos ? n : static_cast<std::ptrdiff_t>(hash);
            // Special and non-special URLs escape the query with different sets. A lone "?" still
            // leaves has_query set with an empty query.
            append_percent_encoded(u.query, range(p, q), u.special ? special_query_set : query_set);
            // Stopping on "#" means the loop's ++p skips the mark itself.
            p = q;
            if (p < n) {
                u.has_fragment = true;
                state = State::fragment;
            }
            break;
        }

        case State::fragment:
            append_percent_encoded(u.fragment, rest(p), fragment_set);
            p = n;
            break;

        default: break;
    }
    return true;
}

Result<Url> FullParser::run() {
    // One dispatch per position. Steps may move `p` backwards, and the end-of-input value can be
    // read by more than one state as a step hands it on, until a step leaves `p` at or past the
    // end.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        bool ok = true;
        switch (state) {
            case State::scheme_start:
            case State::scheme:
            case State::no_scheme: ok = scheme_step(c, p); break;
            case State::special_relative_or_authority:
            case State::path_or_authority:
            case State::relative:
            case State::relative_slash:
            case State::special_authority_slashes:
            case State::special_authority_ignore_slashes: ok = relative_step(c, p); break;
            case State::authority:
            case State::host: ok = authority_step(p); break;
            case State::port: ok = port_step(c, p); break;
            case State::file:
            case State::file_slash:
            case State::file_host: ok = file_step(c, p); break;
            case State::path_start:
            case State::path: ok = path_step(c, p); break;
            case State::opaque_path:
            case State::query:
            case State::fragment: ok = opaque_step(c, p); break;
        }
        if (!ok) return Result<Url>(make_error(failure));
        if (p >= n) break;
    }
    return u.finish();
}

}  // namespace

Result<Url> url_detail::parse_url_full(std::string_view raw, const Url* base) {
    std::string storage;
    const std::string_view in = preprocess(raw, storage);

    // One builder per thread, reused across calls. Trim's destructor runs only after run() has
    // returned, and finish() copies into a new href, so trimming never touches the result.
    thread_local UrlBuilder scratch;
    UrlBuilder& u = scratch;
    u.reset();
    struct Trim {
        UrlBuilder& u;
        ~Trim() { u.trim(); }
    } trim{u};
    FullParser parser(in, base, u);
    return parser.run();
}

// Parses without a base, so any relative input fails with "relative URL without a base".
bool is_absolute_url(std::string_view input) { return parse_url(input).ok(); }

// ---- Url accessors ------------------------------------------------------

std::string_view Url::username() const noexcept { return view(username_start_, username_end_); }
// Empty when there is no password, since finish() gives it a zero-length range.
std::string_view Url::password() const noexcept { return view(password_start_, password_end_); }

std::string_view Url::host_unbracketed() const noexcept {
    // Skips the "[" and "]" that surround a serialised IPv6 address.
    if (host_type_ == HostType::ipv6) return view(host_start_ + 1, host_end_ - 1);
    return hostname();
}

std::string_view Url::host() const noexcept {
    if (host_type_ == HostType::none) return {};
    // Runs to the start of the path, so it includes ":port" when a port is present.
    return view(host_start_, path_start_);
}

std::string_view Url::port_text() const noexcept {
    if (!port_) return {};
    // Begins one past host_end_, which skips the ":".
    return view(host_end_ + 1, path_start_);
}

std::string_view Url::search() const noexcept {
    // A lone "?" gives "" here, while query() gives an empty string that is present.
    if (!has_query_ || fragment_start_ - query_start_ <= 1) return {};
    return view(query_start_, fragment_start_);
}

std::optional<std::string_view> Url::query() const noexcept {
    if (!has_query_) return std::nullopt;
    return view(query_start_ + 1, fragment_start_);
}

std::string_view Url::hash() const noexcept {
    const auto size = static_cast<std::uint32_t>(href_.size());
    // Same rule as search(): a lone "#" gives "".
    if (!has_fragment_ || size - fragment_start_ <= 1) return {};
    return view(fragment_start_, size);
}

std::optional<std::string_view> Url::fragment() const noexcept {
    if (!has_fragment_) return std::nullopt;
    return view(fragment_start_ + 1, static_cast<std::uint32_t>(href_.size()));
}

std::string Url::serialize(bool exclude_fragment) const {
    // fragment_start_ is where "#" would begin, so the cut also works when there is no fragment.
    if (exclude_fragment) return href_.substr(0, fragment_start_);
    return href_;
}

// ---- log rendering ------------------------------------------------------

namespace {

// The text with the password of its userinfo replaced by "***".
std::string redact_password(std::string_view text) {
    // A URL has a password only after an "@" of its text.
    if (text.find('@') == std::string_view::npos) return std::string(text);
    const auto parsed = parse_url(text);
    // Text that does not parse, or has no password, is returned unchanged.
    if (!parsed.ok() || parsed->password().empty()) return std::string(text);
    // Find the userinfo in the text as written: after "scheme:" and the
    // slashes, up to the last "@" before the end of the authority.
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        // Walks past the slashes after the first ":". The text is then searched as written, so its
        // spacing and case survive in the log.
        std::size_t b = colon + 1;
        while (b < text.size() && (text[b] == '/' || text[b] == '\\')) ++b;
        std::size_t e = b;
        while (e < text.size() && text[e] != '/' && text[e] != '?' && text[e] != '#' &&
               !(parsed->is_special() && text[e] == '\\'))
            ++e;
        const std::size_t at = text.substr(b, e - b).rfind('@');
        if (at != std::string_view::npos) {
            const std::size_t pw = text.substr(b, at).find(':');
            if (pw != std::string_view::npos && pw + 1 < at) {
                std::string out(text.substr(0, b + pw + 1));
                out.append("***");
                out.append(text.substr(b + at));
                return out;
            }
        }
    }
    // Fall back to the serialisation with the password masked.
    const std::string_view h = parsed->href();
    const std::string_view pw = parsed->password();
    // password() is a view into href_, so the difference of the two pointers is the password's
    // offset in the serialisation.
    const std::size_t off = static_cast<std::size_t>(pw.data() - h.data());
    std::string out(h.substr(0, off));
    out.append("***");
    out.append(h.substr(off + pw.size()));
    return out;
}

}  // namespace

std::string url_for_log(std::string_view url) {
    std::string out = redact_password(url);
    if (out.size() <= kLogUrlBytes) return out;
    // Shortened with utf8_cut_length at the kLogUrlBytes cap. The ellipsis is then added, which
    // can put the result three bytes over the cap.
    out.resize(utf8_cut_length(out, kLogUrlBytes));
    out += "…";
    return out;
}

}  // namespace tarnwick

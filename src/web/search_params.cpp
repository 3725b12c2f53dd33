#include "web/search_params.hpp"

#include "net/form_urlencoded.hpp"

namespace tarnwick::web {

namespace {

// A decimal unsigned 64-bit number with an optional leading "+", read left
// to right: the first bad digit or the first overflow is the error.
Result<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return make_error("cannot parse integer from empty string");
    if (s[0] == '+') {
        s.remove_prefix(1);
        if (s.empty()) return make_error("invalid digit found in string");
    }
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return make_error("invalid digit found in string");
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return make_error("number too large to fit in target type");
        v = v * 10 + d;
    }
    return v;
}

Error duplicate(std::string_view key) { return make_error("duplicate field `" + std::string(key) + "`"); }

// The number text of page and page_size. A "+" written as the first character
// of the query-string value is the number's sign, not an encoded space, so
// "page=+3" reads like "page=%2B3".
std::string number_text(std::string_view raw) {
    if (raw.empty() || raw[0] != '+') return form_urlencoded_decode(raw);
    std::string text(1, '+');
    text.append(form_urlencoded_decode(raw.substr(1)));
    return text;
}

}  // namespace

Result<SearchParams> SearchParams::from_query(std::string_view query) {
    SearchParams out;
    for (const FormPiece& piece : split_form_urlencoded(query)) {
        const std::string key = form_urlencoded_decode(piece.name);
        if (key == "q") {
            if (out.q) return duplicate(key);
            out.q = form_urlencoded_decode(piece.value);
        } else if (key == "page" || key == "page_size") {
            auto& field = key == "page" ? out.page : out.page_size;
            if (field) return duplicate(key);
            auto n = parse_u64(number_text(piece.value));
            if (!n) return n.error();
            field = *n;
        } else if (key == "js") {
            if (out.js) return duplicate(key);
            const std::string value = form_urlencoded_decode(piece.value);
            if (value == "true")
                out.js = true;
            else if (value == "false")
                out.js = false;
            else
                return make_error("provided string was not `true` or `false`");
        }
    }
    return out;
}

}  // namespace tarnwick::web

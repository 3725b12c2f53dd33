/*
 * Percent-encodes text against an EncodeSet bitmask. append_percent_encoded is the core: it copies
 * each run of bytes outside the set with one append and writes every byte inside the set as an
 * escape. percent_encode and encode_query build fresh strings on top of it, and fill_template only
 * splices an already encoded value into a template.
 */
#include "net/query_encode.hpp"

namespace tarnwick {

// Bytes other than the unreserved ones (ASCII letters, digits and "-._~").
constexpr EncodeSet kQuerySet = EncodeSet::all_but_alphanumeric("-._~");

void append_percent_escape(std::string& out, unsigned char byte) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    // The high nibble is written first, then the low one, so 0x2F gives "%2F".
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0x0F]);
}

void append_percent_encoded(std::string& out, std::string_view text, const EncodeSet& set) {
    // Runs of bytes outside the set are appended in one go.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!set.has(c)) continue;
        out.append(text.data() + run, i - run);
        append_percent_escape(out, c);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

std::string percent_encode(std::string_view text, const EncodeSet& set) {
    std::string out;
    out.reserve(text.size());
    append_percent_encoded(out, text, set);
    return out;
}

std::string encode_query(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (;;) {
        const std::size_t space = text.find(' ');
        // Once no space is left, find returns npos and substr(0, npos) takes the whole remainder,
        // so the last piece is still encoded before the break. "a b" becomes "a+b", and no space
        // ever reaches kQuerySet.
        append_percent_encoded(out, text.substr(0, space), kQuerySet);
        if (space == std::string_view::npos) break;
        out.push_back('+');
        text.remove_prefix(space + 1);
    }
    return out;
}

std::string fill_template(std::string_view tmpl, std::string_view encoded) {
    std::string out;
    out.reserve(tmpl.size() + encoded.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = tmpl.find("{}", pos);
        if (hit == std::string_view::npos) break;
        out.append(tmpl.substr(pos, hit - pos));
        out.append(encoded);
        // Scanning resumes in the template just past the "{}", so braces inside `encoded` are
        // never replaced; "x{}{}" with "q" gives "xqq".
        pos = hit + 2;
    }
    out.append(tmpl.substr(pos));
    return out;
}

}  // namespace tarnwick

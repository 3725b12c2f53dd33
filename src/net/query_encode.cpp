#include "net/query_encode.hpp"

namespace tarnwick {

namespace {

constexpr bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string encode_query(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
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
        pos = hit + 2;
    }
    out.append(tmpl.substr(pos));
    return out;
}

}  // namespace tarnwick

#include "common/text.hpp"

#include <fmt/format.h>

namespace tarnwick {

namespace {
inline bool is_c0_or_del(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
// C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
inline bool is_c1_at(std::string_view s, size_t i) {
    return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}
}  // namespace

bool has_controls(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_c0_or_del(static_cast<unsigned char>(text[i])) || is_c1_at(text, i)) return true;
    }
    return false;
}

std::string escape_controls(std::string_view text) {
    if (!has_controls(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_c0_or_del(c)) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (is_c1_at(text, i)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace tarnwick

// UTF-8 well-formedness and repair with U+FFFD.
#include <string>
#include <string_view>

#include "net/url_detail.hpp"

namespace tarnwick::url_detail {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when the bytes
// there are ill-formed; `bad` then gets the length of the maximal subpart.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // The maximal subpart is one byte when the lead byte itself can start nothing; 0x80..0xC1 and
    // 0xF5..0xFF reach the final else.
    bad = 1;
    if (b < 0x80) return 1;
    std::size_t need;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        // The narrowed bounds for the first continuation byte reject overlong forms after E0 and
        // the surrogates U+D800..U+DFFF after ED.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        // After F0 the bound 0x90 rejects overlong four-byte forms; after F4 the bound 0x8F keeps
        // code points at or below U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            // bad = k counts the lead byte and the k-1 continuation bytes accepted so far: E2 82
            // at the end of s gives bad = 2, replaced by one U+FFFD.
            bad = k;
            return 0;
        }
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if (c < lower || c > upper) {
            bad = k;
            return 0;
        }
        lower = 0x80;
        upper = 0xBF;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad;
        const std::size_t len = sequence_length(s, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void append_utf8_replacing(std::string& out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t bad;
        const std::size_t len = sequence_length(s, i, bad);
        if (len == 0) {
            // One U+FFFD per maximal subpart: F0 28 replaces only F0 (bad = 1), then '(' is copied
            // as ASCII.
            out.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
}

}  // namespace tarnwick::url_detail

#include "common/text.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarnwick {

namespace {

// Bytes that may start something to escape: C0 except tab, DEL, and 0xC2 (the
// lead byte of the C1 controls U+0080..U+009F).
struct ControlTable {
    bool lead[256] = {};
    constexpr ControlTable() {
        for (int c = 0; c < 0x20; ++c) lead[c] = c != '\t';
        lead[0x7f] = true;
        lead[0xc2] = true;
    }
};
constexpr ControlTable kControls{};

inline bool is_c1_at(std::string_view s, size_t i) {
    return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
           static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

// Whether none of eight bytes can start something to escape (a byte below 0x20,
// tab included, DEL or 0xC2). May say no for bytes that are fine, never yes for
// bytes that are not.
inline bool plain8(std::uint64_t x) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
    const std::uint64_t del = x ^ (kOnes * 0x7f), c2 = x ^ (kOnes * 0xc2);
    return (below_space | ((del - kOnes) & ~del & kHighs) | ((c2 - kOnes) & ~c2 & kHighs)) == 0;
}

// Position of the first character to escape, or npos. Plain text goes eight
// bytes at a time.
size_t first_control(std::string_view s, size_t from, Tabs tabs) {
    const bool tab = tabs == Tabs::escape;
    for (size_t i = from; i < s.size();) {
        if (i + 8 <= s.size()) {
            std::uint64_t x;
            std::memcpy(&x, s.data() + i, 8);
            if (plain8(x)) {
                i += 8;
                continue;
            }
        }
        for (const size_t end = std::min(s.size(), i + 8); i < end; ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if ((kControls.lead[c] && (c != 0xC2 || is_c1_at(s, i))) || (tab && c == '\t')) return i;
        }
    }
    return std::string_view::npos;
}

void append_hex_escape(std::string& out, unsigned char c) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u{";
    if (c >= 16) out += digits[c >> 4];
    out += digits[c & 15];
    out += '}';
}

}  // namespace

bool has_controls(std::string_view text, Tabs tabs) { return first_control(text, 0, tabs) != std::string_view::npos; }

void append_escaped_controls(std::string& out, std::string_view text, Tabs tabs) {
    size_t from = 0;
    for (;;) {
        size_t i = first_control(text, from, tabs);
        if (i == std::string_view::npos) {
            out.append(text.substr(from));
            return;
        }
        out.append(text.substr(from, i - from));
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0xC2) {
            append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
            from = i + 2;
        } else {
            append_hex_escape(out, c);
            from = i + 1;
        }
    }
}

std::string escape_controls(std::string_view text, Tabs tabs) {
    std::string out;
    out.reserve(text.size());
    append_escaped_controls(out, text, tabs);
    return out;
}

namespace {

// Reads the character at s[i] with ICU's decoder and moves i past it: past the
// whole sequence, or past the maximal subpart of an ill-formed one (cp < 0).
inline UChar32 next_utf8(const std::uint8_t* s, std::size_t& i, std::size_t n) {
    UChar32 cp;
    U8_NEXT(s, i, n, cp);
    return cp;
}

inline const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    std::size_t end = i;
    UChar32 c = next_utf8(bytes_of(s), end, s.size());
    if (c < 0) return 0;
    cp = static_cast<char32_t>(c);
    return end - i;
}

std::size_t utf8_char_length(std::string_view s, std::size_t i) {
    std::size_t end = i;
    next_utf8(bytes_of(s), end, s.size());
    return end - i;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(s, start, cp);
        if (len == 0 || !is_white_space(cp)) break;
        start += len;
    }
    std::size_t end = s.size();
    while (end > start) {
        // The last character starts at the last byte that is not a continuation
        // byte; it must reach the end exactly.
        std::size_t k = end - 1;
        while (k > start && U8_IS_TRAIL(static_cast<std::uint8_t>(s[k]))) --k;
        char32_t cp = 0;
        if (decode_utf8(s, k, cp) != end - k || !is_white_space(cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
    const std::uint8_t* p = bytes_of(bytes);
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        // Runs of ASCII eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        std::size_t at = i;
        if (next_utf8(p, i, n) < 0) return at;
    }
    return n;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    std::size_t valid = valid_utf8_prefix(bytes);
    out.append(bytes.data(), valid);
    if (valid == bytes.size()) return;
    const std::uint8_t* p = bytes_of(bytes);
    std::size_t n = bytes.size(), i = valid;
    while (i < n) {
        std::size_t at = i;
        if (next_utf8(p, i, n) < 0)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes.data() + at, i - at);
    }
}

std::size_t utf8_cut_length(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s.size();
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

std::optional<std::string> html_parser_text(std::string_view bytes) {
    const bool valid = is_valid_utf8(bytes);
    if (valid && bytes.find('\0') == std::string_view::npos) return std::nullopt;
    std::string text = valid ? std::string(bytes) : to_utf8_lossy(bytes);
    std::erase(text, '\0');
    return text;
}

void append_utf8(std::string& out, char32_t cp) {
    char buf[U8_MAX_LENGTH];
    std::size_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(cp));
    out.append(buf, n);
}

}  // namespace tarnwick

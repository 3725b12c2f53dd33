#include "common/text.hpp"

#include <fmt/format.h>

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

// Position of the first character to escape, or npos.
size_t first_control(std::string_view s, size_t from, Tabs tabs) {
    const bool tab = tabs == Tabs::escape;
    for (size_t i = from; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((kControls.lead[c] && (c != 0xC2 || is_c1_at(s, i))) || (tab && c == '\t')) return i;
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

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

namespace {

// Length of a valid UTF-8 sequence at p (0 when invalid), following the
// "maximal subpart" rule for the number of bytes an invalid one consumes.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n, std::size_t& invalid_len) {
    unsigned char c = p[0];
    invalid_len = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= n) return 0;
        unsigned char b = p[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        invalid_len = i + 1;
    }
    return len;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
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
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 1;
        std::size_t len = utf8_sequence(p + i, n - i, bad);
        if (!len) return i;
        i += len;
    }
    return n;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    std::size_t valid = valid_utf8_prefix(bytes);
    out.append(bytes.data(), valid);
    if (valid == bytes.size()) return;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = valid;
    while (i < n) {
        std::size_t bad = 1;
        std::size_t len = utf8_sequence(p + i, n - i, bad);
        if (len) {
            out.append(bytes.data() + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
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
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace tarnwick

#include <pwd.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "importer/browser_importer.hpp"

namespace tarnwick {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80) { cp = c; return 1; }
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

bool printable(char32_t cp) {
    if (cp == ' ') return true;
    int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
    return (mask & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK | U_GC_ZL_MASK |
                    U_GC_ZP_MASK | U_GC_ZS_MASK)) == 0;
}

}  // namespace

std::string quoted_text(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t n = decode_utf8(s, i, cp);
        if (n == 0) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (printable(cp)) out.append(s.substr(i, n));
                else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string quoted_path(const std::filesystem::path& path) { return quoted_text(path.native()); }

std::optional<std::filesystem::path> home_directory() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && *res->pw_dir)
        return std::filesystem::path(res->pw_dir);
    return std::nullopt;
}

}  // namespace tarnwick

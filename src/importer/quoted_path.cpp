#include <unicode/uchar.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "importer/browser_importer.hpp"

namespace tarnwick {

namespace {

// A space is allowed on its own, because the mask below refuses every space separator, along with
// controls, format characters, surrogates, private use, unassigned code points, and line and
// paragraph separators.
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
        // A byte that starts no valid sequence is escaped alone and skipped, so "\xFF" becomes
        // \xFF. Decoding then resumes at the next byte.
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
                if (printable(cp))
                    out.append(s.substr(i, n));
                else
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string quoted_path(const std::filesystem::path& path) { return quoted_text(path.native()); }

}  // namespace tarnwick

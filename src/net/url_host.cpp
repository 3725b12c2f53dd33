// Host parsing: IPv6, opaque hosts, domains (through ICU's UTS #46) and IPv4.
#include <dlfcn.h>
#include <unicode/udata.h>
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/icu_data.hpp"
#include "net/url_detail.hpp"
#include "common/text.hpp"

namespace tarnwick::url_detail {

namespace {

constexpr bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int hex_value(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool is_forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00:
        case 0x09:
        case 0x0A:
        case 0x0D:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}
constexpr bool is_forbidden_domain(unsigned char c) {
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ---------------------------------------------------------------

bool parse_ipv6(std::string_view in, std::array<std::uint16_t, 8>& addr) {
    // The address is built in place: piece indexes the next 16-bit group to fill and compress
    // records where "::" appeared (-1 if none), so the groups after it can be moved to the end at
    // the finish.
    addr.fill(0);
    std::size_t p = 0;
    const std::size_t n = in.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
    int piece = 0;
    int compress = -1;
    // A leading ':' is only valid as "::"; "::1" sets compress to 1, stores 1 in addr[1], and the
    // final move shifts it to addr[7].
    if (at(p) == ':') {
        if (at(p + 1) != ':') return false;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        // Eight groups are already filled and text remains, so the address is too long.
        if (piece == 8) return false;
        // A ':' at the start of a group is the second colon of "::". The piece increment before
        // compress is set reserves at least one zero group for it, so "1:2:3:4:5:6:7::8" fails at
        // the eight-group check.
        if (at(p) == ':') {
            if (compress != -1) return false;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Reads at most four hex digits; a fifth digit is not '.', ':' or the end, so the branch
        // at 269 rejects it.
        while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return false;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return false;
            int seen = 0;
            while (at(p) != -1) {
                int v4 = -1;
                // After the first number a '.' must come before each of the next ones, and at most
                // four numbers are allowed.
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return false;
                }
                if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return false;
                while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
                    const int d = at(p) - '0';
                    // Leading zeros are rejected: "01" fails because v4 is already 0 when the
                    // second digit arrives, while a lone "0" is accepted.
                    if (v4 == -1)
                        v4 = d;
                    else if (v4 == 0)
                        return false;
                    else
                        v4 = v4 * 10 + d;
                    if (v4 > 255) return false;
                    ++p;
                }
                addr[piece] = static_cast<std::uint16_t>(addr[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            // Exactly four numbers are required. The break skips the store at 272 because the
            // groups are already written.
            if (seen != 4) return false;
            break;
        } else if (at(p) == ':') {
            // A ':' after a group must be followed by more text, so "1:" fails; "1::" goes on to
            // the compress case.
            ++p;
            if (at(p) == -1) return false;
        } else if (at(p) != -1) {
            return false;
        }
        addr[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the groups written after "::" to the end, leaving zeros where they were. For "1::2"
    // (compress 2, piece 3), addr[2] is swapped into addr[7].
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(addr[piece], addr[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return false;
    }
    return true;
}

// Writes the bracketed lower-case form. Starting best_len at 1 means only runs of two or more zero
// groups are compressed, and the strict > keeps the first of two equal runs. For example,
// [1,0,0,2,0,0,0,3] gives "[1:0:0:2::3]".
void serialize_ipv6(const std::array<std::uint16_t, 8>& a, std::string& out) {
    // The first longest run of at least two zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('[');
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The run's own leading colon is needed only at index 0. Otherwise the previous group
            // already wrote its ':'.
            out.append(i == 0 ? "::" : ":");
            i += best_len - 1;
            continue;
        }
        const unsigned v = a[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (v >> shift) & 0xF;
            // Leading zero digits of a group are dropped, but at least one digit is always
            // written.
            if (d != 0 || started || shift == 0) {
                out.push_back(hex[d]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
}

// ---- IPv4 ---------------------------------------------------------------

// One part of an IPv4 address: decimal, octal with a leading "0", or hex after
// "0x". Values are saturated above 2^32 so long digit runs cannot overflow.
bool parse_ipv4_number(std::string_view s, std::uint64_t& value) {
    // After "0x" an empty rest is accepted and gives 0. A lone "0" stays decimal, and "08" fails
    // as octal.
    if (s.empty()) return false;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    value = 0;
    constexpr std::uint64_t cap = std::uint64_t{1} << 40;
    for (unsigned char c : s) {
        unsigned d;
        if (radix == 16) {
            if (!is_hex(c)) return false;
            d = static_cast<unsigned>(hex_value(c));
        } else if (radix == 10) {
            if (!is_digit(c)) return false;
            d = c - '0';
        } else {
            if (c < '0' || c > '7') return false;
            d = c - '0';
        }
        value = value * radix + d;
        // Saturating at 2^40 keeps any oversized value at or above every limit used in parse_ipv4,
        // so it still fails there.
        if (value > cap) value = cap;
    }
    return true;
}

// Decides whether a host must be treated as IPv4. It drops one trailing dot and tests the last
// label: all digits ("example.1") or a valid IPv4 number ("foo.0x1f").
bool ends_in_a_number(std::string_view s) {
    if (!s.empty() && s.back() == '.') {
        s.remove_suffix(1);
        if (s.empty()) return false;  // the text was a lone "."
    }
    const std::size_t dot = s.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
    if (!last.empty()) {
        bool digits = true;
        for (unsigned char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    std::uint64_t ignored;
    return parse_ipv4_number(last, ignored);
}

bool parse_ipv4(std::string_view s, std::uint32_t& address) {
    // One trailing dot is allowed, as in "1.2.3.4.". A second one leaves an empty part, which
    // parse_ipv4_number rejects.
    if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
    std::uint64_t numbers[4];
    int count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view part =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // A fifth part fails before it is parsed.
        if (count == 4) return false;
        if (!parse_ipv4_number(part, numbers[count])) return false;
        ++count;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (int i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return false;
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= limit) return false;
    std::uint64_t v = numbers[count - 1];
    for (int i = 0; i + 1 < count; ++i) v += numbers[i] << (8 * (3 - i));
    address = static_cast<std::uint32_t>(v);
    return true;
}

// Writes the four bytes most significant first as dotted decimal.
void serialize_ipv4(std::uint32_t a, std::string& out) {
    for (int i = 3; i >= 0; --i) {
        out.append(std::to_string((a >> (8 * i)) & 0xFF));
        if (i != 0) out.push_back('.');
    }
}

// ---- domains ------------------------------------------------------------

const UIDNA* uts46() {
    // Opened once on first use. A failure is cached as nullptr, after which every domain that
    // needs ICU fails in domain_to_ascii.
    static const UIDNA* idna = [] {
        load_icu_data();
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
        return U_FAILURE(status) ? nullptr : p;
    }();
    return idna;
}

// True when any label starts with "xn--" in any case. Such names go through ICU even when ASCII,
// so their punycode is checked rather than just lower-cased.
bool has_ace_label(std::string_view s) noexcept {
    std::size_t start = 0;
    while (start <= s.size()) {
        if (s.size() - start >= 4 && (s[start] == 'x' || s[start] == 'X') &&
            (s[start + 1] == 'n' || s[start + 1] == 'N') && s[start + 2] == '-' && s[start + 3] == '-')
            return true;
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

// Domain to ASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength
// off. ICU checks the hyphen and length rules anyway; those errors are dropped.
bool domain_to_ascii(const std::string& domain, std::string& out) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    // Plain ASCII without an ACE label needs only lower-casing.
    if (ascii && !has_ace_label(domain)) {
        out.resize(domain.size());
        for (std::size_t i = 0; i < domain.size(); ++i) {
            out[i] = ascii_lower(domain[i]);
        }
        return true;
    }
    const UIDNA* idna = uts46();
    if (idna == nullptr) return false;
    // ICU takes int32_t lengths.
    if (domain.size() > 0x7FFFFFFF) return false;
    // Starts with a guessed capacity. On overflow ICU reports the needed length in len, and the
    // buffer is resized for one retry.
    out.resize(domain.size() + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                   static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.resize(static_cast<std::size_t>(len));
            continue;
        }
        if (U_FAILURE(status)) return false;
        const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        // Any other UTS #46 error (bidi, ContextJ, disallowed code points) rejects the domain.
        if ((info.errors & ~ignored) != 0) return false;
        out.resize(static_cast<std::size_t>(len));
        return true;
    }
    return false;
}

}  // namespace

// Decodes "%41" to 'A'. A '%' with fewer than two hex digits after it is copied as is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '%' && i + 2 < s.size() && is_hex(static_cast<unsigned char>(s[i + 1])) &&
            is_hex(static_cast<unsigned char>(s[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(s[i + 2]))));
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

Status<> parse_host(std::string_view input, bool special, ParsedHost& out) {
    out.text.clear();
    // Bracketed input can only be IPv6: "[" alone fails since its last byte is not ']'.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) {
            return make_error("invalid IPv6 address");
        }
        std::array<std::uint16_t, 8> addr;
        if (!parse_ipv6(input.substr(1, input.size() - 2), addr)) {
            return make_error("invalid IPv6 address");
        }
        serialize_ipv6(addr, out.text);
        out.type = HostType::ipv6;
        return Unit{};
    }
    // Hosts of non-special URLs are not decoded or mapped. Forbidden bytes fail, other C0 controls
    // and bytes above 0x7E are percent-encoded, and empty input becomes HostType::empty.
    if (!special) {
        for (unsigned char c : input) {
            if (is_forbidden_host(c)) {
                return make_error("invalid domain character");
            }
        }
        append_percent_encoded(out.text, input, c0_control_set);
        out.type = out.text.empty() ? HostType::empty : HostType::opaque;
        return Unit{};
    }
    // Special schemes require a non-empty host.
    if (input.empty()) {
        return make_error("empty host");
    }
    // The result is built directly in the caller's buffer, so on error out.text may hold partial
    // text.
    std::string& ascii = out.text;
    bool plain = true;  // ASCII without escapes: no decoding, no copy
    for (unsigned char c : input) plain = plain && c < 0x80 && c != '%';
    // Input with '%', non-ASCII bytes or an ACE label is decoded and mapped through UTS #46; an
    // empty result fails.
    if (plain && !has_ace_label(input)) {
        ascii.resize(input.size());
        for (std::size_t i = 0; i < input.size(); ++i) {
            ascii[i] = ascii_lower(input[i]);
        }
    } else if (!domain_to_ascii(plain ? std::string(input) : percent_decode(input), ascii) || ascii.empty()) {
        return make_error("invalid international domain name");
    }
    // Runs on the decoded, mapped text, so an escape such as "%2F" cannot smuggle in a forbidden
    // character.
    for (unsigned char c : ascii) {
        if (is_forbidden_domain(c)) {
            return make_error("invalid domain character");
        }
    }
    if (ends_in_a_number(ascii)) {
        std::uint32_t v4;
        if (!parse_ipv4(ascii, v4)) {
            return make_error("invalid IPv4 address");
        }
        ascii.clear();
        serialize_ipv4(v4, ascii);
        out.type = HostType::ipv4;
        return Unit{};
    }
    out.type = HostType::domain;
    return Unit{};
}

}  // namespace tarnwick::url_detail

namespace tarnwick {

// UTS #46 and the converters of legacy charsets are the parts of ICU here that
// read ICU's data package. The executable links an empty package in place of the
// 30 MB one (which would otherwise be read from disk at every cold start, however
// little of it is touched), so the real package is loaded here, from ICU's own
// shared library, the first time one of them is needed. Where the real package is
// linked in, the probe finds a table and nothing is loaded.
void load_icu_data() {
    // The result is computed once, and later calls do nothing. A failure is not reported here, so
    // ICU is then left with the package it already has.
    static const bool loaded = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The probe succeeds only if the uts46 table is already reachable.
        if (UDataMemory* table = udata_open(nullptr, "nrm", "uts46", &status); U_SUCCESS(status)) {
            udata_close(table);
            return true;
        }
        // The handle is never closed, so the package stays mapped while ICU reads from it.
        void* lib = ::dlopen("libicudata.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return false;
// Two macro levels make U_ICUDATA_ENTRY_POINT expand before it is turned into the symbol name
// string.
#define TW_ICU_STRINGIFY(x) #x
#define TW_ICU_NAME(x) TW_ICU_STRINGIFY(x)
        const void* package = ::dlsym(lib, TW_ICU_NAME(U_ICUDATA_ENTRY_POINT));
#undef TW_ICU_NAME
#undef TW_ICU_STRINGIFY
        if (package == nullptr) return false;
        status = U_ZERO_ERROR;
        udata_setCommonData(package, &status);
        return static_cast<bool>(U_SUCCESS(status));
    }();
    (void)loaded;
}

}  // namespace tarnwick

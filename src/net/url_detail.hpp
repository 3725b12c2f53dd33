// Internals of the URL parser shared by its translation units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/url.hpp"

namespace tarnwick::url_detail {

// A percent-encode set over ASCII; bytes from 0x80 up are always in every set.
struct EncodeSet {
    std::uint64_t lo = 0, hi = 0;
    constexpr bool has(unsigned char c) const noexcept {
        if (c >= 0x80) return true;
        return c < 64 ? (lo >> c) & 1u : (hi >> (c - 64)) & 1u;
    }
    constexpr EncodeSet with(std::string_view chars) const noexcept {
        EncodeSet s = *this;
        for (unsigned char c : chars) {
            if (c < 64) s.lo |= std::uint64_t{1} << c;
            else s.hi |= std::uint64_t{1} << (c - 64);
        }
        return s;
    }
};

// C0 controls and DEL (0x7F); everything above 0x7E.
inline constexpr EncodeSet c0_control_set{0xFFFFFFFFull, std::uint64_t{1} << 63};
inline constexpr EncodeSet fragment_set = c0_control_set.with(" \"<>`");
inline constexpr EncodeSet query_set = c0_control_set.with(" \"#<>");
inline constexpr EncodeSet special_query_set = query_set.with("'");
inline constexpr EncodeSet path_set = query_set.with("?^`{}");
inline constexpr EncodeSet userinfo_set = path_set.with("/:;=@[\\]|");

inline void percent_encode_byte(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0x0F]);
}

inline void append_encoded(std::string& out, unsigned char c, const EncodeSet& set) {
    if (set.has(c)) percent_encode_byte(out, c);
    else out.push_back(static_cast<char>(c));
}

// Runs of bytes outside the set are appended in one go.
inline void append_encoded(std::string& out, std::string_view s, const EncodeSet& set) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!set.has(c)) continue;
        out.append(s.data() + run, i - run);
        percent_encode_byte(out, c);
        run = i + 1;
    }
    out.append(s.data() + run, s.size() - run);
}

// Bytes with percent escapes decoded ("%" not followed by two hex digits stays).
std::string percent_decode(std::string_view s);

// A parsed host: its serialisation and its kind.
struct ParsedHost {
    std::string text;
    HostType type = HostType::none;
};

// The host parser. `special` is false for the opaque hosts of non-special
// URLs. The host is written to `out`, whose buffer the caller may reuse.
Status<> parse_host(std::string_view input, bool special, ParsedHost& out);

}  // namespace tarnwick::url_detail

namespace tarnwick::url_detail {



}  // namespace tarnwick::url_detail

namespace tarnwick::url_detail {

// The whole state machine, without the one-pass shortcut for plain web URLs
// that parse_url tries first (tests compare the two).
Result<Url> parse_url_full(std::string_view input, const Url* base);

}  // namespace tarnwick::url_detail

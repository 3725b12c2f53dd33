// Percent-encoding, the one encoder of the program: over a set of bytes to
// encode (the URL parser's sets, a query, a URI component, a robots path), the
// query encoder of every outgoing search URL and shortcut redirect, and the "{}"
// URL-template fill.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// A percent-encode set over ASCII; bytes from 0x80 up are always in every set.
struct EncodeSet {
    std::uint64_t lo = 0, hi = 0;
    constexpr bool has(unsigned char c) const noexcept {
        if (c >= 0x80) return true;
        return c < 64 ? (lo >> c) & 1u : (hi >> (c - 64)) & 1u;
    }
    // This set and the given characters.
    constexpr EncodeSet with(std::string_view chars) const noexcept {
        EncodeSet s = *this;
        for (unsigned char c : chars) {
            if (c < 64)
                s.lo |= std::uint64_t{1} << c;
            else
                s.hi |= std::uint64_t{1} << (c - 64);
        }
        return s;
    }
    // Every byte except the ASCII letters, digits and the given characters.
    static constexpr EncodeSet all_but_alphanumeric(std::string_view kept) noexcept {
        EncodeSet s{~std::uint64_t{0}, ~std::uint64_t{0}};
        auto keep = [&s](unsigned char c) {
            if (c < 64)
                s.lo &= ~(std::uint64_t{1} << c);
            else
                s.hi &= ~(std::uint64_t{1} << (c - 64));
        };
        for (unsigned char c = '0'; c <= '9'; ++c) keep(c);
        for (unsigned char c = 'A'; c <= 'Z'; ++c) keep(c);
        for (unsigned char c = 'a'; c <= 'z'; ++c) keep(c);
        for (unsigned char c : kept) keep(c);
        return s;
    }
};

// Appends "%XX" (upper-case hex) for the byte.
void append_percent_escape(std::string& out, unsigned char byte);

// Appends the byte, as "%XX" when it is in the set.
inline void append_percent_encoded(std::string& out, unsigned char byte, const EncodeSet& set) {
    if (set.has(byte))
        append_percent_escape(out, byte);
    else
        out.push_back(static_cast<char>(byte));
}

// Appends the text with every byte of the set as "%XX".
void append_percent_encoded(std::string& out, std::string_view text, const EncodeSet& set);

// The text with every byte of the set as "%XX".
std::string percent_encode(std::string_view text, const EncodeSet& set);

// Byte-wise encoding: ASCII letters, digits and "-._~" stay, a space becomes
// "+", every other byte becomes "%XX" (upper-case hex).
std::string encode_query(std::string_view text);

// Replaces every "{}" of the template, left to right and without overlap, by
// `encoded` (inserted as is). A template without "{}" is returned unchanged.
std::string fill_template(std::string_view tmpl, std::string_view encoded);

}  // namespace tarnwick

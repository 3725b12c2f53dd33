// Small text helpers shared by every module: control-character escaping and
// UTF-8 checking, decoding, encoding and repair (on ICU's UTF-8 macros, the one
// decoder of the program), and trimming of Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// ASCII case folding, for the protocol words that are case-insensitive in
// ASCII only (header names, schemes, hosts, robots.txt keys): every other byte
// is left as it is. Text for people is folded by ICU instead.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
inline void ascii_lower_in_place(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
}
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Whether a tab is escaped too: lines whose fields are split by spaces (a
// bookmark line, a log line) escape it, so a field cannot pass for two.
enum class Tabs { keep, escape };

// Escapes control characters (C0 except tab, DEL, and C1 code points) so that text
// from pages, URLs or the database cannot move the cursor or forge a log line when
// written to a terminal or the log. Each is written as "\u{hex}" (lower-case hex).
// Invalid UTF-8 passes through unchanged.
std::string escape_controls(std::string_view text, Tabs tabs = Tabs::keep);

// True when the text needs no escaping (fast path for escape_controls).
bool has_controls(std::string_view text, Tabs tabs = Tabs::keep);

// Appends the text with the escapes of escape_controls.
void append_escaped_controls(std::string& out, std::string_view text, Tabs tabs = Tabs::keep);

// Decodes the UTF-8 sequence that starts at s[i] into cp; returns its length in
// bytes, or 0 when the bytes there are not valid UTF-8 (overlong forms and
// surrogates included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

// Length in bytes of the character that starts at s[i] (i < s.size()): the whole
// sequence when it is well-formed, else its maximal subpart (at least 1 byte),
// the bytes that one U+FFFD stands for in to_utf8_lossy.
std::size_t utf8_char_length(std::string_view s, std::size_t i);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);

// The text without the White_Space characters at either end. A byte sequence
// that is not well-formed UTF-8 ends the trimming on its side.
std::string_view trim_white_space(std::string_view s);

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

inline bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

// Where to cut the text so that it keeps at most `max` bytes without splitting a
// UTF-8 sequence: s.size() when it fits, else `max` moved back over the
// continuation bytes (10xxxxxx) found there.
std::size_t utf8_cut_length(std::string_view s, std::size_t max);

// Appends the bytes, each ill-formed sequence (maximal subpart, as the Encoding
// Standard's decoder reads it) replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// The bytes as UTF-8 text, with the replacements of append_utf8_lossy.
std::string to_utf8_lossy(std::string_view bytes);

// The bytes as text for the HTML parser: ill-formed sequences as U+FFFD (as in
// to_utf8_lossy) and every NUL byte left out, as the parser drops NUL from page
// text anyway. The parser itself loses its place at a NUL and gives shifted,
// repeated or broken bytes, so no NUL may reach it. Returns nullopt when the
// bytes can be parsed as they are.
std::optional<std::string> html_parser_text(std::string_view bytes);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace tarnwick

// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick {

// Escapes control characters (C0 except tab, DEL, and C1 code points) so that text
// from pages, URLs or the database cannot move the cursor or forge a log line when
// written to a terminal or the log. Each is written as "\u{hex}" (lower-case hex).
// Invalid UTF-8 passes through unchanged.
std::string escape_controls(std::string_view text);

// True when the text needs no escaping (fast path for escape_controls).
bool has_controls(std::string_view text);

// Decodes the UTF-8 sequence that starts at s[i] into cp; returns its length in
// bytes, or 0 when the bytes there are not valid UTF-8 (overlong forms and
// surrogates included).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

bool is_valid_utf8(std::string_view s);

}  // namespace tarnwick

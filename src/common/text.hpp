// Small text helpers shared by every module.
#pragma once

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

}  // namespace tarnwick

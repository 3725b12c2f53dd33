/*
 * Formats the readers' error texts, and turns a byte offset into a line and column by scanning the
 * text from its start.
 */
#include "common/json_errors.hpp"

#include <fmt/format.h>

namespace tarnwick::json_errors {

Position position_of(std::string_view text, std::size_t offset) {
    Position p;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

std::string at(Position p) { return fmt::format("at line {} column {}", p.line, p.column); }

std::string invalid_type(std::string_view found, std::string_view expected, Position p) {
    return fmt::format("invalid type: {}, expected {} {}", found, expected, at(p));
}

std::string missing_field(std::string_view key, Position p) { return fmt::format("missing field `{}` {}", key, at(p)); }

std::string duplicate_field(std::string_view key, Position p) {
    return fmt::format("duplicate field `{}` {}", key, at(p));
}

}  // namespace tarnwick::json_errors

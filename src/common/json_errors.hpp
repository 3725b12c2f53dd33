// The error texts of the JSON record readers (an engine's reply, a browser's
// Bookmarks file): what was wrong with a member, and where in the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::json_errors {

// A place in a text: lines count from 1, columns are the bytes since the start
// of the line (0 just after a line feed).
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// The position of byte `offset` of `text` (its end when past it).
Position position_of(std::string_view text, std::size_t offset);

// "at line <line> column <column>".
std::string at(Position p);

// "invalid type: <found>, expected <expected> at line ... column ...", where
// found names the value read ("null", "boolean `true`", "integer `3`",
// "floating point `1.5`", "string \"x\"", "sequence", "map").
std::string invalid_type(std::string_view found, std::string_view expected, Position p);

// "missing field `<key>` at line ... column ..." (the end of its object).
std::string missing_field(std::string_view key, Position p);

// "duplicate field `<key>` at line ... column ..." (the second key).
std::string duplicate_field(std::string_view key, Position p);

}  // namespace tarnwick::json_errors

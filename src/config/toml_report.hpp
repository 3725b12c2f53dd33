// Internal helpers of the config loader: the TOML syntax-error report and the
// attribution of "key defined twice" errors to a key and its table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::config_detail {

// The five-line report of a TOML syntax error, each line ending in "\n":
//   TOML parse error at line {line}, column {column}
//   {gutter}|
//   {line} | {text of that line}
//   {gutter}|{column spaces}{carets}
//   {message}
// line and column count from 1, the column in characters (code points); width is
// the number of characters of the offending stretch (at least one caret, never
// past the end of the line).
std::string toml_report(std::string_view text, std::size_t line, std::size_t column, std::size_t width,
                        std::string_view message);

// A key or table defined twice, as found by re-reading the document around the
// parser's error position.
struct DuplicateKey {
    std::size_t line = 0;    // of the duplicated key expression, from 1
    std::size_t column = 0;  // in characters, from 1
    std::size_t width = 1;   // characters of the key expression
    std::string message;     // "duplicate key `{name}` in table `{table}`" / "... in document root"
};

// error_line/error_column: the parser's position (from 1, column in characters);
// header: whether the parser was reading a table header. Returns false when the
// key cannot be located (the caller then keeps the parser's own message).
bool find_duplicate_key(std::string_view text, std::size_t error_line, std::size_t error_column, bool header,
                        DuplicateKey& out);

// The deepest nesting a config file may have: the segments of a dotted key or
// table header plus the inline tables and arrays around a value. Real files need
// four or five levels; the TOML parser recurses once per level (and the table
// tree is freed recursively), so a bound far above real use but far below what
// any thread's stack holds keeps a hostile file from crashing the program.
inline constexpr std::size_t kMaxNesting = 128;

// A cheap lexical pass over the text, ahead of the TOML parser: the byte offset
// where the nesting first goes past `limit` levels, or npos when it never does.
// Strings and comments are skipped; only dots of keys and headers count.
std::size_t find_deep_nesting(std::string_view text, std::size_t limit = kMaxNesting);

// Line (from 1) and column (in characters, from 1) of a byte offset.
void line_and_column(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column);

// Number of code points of a UTF-8 text (invalid bytes count one each).
std::size_t char_count(std::string_view text);

}  // namespace tarnwick::config_detail

// The application/x-www-form-urlencoded parser of the WHATWG URL Standard.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

// One name or value: "+" becomes a space, percent escapes are decoded ("%"
// without two hex digits stays as it is), and the bytes are read as UTF-8
// with every ill-formed sequence replaced by U+FFFD.
std::string form_urlencoded_decode(std::string_view text);

// One piece of the input split at "&" and its first "=", still encoded.
struct FormPiece {
    std::string_view name;
    std::string_view value;
};

// The non-empty pieces in order, undecoded.
std::vector<FormPiece> split_form_urlencoded(std::string_view input);

// Splits at every "&" (empty pieces skipped), each piece at its first "="
// (none: the value is empty), and decodes both sides. Pairs keep their order.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace tarnwick

// The query encoder of every outgoing search URL and shortcut redirect, and URL templates.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// ASCII letters, digits and "-._~" unchanged, space as "+", every other byte as
// "%XX" (upper-case hex). "fish & chips" -> "fish+%26+chips".
std::string encode_query(std::string_view text);

// Replaces every "{}" of `url_template` (left to right, no overlap) by `value`.
std::string fill_url_template(std::string_view url_template, std::string_view value);

}  // namespace tarnwick

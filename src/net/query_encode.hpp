// The query encoder of every outgoing search URL and shortcut redirect, and
// the "{}" URL-template fill.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Byte-wise encoding: ASCII letters, digits and "-._~" stay, a space becomes
// "+", every other byte becomes "%XX" (upper-case hex).
std::string encode_query(std::string_view text);

// Replaces every "{}" of the template, left to right and without overlap, by
// `encoded` (inserted as is). A template without "{}" is returned unchanged.
std::string fill_template(std::string_view tmpl, std::string_view encoded);

}  // namespace tarnwick

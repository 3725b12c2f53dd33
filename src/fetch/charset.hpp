// Page bodies as the text a browser shows: the encoding chosen as browsers choose
// it, the bytes decoded with ICU's converters, and bodies that are not text told
// apart.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarnwick {

// The encoding a label names ("latin1", " Shift_JIS ", "gb2312"), in its
// canonical name ("windows-1252", "Shift_JIS", "GBK"); "" for an unknown label.
// The labels are the web's: an ISO-8859-1 or ASCII label names windows-1252.
std::string_view encoding_for_label(std::string_view label);

// The `charset` parameter of a Content-Type value, unquoted; "" when absent.
std::string_view content_type_charset(std::string_view content_type);

// The encoding named by a <meta charset> or <meta http-equiv="Content-Type">
// among the first 1024 bytes of an HTML document, as browsers read them before
// parsing; "" when there is none. A UTF-16 name gives UTF-8 (the bytes read as
// ASCII cannot be UTF-16).
std::string_view prescan_meta_encoding(std::string_view head);

// The encoding of a body: a byte-order mark, else the Content-Type charset, else
// (for HTML) the prescanned <meta>, else UTF-8.
std::string_view sniff_encoding(std::string_view content_type, std::string_view body);

// The body as UTF-8 text in the encoding sniff_encoding chooses, without its
// byte-order mark; each undecodable sequence becomes U+FFFD. The error, when the
// body is not text: a NUL among the first 1445 bytes of the decoded text (where
// MIME sniffing looks for binary data), undecodable sequences in
// more than one byte of 16, or an encoding that has no decoder on the web (the
// "replacement" labels such as ISO-2022-KR).
Result<std::string> decode_page_text(std::string_view content_type, std::string_view body);

}  // namespace tarnwick

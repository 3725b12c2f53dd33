// Internals of the URL parser shared by its translation units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/query_encode.hpp"
#include "net/url.hpp"

namespace tarnwick::url_detail {

using tarnwick::EncodeSet;

// C0 controls and DEL (0x7F); everything above 0x7E.
inline constexpr EncodeSet c0_control_set{0xFFFFFFFFull, std::uint64_t{1} << 63};
inline constexpr EncodeSet fragment_set = c0_control_set.with(" \"<>`");
inline constexpr EncodeSet query_set = c0_control_set.with(" \"#<>");
inline constexpr EncodeSet special_query_set = query_set.with("'");
inline constexpr EncodeSet path_set = query_set.with("?^`{}");
inline constexpr EncodeSet userinfo_set = path_set.with("/:;=@[\\]|");

// Bytes with percent escapes decoded ("%" not followed by two hex digits stays).
std::string percent_decode(std::string_view s);

// A parsed host: its serialisation and its kind.
struct ParsedHost {
    std::string text;
    HostType type = HostType::none;
};

// The host parser. `special` is false for the opaque hosts of non-special
// URLs. The host is written to `out`, whose buffer the caller may reuse.
Status<> parse_host(std::string_view input, bool special, ParsedHost& out);

}  // namespace tarnwick::url_detail

namespace tarnwick::url_detail {}  // namespace tarnwick::url_detail

namespace tarnwick::url_detail {

// The whole state machine, without the one-pass shortcut for plain web URLs
// that parse_url tries first (tests compare the two).
Result<Url> parse_url_full(std::string_view input, const Url* base);

}  // namespace tarnwick::url_detail

// URL parsing after the WHATWG URL Standard's basic URL parser.
//
// A `Url` is an immutable value: its serialisation (`href`) plus the offsets of
// its components, so every accessor is a view into one string. `parse_url` is a
// pure function: any byte string gives a `Url` or an error, in linear time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarnwick {

enum class HostType : std::uint8_t {
    none,    // no host at all (mailto:, data:, a path-only URL)
    empty,   // an empty host ("file:///x")
    domain,  // an ASCII domain (punycode for an international name)
    opaque,  // the host of a non-special URL, kept percent-encoded
    ipv4,
    ipv6,
};

class Url {
public:
    // The whole serialisation.
    std::string_view href() const noexcept { return href_; }
    // Scheme without ":" (lower case) and with it (the "protocol" getter).
    std::string_view scheme() const noexcept { return view(0, scheme_end_); }
    std::string_view protocol() const noexcept { return view(0, scheme_end_ + 1); }
    std::string_view username() const noexcept;
    std::string_view password() const noexcept;
    // The host as rendered in the URL: a lower-case ASCII domain, a dotted IPv4
    // address, an IPv6 address in brackets, an opaque host; empty without host.
    std::string_view hostname() const noexcept { return view(host_start_, host_end_); }
    // The hostname with the brackets of an IPv6 address removed.
    std::string_view host_unbracketed() const noexcept;
    // hostname plus ":port" when the URL has a port (the "host" getter).
    std::string_view host() const noexcept;
    // The port, only when one is written and it is not the scheme's default.
    std::optional<std::uint16_t> port() const noexcept { return port_; }
    // Port as text ("" without port), like the "port" getter.
    std::string_view port_text() const noexcept;
    std::string_view pathname() const noexcept { return view(path_start_, query_start_); }
    // "?query", or "" when the query is null or empty (the "search" getter).
    std::string_view search() const noexcept;
    // The query without "?" (nullopt when the URL has none).
    std::optional<std::string_view> query() const noexcept;
    // "#fragment", or "" when the fragment is null or empty (the "hash" getter).
    std::string_view hash() const noexcept;
    std::optional<std::string_view> fragment() const noexcept;

    HostType host_type() const noexcept { return host_type_; }
    bool has_host() const noexcept { return host_type_ != HostType::none; }
    // http, https, ws, wss, ftp or file.
    bool is_special() const noexcept { return special_; }
    bool has_opaque_path() const noexcept { return opaque_path_; }

    // The serialisation, optionally without the fragment.
    std::string serialize(bool exclude_fragment = false) const;

    bool operator==(const Url& other) const noexcept { return href_ == other.href_; }

private:
    friend struct UrlBuilder;
    std::string_view view(std::uint32_t b, std::uint32_t e) const noexcept {
        return std::string_view(href_).substr(b, e - b);
    }

    std::string href_;
    // Offsets into href_. scheme_end_ is the position of ':'.
    std::uint32_t scheme_end_ = 0;
    std::uint32_t username_start_ = 0, username_end_ = 0;
    std::uint32_t password_start_ = 0, password_end_ = 0;  // without ':'
    std::uint32_t host_start_ = 0, host_end_ = 0;
    std::uint32_t path_start_ = 0;      // just after the host (and ":port")
    std::uint32_t query_start_ = 0;     // position of '?' or of the end of the path
    std::uint32_t fragment_start_ = 0;  // position of '#' or href_.size()
    std::optional<std::uint16_t> port_;
    HostType host_type_ = HostType::none;
    bool special_ = false;
    bool opaque_path_ = false;
    bool has_query_ = false;
    bool has_fragment_ = false;
};

// Parses `input` (any bytes; read as UTF-8, ill-formed sequences as U+FFFD)
// against the optional base URL. The error text is a short reason, such as
// "relative URL without a base". Inputs above 256 MiB give "URL too long".
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// True when `input` parses as an absolute URL (no base).
bool is_absolute_url(std::string_view input);

// The URL as every log and warning line shows it: the password of its userinfo
// replaced by "***" (a text that does not parse, or has no password, keeps its
// letters), and a text longer than kLogUrlBytes cut at a character boundary and
// ended with "…". The one way to put a URL in a line for people to read.
inline constexpr std::size_t kLogUrlBytes = 512;
std::string url_for_log(std::string_view url);

}  // namespace tarnwick

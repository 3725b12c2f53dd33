// The query string of the search routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarnwick::web {

struct SearchParams {
    std::optional<std::string> q;
    std::optional<std::uint64_t> page;
    std::optional<std::uint64_t> page_size;
    std::optional<bool> js;

    // Reads the query string (the request target after "?", without it).
    // Keys other than q, page, page_size and js are ignored. The error text is
    // the detail of the 400 reply, e.g. "duplicate field `q`".
    static Result<SearchParams> from_query(std::string_view query);

    bool operator==(const SearchParams&) const = default;
};

}  // namespace tarnwick::web

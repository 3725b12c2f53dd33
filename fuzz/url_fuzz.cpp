// The URL parser: the first line is parsed on its own and as a base for the rest.
#include "fuzz_support.hpp"
#include "net/url.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    auto [first, rest] = fuzz::split_first_line(fuzz::as_text(data, size));

    auto base = parse_url(first);
    if (base) {
        // A serialisation parses back to itself.
        std::string href(base->href());
        auto again = parse_url(href);
        if (!again || again->href() != href) fuzz::property_failed("href parses back to itself");
        (void)base->host();
        (void)base->port_text();
        (void)url_for_log(href);
    }
    auto relative = parse_url(rest, base ? &*base : nullptr);
    if (relative) (void)relative->hostname();
    (void)is_absolute_url(rest);
    return 0;
}

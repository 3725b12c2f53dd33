// robots.txt matching: the first line is the path, the rest the robots text.
#include "fetch/robots.hpp"
#include "fuzz_support.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    auto [path, robots] = fuzz::split_first_line(fuzz::as_text(data, size));

    (void)robots_allowed(robots, "tarnwick", path);
    (void)robots_allowed_url(robots, "tarnwick", path);
    // Not idempotent on purpose: a stray "%" stays, so "%%61" becomes "%a", which
    // a second pass reads as an escape. What it must give is printable ASCII.
    for (unsigned char c : robots_normalise(path))
        if (c <= 0x20 || c >= 0x7f) fuzz::property_failed("normalised paths are printable ASCII");
    return 0;
}

// A Chrome Bookmarks file's text.
#include "fuzz_support.hpp"
#include "importer/chrome.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = tarnwick::parse_chrome_bookmarks(tarnwick::fuzz::as_text(data, size));
    // A failed parse must carry a non-empty error text; successful results are not inspected by
    // this target.
    if (!r && r.error().empty()) tarnwick::fuzz::property_failed("a failure has a text");
    return 0;
}

// HTML to Markdown.
#include "fetch/markdown.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tarnwick::html_to_markdown(tarnwick::fuzz::as_text(data, size));
    return 0;
}

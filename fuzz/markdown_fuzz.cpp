// HTML to Markdown: whatever the bytes (broken sequences and NUL bytes mixed
// in), the Markdown is valid UTF-8, as read directly and as the fetcher hands
// it over.
#include "common/text.hpp"
#include "fetch/markdown.hpp"
#include "fuzz_support.hpp"

#include <string>

namespace {

void check(std::string_view html) {
    auto md = tarnwick::html_to_markdown(html);
    if (md && !tarnwick::is_valid_utf8(*md)) tarnwick::fuzz::property_failed("Markdown is not valid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = tarnwick::fuzz::as_text(data, size);
    check(raw);
    check(tarnwick::to_utf8_lossy(raw));
    // The same bytes with a NUL after every third one.
    std::string spread;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        spread += raw[i];
        if (i % 3 == 2) spread += '\0';
    }
    check(tarnwick::to_utf8_lossy(spread));
    return 0;
}

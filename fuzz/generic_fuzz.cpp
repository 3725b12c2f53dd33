// The Generic engine's extraction: the first line is the selector, the rest the page.
#include "fuzz_support.hpp"
#include "search/engines.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    auto [selector, page] = fuzz::split_first_line(fuzz::as_text(data, size));
    GenericSettings settings{"Fuzz", "http://fuzz.invalid/?q={}", std::string(selector)};
    auto r = extract_generic_results(page, settings);
    if (r) {
        if (r->empty() || r->size() > 10) fuzz::property_failed("one to ten results");
        for (const auto& item : *r)
            if (!item.url.starts_with("http")) fuzz::property_failed("result addresses begin with \"http\"");
    }
    return 0;
}

// The query string of the search routes and the form-urlencoded reader.
#include "fuzz_support.hpp"
#include "net/async_http.hpp"
#include "net/form_urlencoded.hpp"
#include "web/search_params.hpp"
#include "common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwick;
    std::string_view text = fuzz::as_text(data, size);

    // The same bytes feed all three readers, so one input exercises each. A decoded q passes only
    // when valid_utf8_prefix spans its whole length.
    auto params = web::SearchParams::from_query(text);
    if (params && params->q && valid_utf8_prefix(*params->q) != params->q->size())
        fuzz::property_failed("q is valid UTF-8");

    for (const auto& [name, value] : parse_form_urlencoded(text)) {
        if (valid_utf8_prefix(name) != name.size() || valid_utf8_prefix(value) != value.size())
            fuzz::property_failed("decoded pairs are valid UTF-8");
    }
    // The pieces of split_form_urlencoded are checked by length alone: their names and values
    // together must not exceed the input's length.
    std::size_t covered = 0;
    for (const auto& piece : split_form_urlencoded(text)) covered += piece.name.size() + piece.value.size();
    if (covered > text.size()) fuzz::property_failed("pieces lie within the input");
    return 0;
}

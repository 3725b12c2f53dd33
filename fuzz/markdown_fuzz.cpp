// HTML to Markdown: whatever the bytes (broken sequences and NUL bytes mixed
// in), the Markdown is valid UTF-8, as read directly and as the fetcher hands
// it over; and a body decoded in its charset (chosen by the first byte, or
// declared in the bytes themselves) is valid UTF-8 or refused.
#include "common/text.hpp"
#include "fetch/charset.hpp"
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
    static const char* const kTypes[] = {"text/html",
                                         "text/html; charset=windows-1252",
                                         "text/html; charset=gbk",
                                         "text/html; charset=shift_jis",
                                         "text/html; charset=utf-16be",
                                         "text/plain; charset=x-user-defined",
                                         "text/html; charset=iso-8859-16",
                                         "text/html; charset=euc-kr"};
    if (!raw.empty()) {
        const char* type = kTypes[static_cast<unsigned char>(raw[0]) % (sizeof kTypes / sizeof *kTypes)];
        auto text = tarnwick::decode_page_text(type, raw.substr(1));
        if (text && !tarnwick::is_valid_utf8(*text)) tarnwick::fuzz::property_failed("decoded body is not valid UTF-8");
        if (text) check(*text);
    }
    return 0;
}

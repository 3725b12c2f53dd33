/*
 * Decodes application/x-www-form-urlencoded text. split_form_urlencoded cuts the input into
 * undecoded name and value views, form_urlencoded_decode turns each side into UTF-8 text, and
 * parse_form_urlencoded chains the two into owned pairs.
 */
#include "net/form_urlencoded.hpp"

#include "net/url_detail.hpp"
#include "common/text.hpp"

namespace tarnwick {

namespace {

// Gives the value of one hex digit of either case, or -1, which tells the caller to keep the "%"
// as it is.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string form_urlencoded_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    // Set once any decoded byte is 0x80 or above, so output that is pure ASCII skips the UTF-8
    // check.
    bool high = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        }
        high |= static_cast<unsigned char>(c) >= 0x80;
        bytes.push_back(c);
    }
    if (!high || is_valid_utf8(bytes)) return bytes;
    std::string repaired;
    repaired.reserve(bytes.size() + 8);
    append_utf8_lossy(repaired, bytes);
    return repaired;
}

std::vector<FormPiece> split_form_urlencoded(std::string_view input) {
    std::vector<FormPiece> out;
    std::size_t start = 0;
    // The <= lets a trailing "&" end the loop after one empty piece. For "a=1&", start reaches 4,
    // which equals the size, so the piece is empty and skipped, and then start becomes 5.
    while (start <= input.size()) {
        std::size_t amp = input.find('&', start);
        if (amp == std::string_view::npos) amp = input.size();
        const std::string_view piece = input.substr(start, amp - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos)
                out.push_back({piece, {}});
            else
                out.push_back({piece.substr(0, eq), piece.substr(eq + 1)});
        }
        start = amp + 1;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const FormPiece& p : split_form_urlencoded(input))
        out.emplace_back(form_urlencoded_decode(p.name), form_urlencoded_decode(p.value));
    return out;
}

}  // namespace tarnwick

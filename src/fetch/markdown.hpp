// HTML to Markdown over the modest (myhtml) HTML5 parser.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarnwick {

// Converts an HTML document (UTF-8; a declared charset is not looked at) to
// Markdown: headings, paragraphs, lists, links, images, emphasis, code, block
// quotations and tables. Scripts, styles, templates, SVG and the head are left
// out. Markdown characters in page text are escaped. The error is the parser's.
Result<std::string> html_to_markdown(std::string_view html);

}  // namespace tarnwick

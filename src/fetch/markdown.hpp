// HTML to Markdown over the modest (myhtml) HTML5 parser.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tarnwick {

// Converts an HTML document (UTF-8; a declared charset is not looked at: the
// fetcher decodes the body first) to CommonMark with GFM tables: headings,
// paragraphs, lists, links, images, emphasis, code, block quotations and tables
// of inline cells (a layout table's cells are written as their blocks).
// Scripts, styles, templates, SVG and the head are left out; a formula gives
// its alternative text. Markdown characters in page text are escaped, and
// emphasis is written only where a CommonMark reader can open and close it.
// The error is the parser's.
Result<std::string> html_to_markdown(std::string_view html);

}  // namespace tarnwick

// HTML to Markdown: the output of a few small pages, and hostile content.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cpu_cost.hpp"
#include "common/text.hpp"
#include "fetch/markdown.hpp"

namespace tarnwick {
namespace {

// Converts one page and records a failure when the result is an error, streaming the message only
// when there is one. An error yields "<error>", so the caller's comparison fails visibly instead
// of dereferencing a failed result.
std::string md(const std::string& html) {
    auto r = html_to_markdown(html);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? *r : std::string("<error>");
}

// One page with many element kinds. The expected text shows that the head's title, style and
// script leave no output, and neither do template, noscript and svg. The empty b, the empty link,
// the empty h2 and the empty third list item vanish too.
TEST(Markdown, ArticlePage) {
    const std::string html = R"HTML(<!doctype html><html><head><title>T</title><style>p{color:red}</style>
<script>var x = "<p>no</p>";</script></head>
<body>
<h1>Main   <em>Title</em></h1>
<p>Some <strong>bold</strong> and <i> italic </i> text with a <a href="https://ex.com/a b(c)">link *here*</a>.
Line two<br>after break.</p>
<ul><li>one</li><li>two <ul><li>nested</li><li><p>para in item</p><p>second para</p></li></ul></li><li></li></ul>
<ol start="3"><li>three</li><li>four</li></ol>
<blockquote><p>Quote one</p><blockquote>Inner</blockquote></blockquote>
<pre><code class="language-cpp">int main() {
  return `0`;
}
</code></pre>
<p>Inline <code>a`b</code> code and <code>x</code>.</p>
<table><caption>Cap</caption><thead><tr><th>A</th><th>B|C</th></tr></thead>
<tbody><tr><td>1</td><td><b>2</b><br>x</td><td>extra</td></tr></tbody></table>
<p># not heading, 1. not list, - not item, &lt;script&gt;alert(1)&lt;/script&gt;</p>
<hr><p><img src="/i.png" alt="an [image]"> <b></b><a href="x"></a> end</p>
<h2></h2>
<template><p>hidden</p></template><noscript>enable js</noscript><svg><text>vector</text></svg>
</body></html>)HTML";
    // Reading the expected text: the br becomes two trailing spaces and a newline, which is a hard
    // break. Spaces and parentheses in the link target are percent-encoded. The third cell in the
    // body row gets an empty header cell. The pipe in a header is escaped, and a br inside a cell
    // becomes a space. A code span holding a backtick is fenced with two backticks.
    const std::string expected = R"MD(# Main *Title*

Some **bold** and *italic* text with a [link \*here\*](https://ex.com/a%20b%28c%29). Line two  
after break.

- one
- two
  - nested

  - para in item

    second para

3. three
4. four

> Quote one
>
> > Inner

```cpp
int main() {
  return `0`;
}
```

Inline ``a`b`` code and `x`.

Cap

| A | B\|C |  |
| --- | --- | --- |
| 1 | **2** x | extra |

\# not heading, 1. not list, - not item, \<script\>alert(1)\</script\>

---

![an \[image\]](/i.png) end)MD";
    // Exact comparison: any change to spacing, blank lines or escaping in the converter shows up
    // here.
    EXPECT_EQ(md(html), expected);
}

// Table-driven cases, each a minimal page with its exact Markdown output.
TEST(Markdown, SmallPages) {
    struct Case {
        const char* name;
        const char* html;
        const char* markdown;
    };
    // The "pre without code child" case shows that leading spaces and blank lines inside a pre
    // survive. The charset case shows that the bytes are passed through as UTF-8 even though the
    // meta tag declares another encoding.
    const Case cases[] = {
        {"empty document", "", ""},
        {"text only", "just   some\n text", "just some text"},
        {"entities decoded", "<p>a &amp; b &copy; &#x41;</p>", "a & b \xC2\xA9 A"},
        {"headings of every level", "<h3>Three</h3><h6>Six</h6>", "### Three\n\n###### Six"},
        {"block inside heading stays on its line", "<h2>a<div>b</div></h2>", "## a b"},
        {"emphasis spaces moved outside", "a<b> x </b>b", "a **x** b"},
        {"strike", "<del>gone</del>", "~~gone~~"},
        {"link with title text and nested emphasis", "<a href=\"/p?q=1\">see <em>this</em></a>",
         "[see *this*](/p?q=1)"},
        {"anchor without href is text", "<a name=\"x\">plain</a>", "plain"},
        {"image inside link", "<a href=\"/x\"><img src=\"a.png\" alt=\"A\"></a>", "[![A](a.png)](/x)"},
        {"code block with tildes and fence inside", "<pre>```\ncode\n```</pre>", "````\n```\ncode\n```\n````"},
        {"pre without code child", "<pre>\n  indented\n\n  kept</pre>", "```\n  indented\n\n  kept\n```"},
        {"list inside quote", "<blockquote><ul><li>a</li><li>b</li></ul></blockquote>", "> - a\n> - b"},
        {"code block inside list item", "<ul><li>x<pre>y\nz</pre></li></ul>", "- x\n\n  ```\n  y\n  z\n  ```"},
        {"item starting with a list", "<ul><li><ul><li>in</li></ul></li></ul>", "-\n  - in"},
        {"table without header row", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
         "| a | b |\n| --- | --- |\n| c |"},
        {"list and code inside a cell",
         "<table><tr><td>x</td><td><ul><li>a</li><li>b</li></ul><pre>c|d</pre></td></tr>"
         "<tr><td>y</td><td>z</td></tr></table>",
         "x\n\n- a\n- b\n\n```\nc|d\n```\n\ny\n\nz"},
        {"line-start markers escaped", "<p>+ plus</p><p>&gt; gt</p><p>2024. year</p><p>== eq</p>",
         "\\+ plus\n\n\\> gt\n\n2024\\. year\n\n\\== eq"},
        {"definition list", "<dl><dt>Term</dt><dd>Meaning</dd></dl>", "Term\nMeaning"},
        {"declared charset ignored", "<meta charset=\"iso-8859-1\"><p>caf\xC3\xA9</p>", "caf\xC3\xA9"},
    };
    // The case name is streamed so that a failure identifies which row broke.
    for (const Case& c : cases) EXPECT_EQ(md(c.html), c.markdown) << c.name;
}

// Every fault found by rendering the converter's output with a CommonMark reader
// and comparing with what a browser shows, each with its smallest page.
TEST(Markdown, ReaderSeesWhatThePageShows) {
    // Same shape as the previous table: name, input page, expected Markdown.
    struct Case {
        const char* name;
        const char* html;
        const char* markdown;
    };
    // Emphasis markers are dropped where CommonMark's flanking rules would stop a reader from
    // opening or closing them, as in "Note:text". Pipes in a cell's image or link target become
    // %7C, while outside a table they are left alone. A start number longer than nine digits turns
    // the list into bullets with an escaped number, because CommonMark allows at most nine digits.
    const Case cases[] = {
        // Layout tables: their cells' blocks in document order.
        {"layout table of blocks",
         "<table><tr><td><h2>Layout heading</h2><p>Para one.</p><ul><li>item</li></ul></td></tr></table>",
         "## Layout heading\n\nPara one.\n\n- item"},
        {"code listing with a line-number gutter",
         "<table><tr><td class=\"gutter\"><pre>1\n2</pre></td><td class=\"code\"><pre>line one\nline "
         "two</pre></td></tr></table>",
         "```\n1\n2\n```\n\n```\nline one\nline two\n```"},
        {"one column", "<table><tr><td>a</td></tr><tr><td>b</td></tr></table>", "a\n\nb"},
        {"one row", "<table><tr><th>A</th><td>b <b>c</b></td></tr></table>", "A\n\nb **c**"},
        {"two paragraphs in a cell",
         "<table><tr><td><p>p1</p><p>p2</p></td><td>x</td></tr><tr><td>y</td><td>z</td></tr></table>",
         "p1\n\np2\n\nx\n\ny\n\nz"},
        {"nested table",
         "<table><tr><td><table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table></td></tr></table>",
         "| a | b |\n| --- | --- |\n| c | d |"},
        {"quotation in a cell, in a list",
         "<ul><li><table><tr><td><blockquote>q</blockquote></td><td>r</td></tr></table></li></ul>", "- > q\n\n  r"},
        {"inline cells stay a pipe table",
         "<table><tr><td><p>one</p></td><td><i>two</i></td></tr><tr><td>3</td><td>4</td></tr></table>",
         "| one | *two* |\n| --- | --- |\n| 3 | 4 |"},
        // A "|" in a cell's link or image destination.
        {"pipe in a cell's image and link",
         "<table><tr><td><img src=\"x|y.gif\" alt=\"i\"></td><td>lost text</td></tr>"
         "<tr><td><a href=\"/a|b\">l|k</a></td><td>t</td></tr></table>",
         "| ![i](x%7Cy.gif) | lost text |\n| --- | --- |\n| [l\\|k](/a%7Cb) | t |"},
        {"pipe outside a table", "<a href=\"/a|b\">x</a>", "[x](/a|b)"},
        // Emphasis that a reader can open and close.
        {"no-break space at the start", "<strong>&nbsp;Priority:</strong> high", "\xC2\xA0**Priority:** high"},
        {"no-break space at the end", "<em>Title&nbsp;</em>text", "*Title*\xC2\xA0text"},
        {"ideographic space", "<b>\xE3\x80\x80x\xE3\x80\x80</b>", "\xE3\x80\x80**x**\xE3\x80\x80"},
        {"trailing line break", "<strong>text<br></strong>next", "**text**  \nnext"},
        {"adjacent runs of one kind", "<em>b</em><em>y</em>", "*by*"},
        {"adjacent code spans", "<code>x</code><code>y</code>", "`xy`"},
        {"closing marker before a letter after punctuation", "<b>Note:</b>text", "Note:text"},
        {"opening marker after a letter before punctuation", "a<b>(x)</b> b", "a(x) b"},
        {"markers that can flank stay", "<b>Note:</b> text, a<b>x</b>b", "**Note:** text, a**x**b"},
        {"runs close and open again at blocks", "<b><p>one</p><p>two</p></b>", "**one**\n\n**two**"},
        {"run across list items", "<b><ul><li>a</li><li>b</li></ul></b>", "- **a**\n- **b**"},
        {"nested run of one kind", "<b>a <strong>b</strong> c</b>", "**a b c**"},
        {"heading inside emphasis", "<b><h2>x</h2>y</b>", "## **x**\n\n**y**"},
        {"emphasis of spaces only", "x<b> &nbsp; </b>y", "x \xC2\xA0 y"},
        // Text that a reader would decode.
        {"entity-like text", "<p>&amp;copy; &amp;#169; &amp;#xA9; &amp; &amp;x</p>", "\\&copy; \\&#169; \\&#xA9; & &x"},
        {"entity-like text in alt and destination", "<img src=\"/i?a&amp;copy;=1\" alt=\"&amp;amp;\">",
         "![\\&amp;](/i?a\\&copy;=1)"},
        {"trailing hash in a heading", "<h2>Part #</h2><h3>#</h3><h4>C#</h4>", "## Part \\#\n\n### \\#\n\n#### C#"},
        {"ordered list start past nine digits", "<ol start=\"1000000000\"><li>one</li><li>two</li></ol>",
         "- 1000000000\\. one\n- 1000000001\\. two"},
        {"ordered list start of nine digits", "<ol start=\"999999999\"><li>one</li></ol>", "999999999. one"},
        // Words the index can find.
        {"formula text", "When <math><mi>a</mi><mo>\xE2\x89\xA0</mo><mn>0</mn></math>, there are",
         "When a \xE2\x89\xA0 0 , there are"},
        {"formula alttext", "<p>Let <math alttext=\"x^2\"><msup><mi>x</mi><mn>2</mn></msup></math> be</p>",
         "Let x^2 be"},
        {"formula TeX annotation",
         "<math><semantics><mrow><mi>x</mi></mrow><annotation encoding=\"application/x-tex\">\\alpha_1</annotation>"
         "</semantics></math>",
         "\\\\alpha\\_1"},
        {"formula without TeX leaves its annotations out",
         "<math><semantics><mi>y</mi><annotation-xml encoding=\"MathML-Content\"><ci>z</ci></annotation-xml>"
         "</semantics></math>",
         "y"},
        {"select options", "<select><option>Afghanistan</option><option>Albania</option></select>",
         "Afghanistan\nAlbania"},
        {"invisible characters inside words",
         "<p>Einmal\xC2\xADpasswort zero\xE2\x80\x8Bwidth word\xE2\x81\xA0joiner</p>",
         "Einmalpasswort zerowidth wordjoiner"},
    };
    // Each row is checked independently, so one failing case does not hide the others.
    for (const Case& c : cases) EXPECT_EQ(md(c.html), c.markdown) << c.name;
}

TEST(Markdown, HostileContent) {
    // A link target cannot break out of its parentheses or span lines.
    EXPECT_EQ(md("<a href=\"x)\n[y](javascript:alert(1)\">t</a>"), "[t](x%29[y]%28javascript:alert%281%29)");
    // Markdown and HTML syntax in text stays text.
    EXPECT_EQ(md("<p>*a* _b_ `c` [d](e) &lt;img src=x onerror=alert(1)&gt; \\</p>"),
              "\\*a\\* \\_b\\_ \\`c\\` \\[d\\](e) \\<img src=x onerror=alert(1)\\> \\\\");
    // NUL bytes and invalid UTF-8 do not stop the conversion.
    const char raw[] = "<p>a\0b \xFF\xFE c</p>";
    // Building from the array with an explicit length keeps the embedded NUL; constructing from
    // the char pointer alone would stop at it.
    std::string bad(raw, sizeof raw - 1);
    auto r = html_to_markdown(bad);
    ASSERT_TRUE(r.ok());
    // Only checks that text after the NUL and the invalid bytes still reaches the output.
    EXPECT_NE(r->find('c'), std::string::npos);
    // A wide row does not pad every other row: the output stays proportional.
    std::string wide = "<table><tr>";
    // A first row of 20000 cells followed by 20000 one-cell rows. Padding each row to the widest
    // would emit about 400 million cells.
    for (int i = 0; i < 20000; ++i) wide += "<td>";
    for (int i = 0; i < 20000; ++i) wide += "<tr><td>x";
    auto table = html_to_markdown(wide);
    ASSERT_TRUE(table.ok());
    // Two bounds: output stays under 40 times the input size and under one million bytes in
    // absolute terms.
    EXPECT_LT(table->size(), 40 * wide.size());
    EXPECT_LT(table->size(), 1'000'000u);
    // Unclosed and mismatched tags.
    EXPECT_EQ(md("<p><b><i>x</b></i> y<ul><li>z"), "***x*** y\n\n- z");
}

// Each opener is repeated 200000 times. The run must stay under two seconds of CPU time, keep the
// leading paragraph, and keep every line short.
TEST(Markdown, DeepNestingIsBounded) {
    // 200,000 nested elements: the parser is quadratic in nesting depth, so the
    // converter stops at a bounded depth instead of spinning for minutes.
    for (const char* open : {"<div>", "<blockquote><ul><li>", "<b><i><a href=x>", "<table><tr><td>"}) {
        // The leading paragraph sits before the nesting so the test can check that content ahead
        // of the depth cut is still emitted first.
        std::string html = "<p>start</p>";
        for (int i = 0; i < 200000; ++i) html += open;
        html += "deep";
        // Starting from an error means the ASSERT below fails if the lambda never assigns the
        // result.
        Result<std::string> r = make_error("not run");
        // thread_cpu_ms reports the time taken by the call in milliseconds, and the limit below is
        // checked against it.
        const double ms = testing_support::thread_cpu_ms([&] { r = html_to_markdown(html); });
        ASSERT_TRUE(r.ok()) << open;
        EXPECT_LT(ms, 2000) << open << ": " << ms << " ms of CPU time";
        // rfind with position 0 only matches at offset 0, so this checks that the output begins
        // with "start".
        EXPECT_EQ(r->rfind("start", 0), 0u) << open;
        // No output line grows with the nesting depth.
        std::istringstream lines(*r);
        // Every line is checked, so a quote or indent prefix that grew with depth would fail here
        // even when the total size looks fine.
        std::string line;
        while (std::getline(lines, line)) EXPECT_LT(line.size(), 200u) << open;
    }
    // Nested quotations below the limit keep their content, with a bounded prefix.
    std::string html;
    // A hundred levels stays below the depth bound, so the content must survive.
    for (int i = 0; i < 100; ++i) html += "<blockquote>";
    html += "inner";
    std::string out = md(html);
    EXPECT_NE(out.find("inner"), std::string::npos);
    // One "> " per level would already exceed 200 bytes, so staying under 100 shows the quote
    // prefix is capped.
    EXPECT_LT(out.size(), 100u);
}

// Each case pairs a byte string containing NULs and broken sequences with its exact output, which
// must also be valid UTF-8.
TEST(Markdown, NulBytesAmongBrokenSequencesGiveValidUtf8) {
    struct Case {
        std::string html, markdown;
    };
    // The lambda copies a string_view built from an sv literal, which keeps embedded NULs that a
    // plain C string would cut off.
    auto b = [](std::string_view s) { return std::string(s); };
    using namespace std::string_view_literals;
    // NULs are dropped, and each broken byte becomes the same three-byte sequence. Dropping the
    // NUL in "\xC3\0\xA9" does not rejoin the two halves: each still becomes its own replacement
    // sequence. In the last case the control bytes around the PNG signature collapse to spaces.
    const Case cases[] = {
        {b("\0\0\xFF\0\xFE"sv), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {b("\0\0abc\0def\0"sv), "abcdef"},
        {b("<p>a\0b</p><p>\xC3\0\xA9</p>"sv), "ab\n\n\xEF\xBF\xBD\xEF\xBF\xBD"},
        {b("<a href=\"/x\0y\">l\0i\0nk</a>"sv), "[link](/xy)"},
        {b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0"sv), "\xEF\xBF\xBDPNG \x1a IHDR\x01"},
    };
    // Both the exact text and a separate validity check are applied, so a case whose expected
    // string was itself wrong would still be caught.
    for (const Case& c : cases) {
        std::string out = md(c.html);
        EXPECT_EQ(out, c.markdown);
        // Holds even where the exact comparison above fails.
        EXPECT_TRUE(is_valid_utf8(out));
    }
}

// The unit "<div>w &amp; </b>" is 17 bytes long, so shifts 0 to 16 move the depth cut through
// every byte position of a unit.
TEST(Markdown, PageCutAtABoundEndsInWholeTags) {
    // Nested past the depth bound: the rest of the page is dropped, wherever the
    // cut falls in a unit (17 shifts cover every offset), without leaving half a
    // tag or entity as text.
    const std::string unit = "<div>w &amp; </b>";
    // Each iteration uses a fresh page whose only difference is the padding length.
    for (size_t shift = 0; shift < unit.size(); ++shift) {
        // Padding spaces inside the first paragraph shift every following unit by one byte per
        // iteration; the spaces themselves collapse in the output.
        std::string html = "<p>start" + std::string(shift, ' ') + "</p>";
        for (int i = 0; i < 6000; ++i) html += unit;
        std::string out = md(html);
        EXPECT_EQ(out.rfind("start", 0), 0u) << shift;
        // Six thousand units nest far past the bound; keeping less than half the input shows the
        // rest of the page was dropped.
        EXPECT_LT(out.size(), html.size() / 2) << shift;
        // A half tag left as text would appear as an escaped "\<" or a bare ">". Finding none of
        // the three characters shows the cut did not split a tag.
        EXPECT_EQ(out.find_first_of("<>\\"), std::string::npos) << shift << ": " << out.substr(out.size() - 40);
        // "&a" would be the start of "&amp;" left undecoded after the cut; a decoded unit yields
        // "& " and never matches.
        EXPECT_EQ(out.find("&a"), std::string::npos) << shift << ": " << out.substr(out.size() - 40);
    }
}

// 200000 small elements follow one paragraph; the node bound stops the tree before the closing
// paragraph.
TEST(Markdown, NodeCountIsBounded) {
    // A page of nothing but small elements: the tree stops growing after a few
    // hundred thousand nodes, so the end of the page is not reached.
    std::string html = "<p>first</p>";
    // Each "<i>w</i>" adds an element and a text node, so the tree reaches its node bound long
    // before the end.
    for (int i = 0; i < 200000; ++i) html += "<i>w</i>";
    html += "<p>last</p>";
    std::string out = md(html);
    // The page begins with "first", so this checks that output from before the bound comes out
    // first and in order.
    EXPECT_EQ(out.rfind("first", 0), 0u);
    // The final paragraph comes after the node bound, so it must be absent.
    EXPECT_EQ(out.find("last"), std::string::npos);
    // More than 100000 bytes kept shows that conversion does not stop early; it stops only at the
    // bound.
    EXPECT_GT(out.size(), 100000u);
}

}  // namespace
}  // namespace tarnwick

// HTML to Markdown throughput on a generated 1 MB article page, beside the HTML
// parse alone (the same parser, same mode), so the conversion's own share shows;
// and the decoding of the page body before it (UTF-8, and windows-1252 through
// ICU's converter).
//
//   build/markdown_bench            targets: >= 50 MB/s, and at most 2x the parse time
#include <benchmark/benchmark.h>
#include <myhtml/api.h>

#include <algorithm>
#include <random>
#include <string>

#include "fetch/charset.hpp"
#include "fetch/markdown.hpp"

namespace {

// Appends sections until the string reaches `target` bytes, checking only between sections, so the
// page overshoots by up to one section plus the footer added after the loop.
std::string make_page(size_t target) {
    static const char* words[] = {"search", "bookmark", "the", "of",  "and",  "robots", "markdown", "fetch",
                                  "page",   "index",    "a",   "to",  "in",   "query",  "result",   "tarnwick",
                                  "html",   "parser",   "is",  "for", "with", "local",  "history",  "engine"};
    // A fixed seed, so every run builds the same page and the parse and conversion benchmarks time
    // identical input.
    std::mt19937 rng(42);
    // A long-tailed pick: low indices are common.
    auto word = [&] {
        std::uniform_real_distribution<double> u(0, 1);
        double x = u(rng);
        // Squaring a uniform value in [0,1) skews the index toward 0 while keeping it below the 24
        // entries: x below 0.5 gives x*x*24 below 6, so half of all picks come from the first six
        // words.
        return words[static_cast<size_t>(x * x * (sizeof words / sizeof *words))];
    };
    auto sentence = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i) s += ' ';
            // Twenty equally likely kinds: kinds 0 to 3 (a link, strong, em or inline code) each
            // come about once in 20 words, and the other 16 in 20 are plain words.
            int kind = static_cast<int>(rng() % 20);
            if (kind == 0)
                s += std::string("<a href=\"https://example.com/") + word() + "?id=" + std::to_string(rng() % 1000) +
                     "\">" + word() + " " + word() + "</a>";
            else if (kind == 1)
                s += std::string("<strong>") + word() + "</strong>";
            else if (kind == 2)
                s += std::string("<em>") + word() + "</em>";
            else if (kind == 3)
                s += std::string("<code>") + word() + "()</code>";
            else
                s += word();
        }
        // Each sentence is one run of inline text ended by a period, with words separated by
        // single spaces.
        return s + ".";
    };
    std::string html =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bench page</title>"
        "<style>body{font-family:sans-serif}</style><script>var a = 1;</script></head><body>"
        "<nav><ul><li><a href=\"/\">Home</a></li><li><a href=\"/docs\">Docs</a></li></ul></nav><main>";
    int section = 0;
    while (html.size() < target) {
        ++section;
        html += "<section><h2>Section " + std::to_string(section) + " " + word() + "</h2>\n";
        for (int p = 0; p < 4; ++p) html += "<p>" + sentence(40 + static_cast<int>(rng() % 40)) + "</p>\n";
        html += "<ul>";
        for (int i = 0; i < 5; ++i) html += "<li>" + sentence(8) + "</li>";
        html += "</ul>\n<blockquote><p>" + sentence(20) + "</p></blockquote>\n";
        // A code block in every third section and a table in every fourth, so sections 12, 24 and
        // so on carry both.
        if (section % 3 == 0) {
            html += "<pre><code class=\"language-cpp\">";
            for (int i = 0; i < 8; ++i)
                html += "int f" + std::to_string(i) + "(int x) { return x &lt;&lt; " + std::to_string(i) + "; }\n";
            html += "</code></pre>\n";
        }
        if (section % 4 == 0) {
            html += "<table><thead><tr><th>Name</th><th>Value</th><th>Note</th></tr></thead><tbody>";
            for (int r = 0; r < 6; ++r)
                html += "<tr><td>" + std::string(word()) + "</td><td>" + std::to_string(rng() % 10000) + "</td><td>" +
                        sentence(5) + "</td></tr>";
            html += "</tbody></table>\n";
        }
        html += "<div class=\"meta\"><span>" + std::string(word()) + "</span> <span>" + word() +
                "</span></div></section>\n";
    }
    // The footer is appended after the size check, so its bytes count toward the page but never
    // stop the loop.
    html += "</main><footer><p>Footer &copy; 2026</p></footer></body></html>";
    return html;
}

const std::string& page() {
    // 1 << 20 asks for at least 1 MiB; the static local is built on the first call and every
    // benchmark after it reads the same string.
    static const std::string p = make_page(1 << 20);
    return p;
}

// The parse alone, the way the converter parses: one reused parser and tree per
// thread, the input fed in 64 KiB chunks.
void BM_ParseOnly(benchmark::State& state) {
    const std::string& html = page();
    // Parser and tree are created before the timed loop, so only the parse of each pass is
    // measured.
    myhtml_t* h = myhtml_create();
    myhtml_init(h, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
    myhtml_tree_t* tree = myhtml_tree_create();
    myhtml_tree_init(tree, h);
    for (auto _ : state) {
        // UTF-8 is declared at the start of each pass, before any chunk is fed.
        myhtml_encoding_set(tree, MyENCODING_UTF_8);
        // Fixed 65536-byte slices with a shorter last one: a 1,050,000-byte page goes in as 16
        // full chunks (1,048,576 bytes) and a final 1,424-byte chunk.
        for (size_t pos = 0; pos < html.size(); pos += 65536)
            myhtml_parse_chunk(tree, html.data() + pos, std::min<size_t>(65536, html.size() - pos));
        myhtml_parse_chunk_end(tree);
        benchmark::DoNotOptimize(myhtml_tree_get_document(tree));
        // Cleaning the tree lets the next pass reuse it instead of creating a new one.
        myhtml_tree_clean(tree);
    }
    myhtml_tree_destroy(tree);
    myhtml_destroy(h);
    // Bytes are counted as whole page passes, so this figure and the conversion's below compare as
    // throughputs on the same input.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_HtmlToMarkdown(benchmark::State& state) {
    const std::string& html = page();
    size_t out = 0;
    for (auto _ : state) {
        // Any conversion failure ends the benchmark with the returned message rather than timing
        // an error path.
        auto md = tarnwick::html_to_markdown(html);
        if (!md) {
            state.SkipWithError(md.error().message.c_str());
            return;
        }
        // Only the last output size is kept; reported beside the input size, the two counters show
        // how much the Markdown shrinks the page.
        out = md->size();
        benchmark::DoNotOptimize(md->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
    state.counters["html_bytes"] = static_cast<double>(html.size());
    state.counters["md_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_HtmlToMarkdown)->Unit(benchmark::kMillisecond);

// The content type comes from each BENCHMARK_CAPTURE and is passed with the page bytes to
// decode_page_text.
void BM_DecodePage(benchmark::State& state, const char* content_type) {
    const std::string& html = page();
    for (auto _ : state) {
        auto text = tarnwick::decode_page_text(content_type, html);
        if (!text) {
            state.SkipWithError(text.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(text->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK_CAPTURE(BM_DecodePage, utf8, "text/html; charset=utf-8")->Unit(benchmark::kMillisecond);
// The generated page holds only ASCII bytes, so both labels decode to the same text and the gap
// between the two cases is the cost of the path each label takes.
BENCHMARK_CAPTURE(BM_DecodePage, windows1252, "text/html; charset=windows-1252")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The page view model and its rendering through the two embedded templates.
#include "web/page.hpp"
#include "common/text.hpp"
#include "net/query_encode.hpp"

// mustache.hpp includes <iostream> but uses none of its streams; the header's
// guard keeps it out, and with it the static initialiser of the eight standard
// streams and their locale, which every start of the program would otherwise
// run. <istream> and <ostream> give mustache what it does use.
#include <istream>
#include <ostream>
#include <sstream>
#define _GLIBCXX_IOSTREAM 1
#include <kainjow/mustache.hpp>
#undef _GLIBCXX_IOSTREAM

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace tarnwick::web {

namespace mustache = kainjow::mustache;

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            case '/': out += "&#x2F;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string encode_uri_component(std::string_view text) {
    static constexpr EncodeSet kComponentSet = EncodeSet::all_but_alphanumeric("-_.!~*'()");
    return percent_encode(text, kComponentSet);
}

bool is_web_url(std::string_view url) {
    // A browser strips leading C0 controls and spaces and drops every tab and line
    // break before it reads the scheme.
    std::size_t i = 0;
    while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
    std::string scheme;
    for (; i < url.size() && scheme.size() < 6; ++i) {
        const char c = url[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        scheme += ascii_lower(c);
        if (c == ':') break;
    }
    return scheme == "http:" || scheme == "https:";
}

std::string format_page_time_ms(std::chrono::nanoseconds elapsed) {
    const double ms = std::chrono::duration<double>(elapsed).count() * 1000.0;
    return fmt::format("{:.1f}", ms);
}

std::vector<std::string> engine_labels(const std::vector<ExternalResult>& results) {
    std::vector<std::string> labels;
    labels.reserve(results.size());
    for (const auto& r : results) labels.push_back(r.engine);
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

void sort_shortcut_rows(std::vector<ShortcutRow>& rows) {
    std::sort(rows.begin(), rows.end(),
              [](const ShortcutRow& a, const ShortcutRow& b) { return a.trigger < b.trigger; });
}

namespace {

// "Page 2 of 3 - 45 results for "tea"".
std::string meta_line(const SearchContext& ctx) {
    std::string line;
    if (ctx.total_pages > 1) line = fmt::format("Page {} of {} - ", ctx.page, ctx.total_pages);
    line += fmt::format("{} result{} for \"{}\"", ctx.total_results, ctx.total_results == 1 ? "" : "s", ctx.query);
    return line;
}

std::string page_link(std::string_view query, std::uint64_t page) {
    return fmt::format("?q={}&page={}", encode_uri_component(query), page);
}

// Title, URL and description of one result item; every key is always set so that
// a lookup never falls through to the enclosing context.
mustache::data result_item(const std::string& title, const std::string& url,
                           const std::optional<std::string>& description) {
    mustache::data item{mustache::data::type::object};
    item.set("title", title);
    item.set("url", url);
    item.set("has_href", mustache::data{is_web_url(url)});
    const bool has_desc = description && !description->empty();
    item.set("has_description", mustache::data{has_desc});
    item.set("description", has_desc ? *description : std::string());
    return item;
}

mustache::data flag(bool b) { return mustache::data{b}; }

// A list for the template: the item `make` gives for each element, in order.
template <typename Range, typename Make>
mustache::data list_of(const Range& elements, Make make) {
    mustache::data list{mustache::data::type::list};
    for (const auto& e : elements) list.push_back(make(e));
    return list;
}

mustache::data search_data(const SearchContext& ctx) {
    mustache::data d{mustache::data::type::object};
    const bool has_query = !ctx.query.empty();
    d.set("query", ctx.query);
    d.set("has_query", flag(has_query));

    const bool has_results = ctx.total_results > 0;
    d.set("has_results", flag(has_results));
    d.set("meta", has_results ? meta_line(ctx) : std::string());

    d.set("bookmarks", list_of(ctx.bookmarks, [](const auto& bm) {
              auto item = result_item(bm.title, bm.url, bm.description);
              const bool has_tags = bm.tags && !bm.tags->empty();
              item.set("has_tags", flag(has_tags));
              item.set("tags", has_tags ? *bm.tags : std::string());
              return item;
          }));

    d.set("page", std::to_string(ctx.page));
    d.set("total_pages", std::to_string(ctx.total_pages));
    d.set("total_results", std::to_string(ctx.total_results));
    d.set("has_pagination", flag(ctx.total_pages > 1));
    d.set("has_prev", flag(ctx.page > 1));
    d.set("prev_link", ctx.page > 1 ? page_link(ctx.query, ctx.page - 1) : std::string());
    d.set("has_next", flag(ctx.page < ctx.total_pages));
    d.set("next_link", ctx.page < ctx.total_pages ? page_link(ctx.query, ctx.page + 1) : std::string());

    d.set("version", ctx.version);
    d.set("has_time", flag(!ctx.page_time_ms.empty()));
    d.set("page_time_ms", ctx.page_time_ms);

    d.set("has_external", flag(!ctx.external_results.empty()));
    d.set("external_results", list_of(ctx.external_results, [](const auto& r) {
              auto item = result_item(r.title, r.url, r.description);
              item.set("engine", r.engine);
              return item;
          }));

    d.set("has_engines", flag(!ctx.external_engines.empty()));
    d.set("external_engines", list_of(ctx.external_engines, [](const auto& name) {
              mustache::data e{mustache::data::type::object};
              e.set("name", name);
              return e;
          }));

    d.set("has_shortcuts", flag(!ctx.shortcuts.empty()));
    d.set("shortcuts", list_of(ctx.shortcuts, [](const auto& row) {
              mustache::data r{mustache::data::type::object};
              r.set("trigger", row.trigger);
              r.set("name", row.name);
              r.set("has_at", flag(row.has_at));
              return r;
          }));
    d.set("tagging_feature", flag(ctx.tagging_feature));
    return d;
}

// A parsed template. The inline style and script blocks hold no template tags, so
// they are cut out at parse time and copied through as they are: the template
// engine then walks only the parts that carry values.
struct PageTemplate {
    std::vector<std::unique_ptr<mustache::mustache>> parts;
    std::vector<std::string_view> statics;  // statics[i] follows parts[i]
    std::size_t size_hint = 0;
};

// The parsed templates of this thread (each server worker renders on its own
// thread); a template is parsed again after a failed render.
struct ThreadTemplates {
    std::unique_ptr<PageTemplate> index;
    std::unique_ptr<PageTemplate> opensearch;
};

// Splits the text at the contents of every <style> and <script> element that holds
// no "{{": pieces[0], static 0, pieces[1], static 1, ..., pieces[n].
void split_static_blocks(std::string_view text, std::vector<std::string_view>& pieces,
                         std::vector<std::string_view>& statics) {
    static constexpr std::pair<std::string_view, std::string_view> blocks[] = {{"<style>", "</style>"},
                                                                               {"<script>", "</script>"}};
    std::size_t from = 0;
    for (;;) {
        std::size_t best = std::string_view::npos, best_end = 0;
        for (const auto& [open, close] : blocks) {
            const std::size_t o = text.find(open, from);
            if (o == std::string_view::npos || o >= best) continue;
            const std::size_t c = text.find(close, o + open.size());
            if (c == std::string_view::npos) continue;
            const std::string_view inner = text.substr(o + open.size(), c - o - open.size());
            if (inner.find("{{") != std::string_view::npos) continue;
            best = o + open.size();
            best_end = c;
        }
        if (best == std::string_view::npos) break;
        pieces.push_back(text.substr(from, best - from));
        statics.push_back(text.substr(best, best_end - best));
        from = best_end;
    }
    pieces.push_back(text.substr(from));
}

Result<std::unique_ptr<mustache::mustache>> parse_piece(std::string_view text) {
    auto t = std::make_unique<mustache::mustache>(std::string(text));
    if (!t->is_valid()) return make_error(t->error_message());
    t->set_custom_escape([](const std::string& s) { return html_escape(s); });
    return t;
}

Result<std::unique_ptr<PageTemplate>> parse_template(std::string_view name) {
    const std::string_view text = embedded::file(name);
    if (text.empty()) return make_error(fmt::format("template '{}' not found", name));
    // The whole text must parse: a section may not be cut by a static block.
    auto whole = parse_piece(text);
    if (!whole) return whole.error();

    auto page = std::make_unique<PageTemplate>();
    page->size_hint = text.size() + text.size() / 2;
    std::vector<std::string_view> pieces;
    split_static_blocks(text, pieces, page->statics);
    for (std::string_view piece : pieces) {
        auto part = parse_piece(piece);
        if (!part) {  // a section spans a static block: render the whole text instead
            page->parts.clear();
            page->statics.clear();
            page->parts.push_back(std::move(whole.value()));
            return page;
        }
        page->parts.push_back(std::move(part.value()));
    }
    return page;
}

Result<std::string> render(std::string_view name, std::unique_ptr<PageTemplate>& slot, const mustache::data& data) {
    if (!slot) {
        auto parsed = parse_template(name);
        if (!parsed) return parsed.error();
        slot = std::move(parsed.value());
    }
    std::string out;
    out.reserve(slot->size_hint);
    const mustache::mustache::render_handler append = [&out](const std::string& piece) { out += piece; };
    for (std::size_t i = 0; i < slot->parts.size(); ++i) {
        auto& part = *slot->parts[i];
        part.render(data, append);
        if (!part.is_valid()) {
            Error e{part.error_message()};
            slot.reset();
            return e;
        }
        if (i < slot->statics.size()) out += slot->statics[i];
    }
    return out;
}

ThreadTemplates& thread_templates() {
    thread_local ThreadTemplates t;
    return t;
}

}  // namespace

Status<> check_template(std::string_view name) {
    auto parsed = parse_template(name);
    if (!parsed) return parsed.error();
    return Unit{};
}

Result<std::string> render_index(const IndexContext& ctx) {
    // Only these values exist on "/": every other one is missing and reads as false.
    mustache::data d{mustache::data::type::object};
    d.set("version", ctx.version);
    d.set("port", std::to_string(ctx.port));
    d.set("tagging_feature", flag(ctx.tagging_feature));
    return render("index.html", thread_templates().index, d);
}

Result<std::string> render_search(const SearchContext& ctx) {
    return render("index.html", thread_templates().index, search_data(ctx));
}

Result<std::string> render_opensearch(const OpenSearchContext& ctx) {
    mustache::data d{mustache::data::type::object};
    d.set("port", std::to_string(ctx.port));
    return render("opensearch.xml", thread_templates().opensearch, d);
}

}  // namespace tarnwick::web

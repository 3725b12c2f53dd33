// The Generic engine: a results page scraped with a CSS selector.
#include "search/engines.hpp"
#include "common/text.hpp"
#include "net/query_encode.hpp"

#include <modest/finder/finder.h>
#include <mycss/entry.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <myhtml/myhtml.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

namespace tarnwick {

namespace asio = boost::asio;

namespace {

// mycss keeps a stack of nested parsers (one entry per open function such as
// ":not(") and, when a selector holds a token it has to drop (",a", "a!b",
// "a>b"), reads the top of that stack while it is empty: the entry before the
// first, outside its allocation. The stack is given a slot of ours in front of
// it, so that read lands in memory we own (an entry that says "not local", as
// the library expects of an empty stack), and room enough that the library never
// reallocates it: a selector has at most kMaxSelectorParens "(", each of which
// pushes at most one entry.
constexpr std::size_t kMaxSelectorParens = 256;
constexpr std::size_t kParserStackSlots = 4 * kMaxSelectorParens;

// One parser and one selector parser per thread, made on first use.
struct ParserKit {
    myhtml_t* html = nullptr;
    mycss_t* css = nullptr;
    mycss_entry_t* css_entry = nullptr;
    modest_finder_t* finder = nullptr;
    bool ready = false;
    mycss_entry_parser_list_entry_t parser_stack[kParserStackSlots + 1] = {};
    mycss_entry_parser_list_entry_t* own_stack = nullptr;  // the library's, given back before it frees it
    std::size_t own_stack_size = 0;

    ParserKit() {
        html = myhtml_create();
        if (!html || myhtml_init(html, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK) return;
        css = mycss_create();
        if (!css || mycss_init(css) != MyCSS_STATUS_OK) return;
        css_entry = mycss_entry_create();
        if (!css_entry || mycss_entry_init(css, css_entry) != MyCSS_STATUS_OK) return;
        mycss_entry_parser_list_t* stack = css_entry->parser_list;
        if (!stack || stack->length != 0) return;
        own_stack = stack->list;
        own_stack_size = stack->size;
        stack->list = parser_stack + 1;
        stack->size = kParserStackSlots;
        finder = modest_finder_create_simple();
        ready = finder != nullptr;
    }
    ParserKit(const ParserKit&) = delete;
    ParserKit& operator=(const ParserKit&) = delete;
    ~ParserKit() {
        if (finder) modest_finder_destroy(finder, true);
        if (own_stack) {
            css_entry->parser_list->list = own_stack;
            css_entry->parser_list->size = own_stack_size;
        }
        if (css_entry) mycss_entry_destroy(css_entry, true);
        if (css) mycss_destroy(css, true);
        if (html) myhtml_destroy(html);
    }
};

ParserKit& kit() {
    thread_local ParserKit k;
    return k;
}

// Next node in document order within `root` (pre-order), or nullptr.
myhtml_tree_node_t* next_in_order(myhtml_tree_node_t* node, myhtml_tree_node_t* root) {
    if (auto* child = myhtml_node_child(node)) return child;
    while (node && node != root) {
        if (auto* next = myhtml_node_next(node)) return next;
        node = myhtml_node_parent(node);
    }
    return nullptr;
}

void collect_text(myhtml_tree_node_t* link, std::string& out) {
    for (auto* n = myhtml_node_child(link); n; n = next_in_order(n, link)) {
        if (myhtml_node_tag_id(n) == MyHTML_TAG__TEXT) {
            size_t len = 0;
            const char* t = myhtml_node_text(n, &len);
            if (t) out.append(t, len);
        }
    }
}

// The selector parser repairs much of what it cannot read; what it had to drop
// or could not place shows up as flags, untyped entries or empty selectors.
// The function pseudo-classes whose argument is itself a selector list. An
// unclosed one (":not(") leaves an empty selector in that list, on which the
// finder dereferences a null pointer.
bool has_selector_list_argument(const mycss_selectors_entry_t* entry) {
    if (entry->type != MyCSS_SELECTORS_TYPE_PSEUDO_CLASS_FUNCTION) return false;
    switch (entry->sub_type) {
        case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_NOT:
        case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_HAS:
        case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_MATCHES:
        case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_CURRENT:
        case MyCSS_SELECTORS_SUB_TYPE_PSEUDO_CLASS_FUNCTION_CONTAINS: return true;
        default: return false;
    }
}

std::optional<std::string> list_problem(const mycss_selectors_list_t* list) {
    if (list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) return "invalid selector";
    for (size_t i = 0; i < list->entries_list_length; ++i) {
        const mycss_selectors_entry_t* entry = list->entries_list[i].entry;
        if (!entry) return "empty selector in the list";
        for (; entry; entry = entry->next) {
            if (entry->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) return "invalid selector";
            if (entry->type == MyCSS_SELECTORS_TYPE_UNDEF) return "unexpected token";
            // A namespace bar without a name ("|", "*|") leaves the name empty.
            if (entry->type >= MyCSS_SELECTORS_TYPE_ELEMENT && entry->type <= MyCSS_SELECTORS_TYPE_ATTRIBUTE &&
                !entry->key)
                return "invalid selector";
            if (has_selector_list_argument(entry) && entry->value) {
                if (auto p = list_problem(static_cast<const mycss_selectors_list_t*>(entry->value))) return p;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> selector_problem(const mycss_selectors_list_t* list, mystatus_t status,
                                            std::string_view text) {
    if (text.find_first_not_of(" \t\r\n\f") == std::string_view::npos) return "empty selector";
    if (!list || status != MyCSS_STATUS_OK) return "unreadable selector";
    return list_problem(list);
}

struct TreeHolder {
    myhtml_tree_t* tree = nullptr;
    explicit TreeHolder(myhtml_t* html) {
        tree = myhtml_tree_create();
        if (tree && myhtml_tree_init(tree, html) != MyHTML_STATUS_OK) {
            myhtml_tree_destroy(tree);
            tree = nullptr;
        }
    }
    ~TreeHolder() {
        if (tree) myhtml_tree_destroy(tree);
    }
};

}  // namespace

EngineResult extract_generic_results(std::string_view body, const GenericSettings& settings) {
    ParserKit& k = kit();
    if (!k.ready) return make_error("read body failed: HTML parser unavailable");
    // Pages are read as UTF-8 whatever they declare; only broken ones (or ones
    // holding NUL) are copied.
    const std::optional<std::string> repaired = html_parser_text(body);
    const std::string_view text = repaired ? std::string_view(*repaired) : body;

    TreeHolder holder(k.html);
    if (!holder.tree) return make_error("read body failed: HTML parser unavailable");
    myhtml_parse(holder.tree, MyENCODING_UTF_8, text.data(), text.size());

    // No selector needs a "{", and mycss never returns from some texts with one,
    // even quoted (":not({", "a[t<t=\"{\"]a]"): refused before it is parsed.
    if (settings.selector.find('{') != std::string::npos)
        return make_error("bad selector: unexpected token in `" + settings.selector + "`");
    if (std::count(settings.selector.begin(), settings.selector.end(), '(') > std::ptrdiff_t{kMaxSelectorParens})
        return make_error("bad selector: more than " + std::to_string(kMaxSelectorParens) + " \"(\" in `" +
                          settings.selector + "`");
    mystatus_t status = MyCSS_STATUS_OK;
    mycss_selectors_t* selectors = mycss_entry_selectors(k.css_entry);
    mycss_selectors_list_t* list =
        mycss_selectors_parse(selectors, MyENCODING_UTF_8, settings.selector.data(), settings.selector.size(), &status);
    struct ListHolder {
        mycss_selectors_t* s;
        mycss_selectors_list_t* l;
        ~ListHolder() {
            if (l) mycss_selectors_list_destroy(s, l, true);
        }
    } list_holder{selectors, list};
    if (auto problem = selector_problem(list, status, settings.selector))
        return make_error("bad selector: " + *problem + " in `" + settings.selector + "`");

    myhtml_tree_node_t* document = myhtml_tree_get_document(holder.tree);
    myhtml_collection_t* found = nullptr;
    modest_finder_by_selectors_list(k.finder, document, list, &found);
    std::unordered_set<myhtml_tree_node_t*> matched;
    if (found) {
        for (size_t i = 0; i < found->length; ++i)
            if (found->list[i] != document) matched.insert(found->list[i]);
        myhtml_collection_destroy(found);
    }
    // The finder reports matches per selector of a list, maybe more than once:
    // the container is the first match in document order.
    myhtml_tree_node_t* container = nullptr;
    if (!matched.empty())
        for (auto* n = myhtml_node_child(document); n; n = next_in_order(n, document))
            if (matched.count(n)) {
                container = n;
                break;
            }
    if (!container) return make_error("no container matched");

    std::vector<ExternalResult> results;
    std::unordered_set<std::string> seen;
    for (auto* n = myhtml_node_child(container); n; n = next_in_order(n, container)) {
        if (myhtml_node_tag_id(n) != MyHTML_TAG_A) continue;
        myhtml_tree_attr_t* href_attr = myhtml_attribute_by_key(n, "href", 4);
        if (!href_attr) continue;
        size_t href_len = 0;
        const char* href_p = myhtml_attribute_value(href_attr, &href_len);
        std::string href = href_p ? std::string(href_p, href_len) : std::string();
        std::string raw;
        collect_text(n, raw);
        std::string_view title = trim_white_space(raw);
        if (title.size() <= 3 || !href.starts_with("http") || seen.count(href)) continue;
        if (results.size() == 10) break;
        seen.insert(href);
        ExternalResult r;
        r.title = std::string(title);
        r.url = std::move(href);
        r.engine = settings.name;
        results.push_back(std::move(r));
    }
    if (results.empty()) return make_error("no results found");
    return results;
}

asio::awaitable<EngineResult> search_generic(GenericSettings settings, std::string query,
                                             net::AsyncHttpClient& client) {
    std::string url = fill_template(settings.url_template, encode_query(query));
    net::HttpResult r = co_await client.get(std::move(url));
    if (!r) {
        const auto& e = r.error();
        co_return make_error((e.stage == net::HttpError::Stage::body ? "read body failed: " : "fetch failed: ") +
                             e.message);
    }
    co_return extract_generic_results(r->body, settings);
}

}  // namespace tarnwick

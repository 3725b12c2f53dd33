#include "search/shortcuts.hpp"

#include "common/overloaded.hpp"
#include "common/text.hpp"
#include "net/query_encode.hpp"
#include "search/public_hosts.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

namespace tarnwick {

namespace {

std::string https(std::string_view host) { return "https://" + std::string(host); }

std::string lower_case(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale "" gives language-neutral lower casing. If the map cannot be opened, the
    // text is returned unchanged.
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status)) return std::string(text);
    // The first attempt allows three bytes per input byte plus four. On overflow, n holds the
    // needed length and one retry with exactly that size follows.
    std::string out(text.size() * 3 + 4, '\0');
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(n), '\0');
        status = U_ZERO_ERROR;
        n = ucasemap_utf8ToLower(map.get(), out.data(), n, text.data(), static_cast<int32_t>(text.size()), &status);
    }
    // Any other failure also falls back to the unchanged text.
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The trigger of an engine's shortcut when its `shortcode` leaves it out, and the
// page a "!" shortcut opens: one branch per kind.
std::string default_trigger(const EngineConfig& engine) {
    return std::visit(overloaded{
                          [](const CratesIoEngine&) -> std::string { return "crates"; },
                          [](const SearXngEngine&) -> std::string { return "sx"; },
                          [](const WikipediaEngine& e) -> std::string {
                              // A language other than the default appends its code as given, so
                              // lang "fr" gives "wfr" unless "fr" is the default.
                              if (e.lang_or_default() == kDefaultWikipediaLang) return "w";
                              return "w" + *e.lang;
                          },
                          [](const MdnEngine& e) -> std::string {
                              if (e.locale_or_default() == kDefaultMdnLocale) return "mdn";
                              // Only the part before the first "-" is kept, so "pt-BR" gives
                              // "mdnpt". Two locales sharing that part, such as "pt-BR" and
                              // "pt-PT", get the same trigger and make build_shortcut_table fail
                              // unless one of them sets a shortcode.
                              return "mdn" + e.locale->substr(0, e.locale->find('-'));
                          },
                          [](const GenericEngine& e) -> std::string { return shortcut_slug(e.name); },
                      },
                      engine.kind);
}

std::string default_template(const EngineConfig& engine) {
    return std::visit(
        overloaded{
            [](const CratesIoEngine&) -> std::string { return https(public_hosts::kPackageRegistry) + "/search?q={}"; },
            [](const SearXngEngine& e) -> std::string { return std::string(e.base()) + "/search?q={}"; },
            [](const WikipediaEngine& e) -> std::string {
                return https(std::string(e.lang_or_default()) + "." + std::string(public_hosts::kWikipediaDomain)) +
                       "/w/index.php?search={}";
            },
            [](const MdnEngine& e) -> std::string {
                return https(public_hosts::kMdn) + "/" + std::string(e.locale_or_default()) + "/search?q={}";
            },
            [](const GenericEngine& e) -> std::string { return e.url; },
        },
        engine.kind);
}

}  // namespace

std::string shortcut_slug(std::string_view name) {
    std::string lower = lower_case(name);
    std::string out;
    out.reserve(lower.size());
    std::size_t i = 0;
    while (i < lower.size()) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(lower, i, cp);
        if (len == 0) {  // not UTF-8: counts as one non-alphanumeric character
            out += '-';
            ++i;
            continue;
        }
        auto c = static_cast<UChar32>(cp);
        // Kept are '-', alphabetic characters and every number category (Nd, Nl, No). Anything
        // else, spaces and punctuation included, becomes one '-'.
        bool keep = c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK);
        if (keep)
            out.append(lower, i, len);
        else
            out += '-';
        i += len;
    }
    // Runs of '-' are only trimmed at both ends, never merged: "My  Search!" gives "my--search". A
    // name with nothing kept gives an empty slug.
    std::size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    std::size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

Result<ShortcutTable> build_shortcut_table(const std::vector<EngineConfig>& engines,
                                           const std::vector<BangOverride>& bangs) {
    ShortcutTable table;
    for (std::size_t i = 0; i < engines.size(); ++i) {
        const EngineConfig& engine = engines[i];
        const EngineCommon& common = engine.common();
        // An engine with bangs turned off gets no entry, so neither "!" nor "@" reaches it. A bang
        // override can add its trigger back, but only as a bangs-only entry.
        if (!common.bang_enabled.value_or(kDefaultBangEnabled)) continue;
        std::string trigger = common.shortcode ? *common.shortcode : default_trigger(engine);
        std::string url = common.bang_url ? *common.bang_url : default_template(engine);
        std::string name(engine.display_name());
        // Only engine entries exist during this loop, so first.engine_index is always set here.
        // Triggers are compared byte for byte, and the first clash found stops the build.
        if (auto it = table.find(trigger); it != table.end()) {
            const Shortcut& first = it->second;
            return make_error(fmt::format(
                "Shortcode conflict: '{}' is used by engine {} ({}) and engine #{} ({}). Set `shortcode` on one "
                "of them to resolve.",
                trigger, first.engine_index.value_or(0), first.name, i, name));
        }
        table.emplace(trigger, Shortcut{i, trigger, std::move(url), std::move(name)});
    }
    // Overrides run after all engines and in list order, so a later override wins and an override
    // can change or remove an engine's entry. An entry it edits keeps its engine_index.
    for (const BangOverride& bang : bangs) {
        // Only an explicit enabled=false removes an entry; erasing a trigger that is not in the
        // table does nothing.
        if (bang.enabled && !*bang.enabled) {
            table.erase(bang.trigger);
            continue;
        }
        auto it = table.find(bang.trigger);
        // An unknown trigger becomes a bangs-only entry whose URL and name stay empty unless this
        // override supplies them.
        if (it == table.end()) it = table.emplace(bang.trigger, Shortcut{std::nullopt, bang.trigger, {}, {}}).first;
        if (bang.url) it->second.url = *bang.url;
        if (bang.name) it->second.name = *bang.name;
    }
    return table;
}

QueryAction parse_shortcut_query(std::string_view text, const ShortcutTable& table) {
    if (text.empty() || (text[0] != '!' && text[0] != '@')) return {QueryAction::Plain{}};
    const bool bang = text[0] == '!';
    std::string_view remainder = text.substr(1);
    std::string_view keyword = remainder;
    std::string_view rest;
    // Only the first space splits, so "!w  x" gives the keyword "w" and the rest " x".
    if (std::size_t space = remainder.find(' '); space != std::string_view::npos) {
        keyword = remainder.substr(0, space);
        rest = remainder.substr(space + 1);
    } else {
        // With no space, the rest is the empty view at the end of `text`, still pointing into it.
        rest = remainder.substr(remainder.size());
    }
    // A bare "!" or "@", or one followed directly by a space, is a plain query.
    if (keyword.empty() || table.empty()) return {QueryAction::Plain{}};
    auto it = table.find(keyword);
    if (it == table.end()) return {QueryAction::Plain{}};
    if (bang) return {QueryAction::Bang{it->second.url, rest}};
    // An "@" on a bangs-only entry has no engine to filter on, so the query stays plain.
    if (!it->second.engine_index) return {QueryAction::Plain{}};
    return {QueryAction::AtFilter{*it->second.engine_index, rest}};
}

std::string bang_redirect_url(std::string_view url_template, std::string_view rest) {
    return fill_template(url_template, encode_query(rest));
}

}  // namespace tarnwick

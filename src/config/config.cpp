// Loading config.toml into the configuration model.
#include "config/config.hpp"

#include "config/toml_report.hpp"
#include "common/fd_io.hpp"
#include "common/system_info.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

#include <toml++/toml.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick {

// ---------------------------------------------------------------------------
// Defaults and small accessors

TaggingConfig TaggingConfig::defaults() {
    // Only the listed fields are set from the kDefault constants; the rest keep their in-class
    // initial values.
    TaggingConfig t;
    t.enabled = kDefaultTaggingEnabled;
    t.threshold = kDefaultThreshold;
    t.onnx_model = std::string(kDefaultOnnxModel);
    t.truncation = kDefaultTruncation;
    t.max_tags = kDefaultMaxTags;
    t.reranker_enabled = kDefaultRerankerEnabled;
    t.reranker_model = std::string(kDefaultRerankerModel);
    t.tag_weight = kDefaultTagWeight;
    t.override_tags = kDefaultOverrideTags;
    return t;
}

// An unset model falls back to the default model name at each call.
std::string TaggingConfig::onnx_model_or_default() const {
    return onnx_model ? *onnx_model : std::string(kDefaultOnnxModel);
}

std::string TaggingConfig::reranker_model_or_default() const {
    return reranker_model ? *reranker_model : std::string(kDefaultRerankerModel);
}

WebConfig WebConfig::defaults() {
    WebConfig w;
    w.bind_address = std::string(kDefaultBindAddress);
    w.page_size = kDefaultPageSize;
    w.workers = kDefaultWorkers;
    return w;
}

// Each unset optional takes its default here; the casts to size_t assume values already read as
// unsigned.
WebSettings WebConfig::resolved() const {
    WebSettings s;
    s.bind_address = bind_address.value_or(std::string(kDefaultBindAddress));
    s.page_size = static_cast<std::size_t>(page_size.value_or(kDefaultPageSize));
    s.workers = static_cast<std::size_t>(workers.value_or(kDefaultWorkers));
    return s;
}

// Fixed notation never gives an exponent, and a whole number gets ".0": 3 becomes "3.0", 0.5 stays
// "0.5". 512 bytes holds the fixed form of the largest double, which has about 309 integer digits.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

// std::visit calls display_name on whichever engine kind is active.
std::string_view EngineConfig::display_name() const {
    return std::visit([](const auto& e) { return e.display_name(); }, kind);
}

const EngineCommon& EngineConfig::common() const {
    return std::visit([](const auto& e) -> const EngineCommon& { return e.common; }, kind);
}

EngineCommon& EngineConfig::common() {
    return std::visit([](auto& e) -> EngineCommon& { return e.common; }, kind);
}

// ---------------------------------------------------------------------------
// Default path

std::optional<std::filesystem::path> config_path_for(const std::optional<std::string>& home,
                                                     const std::optional<std::string>& xdg_config_home,
                                                     const std::optional<std::string>& user_db_home) {
    // HOME wins when it is set and not empty. The user database home is used next. Without either,
    // there is no path.
    std::string h;
    if (home && !home->empty()) {
        h = *home;
    } else if (user_db_home && !user_db_home->empty()) {
        h = *user_db_home;
    } else {
        return std::nullopt;
    }
    std::filesystem::path dir;
    // A relative XDG_CONFIG_HOME is ignored. For example, with home "/home/u" and no XDG value,
    // the path is "/home/u/.config/tarnwick/config.toml".
    if (xdg_config_home && !xdg_config_home->empty() && (*xdg_config_home)[0] == '/') {
        dir = *xdg_config_home;
    } else {
        dir = std::filesystem::path(h) / ".config";
    }
    return dir / "tarnwick" / "config.toml";
}

namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> find_config_path() {
    auto home = env("HOME");
    std::optional<std::string> db_home;
    // The password database is looked up only when HOME is missing or empty.
    if (!home || home->empty()) db_home = passwd_home_directory();
    return config_path_for(home, env("XDG_CONFIG_HOME"), db_home);
}

// ---------------------------------------------------------------------------
// Reading the TOML document into the model

namespace {

using config_detail::char_count;

// A reading failure: the problem and the key path it concerns.
struct Fail {
    std::string problem;
    std::string key;
};
using MaybeFail = Status<Fail>;

// Key path from the root: "default.web.page_size".
struct KeyPath {
    // Paths start at "default". child appends ".key" and index appends ".N", as in
    // "default.engines.0".
    std::string text = "default";
    KeyPath child(std::string_view k) const { return KeyPath{text + "." + std::string(k)}; }
    KeyPath index(std::size_t i) const { return KeyPath{text + "." + std::to_string(i)}; }
};

// Rust-style debug quoting of a string value.
std::string quote_string(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {
            cp = static_cast<unsigned char>(s[i]);
            len = 1;
        }
        if (cp == 0x22)
            out += "\\\"";
        else if (cp == 0x5C)
            out += "\\\\";
        else if (cp == '\n')
            out += "\\n";
        else if (cp == '\r')
            out += "\\r";
        else if (cp == '\t')
            out += "\\t";
        else if (cp == 0)
            out += "\\0";
        else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
            out.append(s.substr(i, len));
        i += len;
    }
    return out + "\"";
}

std::string found_of(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::integer: return fmt::format("signed int `{}`", n.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("float `{}`", float_text(n.as_floating_point()->get()));
        case toml::node_type::boolean: return n.as_boolean()->get() ? "bool true" : "bool false";
        case toml::node_type::string: return "string " + quote_string(n.as_string()->get());
        case toml::node_type::array: return "sequence";
        // Tables fall here, and so do TOML dates and times, which are all reported as "map".
        default: return "map";  // tables, and dates and times (read as structured values)
    }
}

Fail invalid_type(const toml::node& n, std::string_view expected, const KeyPath& at) {
    return Fail{fmt::format("invalid type: found {}, expected {}", found_of(n), expected), at.text};
}

Fail missing(std::string_view name, const KeyPath& at) {
    return Fail{fmt::format("missing field `{}`", name), at.text};
}

MaybeFail read(const toml::node& n, std::string& out, const KeyPath& at) {
    if (auto s = n.as_string()) {
        out = s->get();
        return Unit{};
    }
    return invalid_type(n, "a string", at);
}

MaybeFail read(const toml::node& n, bool& out, const KeyPath& at) {
    if (auto b = n.as_boolean()) {
        out = b->get();
        return Unit{};
    }
    return invalid_type(n, "a boolean", at);
}

MaybeFail read(const toml::node& n, std::uint64_t& out, const KeyPath& at) {
    if (auto i = n.as_integer()) {
        // A negative integer is the right type but the wrong value, so the message says "invalid
        // value" rather than "invalid type".
        if (i->get() < 0) return Fail{fmt::format("invalid value {}, expected usize", found_of(n)), at.text};
        out = static_cast<std::uint64_t>(i->get());
        return Unit{};
    }
    return invalid_type(n, "usize", at);
}

MaybeFail read(const toml::node& n, double& out, const KeyPath& at) {
    if (auto f = n.as_floating_point()) {
        out = f->get();
        return Unit{};
    }
    // An integer is accepted where a float is expected and converted to double.
    if (auto i = n.as_integer()) {
        out = static_cast<double>(i->get());
        return Unit{};
    }
    return invalid_type(n, "f64", at);
}

MaybeFail read(const toml::node& n, float& out, const KeyPath& at) {
    if (auto f = n.as_floating_point()) {
        // The nearest 32-bit value; beyond its range that is an infinity.
        double v = f->get();
        constexpr double kMax = std::numeric_limits<float>::max();
        // Any finite double beyond float's range becomes an infinity of the same sign, not an
        // undefined conversion.
        out = v > kMax    ? std::numeric_limits<float>::infinity()
              : v < -kMax ? -std::numeric_limits<float>::infinity()
                          : static_cast<float>(v);
        return Unit{};
    }
    if (auto i = n.as_integer()) {
        out = static_cast<float>(i->get());
        return Unit{};
    }
    return invalid_type(n, "f32", at);
}

template <typename T>
MaybeFail read(const toml::node& n, std::optional<T>& out, const KeyPath& at) {
    // The value is read into a temporary, so out is left as it was when the read fails.
    T v{};
    TW_TRY(read(n, v, at));
    out = std::move(v);
    return Unit{};
}

MaybeFail read(const toml::node& n, std::vector<std::string>& out, const KeyPath& at) {
    auto arr = n.as_array();
    if (!arr) return invalid_type(n, "a sequence", at);
    // The list is replaced, not extended. Each element's errors name its index path.
    out.clear();
    for (std::size_t i = 0; i < arr->size(); ++i) {
        std::string s;
        TW_TRY(read((*arr)[i], s, at.index(i)));
        out.push_back(std::move(s));
    }
    return Unit{};
}

MaybeFail read(const toml::node& n, TagDef& out, const KeyPath& at) {
    auto t = n.as_table();
    if (!t) return invalid_type(n, "struct TagDef", at);
    // Keys other than name, examples and negatives are ignored; negatives may be absent.
    bool has_name = false, has_examples = false;
    for (auto&& [k, v] : *t) {
        auto key = k.str();
        if (key == "name") {
            TW_TRY(read(v, out.name, at.child(key)));
            has_name = true;
        } else if (key == "examples") {
            TW_TRY(read(v, out.examples, at.child(key)));
            has_examples = true;
        } else if (key == "negatives") {
            TW_TRY(read(v, out.negatives, at.child(key)));
        }
    }
    // When both are absent, name is the one reported.
    if (!has_name) return missing("name", at);
    if (!has_examples) return missing("examples", at);
    return Unit{};
}

MaybeFail read(const toml::node& n, std::vector<TagDef>& out, const KeyPath& at) {
    auto arr = n.as_array();
    if (!arr) return invalid_type(n, "a sequence", at);
    out.clear();
    for (std::size_t i = 0; i < arr->size(); ++i) {
        TagDef d;
        TW_TRY(read((*arr)[i], d, at.index(i)));
        out.push_back(std::move(d));
    }
    return Unit{};
}

MaybeFail read(const toml::node& n, TaggingConfig& out, const KeyPath& at) {
    auto t = n.as_table();
    if (!t) return invalid_type(n, "struct TaggingConfig", at);
    // The section starts from the defaults, so absent keys keep them. Unknown keys are skipped
    // without error.
    out = TaggingConfig::defaults();
    for (auto&& [k, v] : *t) {
        auto key = k.str();
        auto p = at.child(key);
        if (key == "enabled")
            TW_TRY(read(v, out.enabled, p));
        else if (key == "threshold")
            TW_TRY(read(v, out.threshold, p));
        else if (key == "onnx_model")
            TW_TRY(read(v, out.onnx_model, p));
        else if (key == "truncation")
            TW_TRY(read(v, out.truncation, p));
        else if (key == "max_tags")
            TW_TRY(read(v, out.max_tags, p));
        else if (key == "reranker_enabled")
            TW_TRY(read(v, out.reranker_enabled, p));
        else if (key == "reranker_model")
            TW_TRY(read(v, out.reranker_model, p));
        else if (key == "tag_weight")
            TW_TRY(read(v, out.tag_weight, p));
        else if (key == "override_tags")
            TW_TRY(read(v, out.override_tags, p));
        else if (key == "tags")
            TW_TRY(read(v, out.tags, p));
    }
    return Unit{};
}

MaybeFail read(const toml::node& n, WebConfig& out, const KeyPath& at) {
    auto t = n.as_table();
    if (!t) return invalid_type(n, "struct WebConfig", at);
    // Unlike tagging, this starts empty: absent fields stay unset, and resolved() supplies their
    // defaults later.
    out = WebConfig{};
    for (auto&& [k, v] : *t) {
        auto key = k.str();
        auto p = at.child(key);
        if (key == "bind_address")
            TW_TRY(read(v, out.bind_address, p));
        else if (key == "page_size")
            TW_TRY(read(v, out.page_size, p));
        else if (key == "workers")
            TW_TRY(read(v, out.workers, p));
    }
    return Unit{};
}

MaybeFail read(const toml::node& n, BangOverride& out, const KeyPath& at) {
    auto t = n.as_table();
    if (!t) return invalid_type(n, "struct BangOverride", at);
    // Only trigger is required; url, name and enabled keep their initial values when absent.
    bool has_trigger = false;
    for (auto&& [k, v] : *t) {
        auto key = k.str();
        auto p = at.child(key);
        if (key == "trigger") {
            TW_TRY(read(v, out.trigger, p));
            has_trigger = true;
        } else if (key == "url")
            TW_TRY(read(v, out.url, p));
        else if (key == "name")
            TW_TRY(read(v, out.name, p));
        else if (key == "enabled")
            TW_TRY(read(v, out.enabled, p));
    }
    if (!has_trigger) return missing("trigger", at);
    return Unit{};
}

// One field of an engine variant: its own fields, then the common ones. Problems
// are reported at the entry itself.
struct FieldSink {
    // Every problem inside an engine entry is reported at the entry's own path, not at the key's
    // child path.
    const KeyPath& at;
    std::vector<std::string> seen;

    template <typename T>
    MaybeFail field(std::string_view key, std::string_view want, const toml::node& v, T& out) {
        // A call whose key does not match does nothing. A match records the key so that require()
        // can see it.
        if (key != want) return Unit{};
        seen.emplace_back(key);
        return read(v, out, at);
    }
    bool has(std::string_view key) const {
        for (auto& s : seen)
            if (s == key) return true;
        return false;
    }
};

MaybeFail read_common(FieldSink& f, std::string_view key, const toml::node& v, EngineCommon& c) {
    TW_TRY(f.field(key, "timeout_secs", v, c.timeout_secs));
    TW_TRY(f.field(key, "shortcode", v, c.shortcode));
    TW_TRY(f.field(key, "bang_enabled", v, c.bang_enabled));
    TW_TRY(f.field(key, "bang_url", v, c.bang_url));
    return Unit{};
}

// Reading one kind's own fields (the common ones come with each), one overload
// per kind: read(EngineConfig) below calls it for the kind that `type` names.
struct EngineFields {
    FieldSink f;
    const toml::table& table;

    // Calls own(key, value) for every key but `type`, then the common fields.
    template <typename Own>
    MaybeFail each(EngineCommon& common, Own&& own) {
        // Every key but "type" is offered to both the kind's own fields and the common ones; at
        // most one of them matches. A key that neither knows is skipped without error.
        for (auto&& [k, v] : table) {
            std::string_view key = k.str();
            if (key == "type") continue;
            TW_TRY(own(key, v));
            TW_TRY(read_common(f, key, v, common));
        }
        return Unit{};
    }
    MaybeFail require(std::initializer_list<std::string_view> keys) {
        // Keys are checked in the order given, so the first missing one is the one reported.
        for (std::string_view key : keys)
            if (!f.has(key)) return missing(key, f.at);
        return Unit{};
    }
};

MaybeFail read_kind(EngineFields& r, CratesIoEngine& e) {
    return r.each(e.common, [&](std::string_view key, const toml::node& v) { return r.f.field(key, "url", v, e.url); });
}
MaybeFail read_kind(EngineFields& r, SearXngEngine& e) {
    TW_TRY(r.each(e.common, [&](std::string_view key, const toml::node& v) {
        return r.f.field(key, "instance", v, e.instance);
    }));
    return r.require({"instance"});
}
MaybeFail read_kind(EngineFields& r, WikipediaEngine& e) {
    return r.each(e.common,
                  [&](std::string_view key, const toml::node& v) { return r.f.field(key, "lang", v, e.lang); });
}
MaybeFail read_kind(EngineFields& r, MdnEngine& e) {
    return r.each(e.common,
                  [&](std::string_view key, const toml::node& v) { return r.f.field(key, "locale", v, e.locale); });
}
MaybeFail read_kind(EngineFields& r, GenericEngine& e) {
    TW_TRY(r.each(e.common, [&](std::string_view key, const toml::node& v) -> MaybeFail {
        TW_TRY(r.f.field(key, "name", v, e.name));
        TW_TRY(r.f.field(key, "url", v, e.url));
        return r.f.field(key, "selector", v, e.selector);
    }));
    return r.require({"name", "url", "selector"});
}

// The kind whose kType is `type`, read; false when no kind has that type.
template <std::size_t... I>
bool read_engine_of_type(std::string_view type, EngineFields& r, EngineConfig& out, MaybeFail& status,
                         std::index_sequence<I...>) {
    // Each alternative's kType is compared in turn, and the || fold stops at the first match.
    // status carries that kind's read result, and out.kind is replaced only when the read
    // succeeded.
    auto try_kind = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        using Kind = std::variant_alternative_t<K, EngineConfig::Variant>;
        if (type != Kind::kType) return false;
        Kind e;
        status = read_kind(r, e);
        if (status) out.kind = std::move(e);
        return true;
    };
    return (try_kind(std::integral_constant<std::size_t, I>{}) || ...);
}

// "`crates_io`, `searxng`, ...": every kind's type, in the variant's order.
template <std::size_t... I>
std::string engine_type_list(std::index_sequence<I...>) {
    std::string out;
    ((out += (I == 0 ? "`" : ", `"), out += std::variant_alternative_t<I, EngineConfig::Variant>::kType, out += "`"),
     ...);
    return out;
}

MaybeFail read(const toml::node& n, EngineConfig& out, const KeyPath& at) {
    auto t = n.as_table();
    if (!t) return invalid_type(n, "internally tagged enum EngineConfig", at);
    // A missing type is reported at the entry, and a non-string type at its "type" child.
    const toml::node* type = t->get("type");
    if (!type) return missing("type", at);
    auto type_text = type->as_string();
    if (!type_text) return invalid_type(*type, "variant identifier", at.child("type"));
    constexpr auto kinds = std::make_index_sequence<std::variant_size_v<EngineConfig::Variant>>{};
    EngineFields r{FieldSink{at, {}}, *t};
    MaybeFail status = Unit{};
    if (!read_engine_of_type(type_text->get(), r, out, status, kinds))
        return Fail{
            fmt::format("unknown variant: found `{}`, expected `one of {}`", type_text->get(), engine_type_list(kinds)),
            at.child("type").text};
    return status;
}

template <typename T>
MaybeFail read_list(const toml::node& n, std::vector<T>& out, const KeyPath& at) {
    auto arr = n.as_array();
    if (!arr) return invalid_type(n, "a sequence", at);
    out.clear();
    for (std::size_t i = 0; i < arr->size(); ++i) {
        // Each element is a fresh T, so fields absent from one entry never carry over from the one
        // before.
        T item;
        TW_TRY(read((*arr)[i], item, at.index(i)));
        out.push_back(std::move(item));
    }
    return Unit{};
}

MaybeFail read_root(const toml::table& root, Config& out) {
    KeyPath at;
    // Root keys go to their sections; unknown keys are ignored, and absent sections keep what the
    // Config was built with.
    for (auto&& [k, v] : root) {
        auto key = k.str();
        auto p = at.child(key);
        if (key == "tagging")
            TW_TRY(read(v, out.tagging, p));
        else if (key == "exclude_urls")
            TW_TRY(read(v, out.exclude_urls, p));
        else if (key == "engines")
            TW_TRY(read_list(v, out.engines, p));
        else if (key == "bangs")
            TW_TRY(read_list(v, out.bangs, p));
        else if (key == "db_path")
            TW_TRY(read(v, out.db_path, p));
        else if (key == "web")
            TW_TRY(read(v, out.web, p));
    }
    return Unit{};
}

std::string suffix(std::string_view source) { return fmt::format(" in {} TOML file", source); }

}  // namespace

Result<Config> parse_config_text(std::string_view text, std::string_view source_display) {
    // The UTF-8 check runs first, so the parser and quote_string only ever see well-formed text.
    if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8\n" + suffix(source_display));
    // The parser recurses once per level of nesting: a deep document is refused
    // before it gets there.
    if (std::size_t at = config_detail::find_deep_nesting(text); at != std::string_view::npos) {
        // The offset of the deep nesting is turned into a line and column, so the report points at
        // that place in the text.
        std::size_t line = 0, column = 0;
        config_detail::line_and_column(text, at, line, column);
        return make_error(config_detail::toml_report(text, line, column, 1,
                                                     fmt::format("keys and values nested more than {} levels deep",
                                                                 config_detail::kMaxNesting)) +
                          suffix(source_display));
    }
    toml::table root;
    try {
        root = toml::parse(text, std::string_view{});
    } catch (const toml::parse_error& e) {
        std::size_t line = e.source().begin.line, column = e.source().begin.column;
        std::size_t width = 1;
        std::string message(e.description());
        // For a redefinition, find_duplicate_key may give a better place, width and message. When
        // it finds nothing, the parser's own position is kept with width 1.
        if (message.find("cannot redefine") != std::string::npos) {
            config_detail::DuplicateKey dup;
            bool header = message.find("table header") != std::string::npos;
            if (config_detail::find_duplicate_key(text, line, column, header, dup)) {
                line = dup.line;
                column = dup.column;
                width = dup.width;
                message = dup.message;
            }
        }
        return make_error(config_detail::toml_report(text, line, column, width, message) + suffix(source_display));
    }
    Config cfg;
    if (auto read = read_root(root, cfg); !read) {
        const Fail& fail = read.error();
        // The message reads like "invalid type: found string \"x\", expected usize for key
        // \"default.web.page_size\"", followed by the source suffix.
        return make_error(fmt::format("{} for key \"{}\"", fail.problem, fail.key) + suffix(source_display));
    }
    return cfg;
}

// ---------------------------------------------------------------------------
// Loading a file

namespace {

namespace fs = std::filesystem;

std::size_t component_count(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

// The path of the file shown in messages: relative to the working directory when
// that form has fewer components.
std::string source_display(const fs::path& file, const fs::path& cwd) {
    if (!cwd.empty()) {
        fs::path rel = file.lexically_relative(cwd);
        // The relative form is used only when it is shorter. For file /home/u/p/config.toml and
        // cwd /home/u/p, it is "config.toml". A form that climbs with ".." is usually longer, so
        // the full path stays.
        if (!rel.empty() && component_count(rel) < component_count(file)) return rel.string();
    }
    return file.string();
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Reads the whole file; on failure the error is the system's description. At most
// kMaxConfigBytes are taken: a longer file (or an endless one, such as some
// procfs entries that report a size of 0) is a read failure.
Result<std::string> read_file(const fs::path& p) {
    // O_CLOEXEC keeps the descriptor from leaking into child processes.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(std::strerror(errno));
    std::string out;
    const int err = read_all(fd, kMaxConfigBytes, out);
    ::close(fd);
    // read_all reports a file over the limit as EFBIG; the message adds the limit in MiB by
    // shifting by 20 bits.
    if (err == EFBIG)
        return make_error(fmt::format("{} (more than {} MiB)", std::strerror(EFBIG), kMaxConfigBytes >> 20));
    if (err != 0) return make_error(std::strerror(err));
    return out;
}

}  // namespace

ConfigLoad load_config_file(const fs::path& path) {
    ConfigLoad result{Config::defaults(), std::nullopt};
    std::error_code ec;
    // A path that does not exist, or whose check fails, gives the defaults with no warning.
    if (!fs::exists(path, ec) || ec) return result;

    fs::path cwd = fs::current_path(ec);
    if (ec) cwd.clear();
    fs::path file;
    // An absolute path is used only when it is a regular file. A relative path is tried against
    // the working directory and each of its ancestors, and the first regular file wins. For
    // example, cwd /a/b and "c.toml" try /a/b/c.toml, then /a/c.toml, then /c.toml.
    if (path.is_absolute()) {
        if (is_regular(path)) file = path;
    } else if (!cwd.empty()) {
        for (fs::path dir = cwd;; dir = dir.parent_path()) {
            fs::path candidate = (dir / path).lexically_normal();
            if (is_regular(candidate)) {
                file = candidate;
                break;
            }
            // The root is its own parent, which ends the climb.
            if (dir == dir.parent_path()) break;
        }
    }
    // For example, an existing directory at the path also lands here, so no warning is given.
    if (file.empty()) return result;  // no regular file: an empty document

    // File names reach the terminal: their control characters are escaped.
    std::string shown = escape_controls(source_display(file, cwd));
    std::string error;
    if (auto text = read_file(file); !text) {
        error = text.error().message + "\n" + suffix(shown);
    } else {
        auto parsed = parse_config_text(*text, shown);
        if (parsed) {
            result.config = std::move(*parsed);
            return result;
        }
        error = std::move(parsed.error().message);
    }
    // On any read or parse failure, the config stays at its defaults and only the warning is
    // filled in. The path is shown as given, with its control characters escaped.
    result.warning =
        fmt::format("Warning: failed to parse config file {}: {}\n", escape_controls(path.string()), error);
    return result;
}

Config Config::load_from(const fs::path& path) {
    auto loaded = load_config_file(path);
    if (loaded.warning) {
        // The warning goes to stderr and is flushed at once. The config is returned even when
        // loading failed.
        std::fwrite(loaded.warning->data(), 1, loaded.warning->size(), stderr);
        std::fflush(stderr);
    }
    return std::move(loaded.config);
}

}  // namespace tarnwick

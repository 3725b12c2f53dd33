// The JSON Schema of the configuration types.
//
// Every object schema is written with its members in one fixed order ("$schema",
// "title", "description", "default", "type", "format", "enum", "allOf", "oneOf",
// "minimum", "items", "required", "properties", "definitions"), and its
// "properties" sorted by name, so printing keeps insertion order.
#include "config/schema.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick {

namespace {

using json = nlohmann::ordered_json;

// One schema object, filled member by member and emitted in the fixed order.
struct Schema {
    // Each field stays unset unless a builder fills it, and to_json emits only the set ones. There
    // is no field for "$schema", "title" or "definitions": only the root object built in
    // Config::json_schema carries those.
    std::optional<std::string> description;
    std::optional<json> default_value;
    std::optional<json> type;
    std::optional<std::string> format;
    std::optional<json> enum_values;
    std::optional<std::string> all_of_ref;
    std::optional<json> one_of;
    std::optional<double> minimum;
    std::optional<json> items;
    std::optional<std::vector<std::string>> required;
    std::optional<std::map<std::string, json>> properties;  // sorted by name

    // ordered_json keeps insertion order, so the order of these checks is the member order in the
    // printed schema. Moving one reorders every object in the output.
    json to_json() const {
        json j = json::object();
        if (description) j["description"] = *description;
        if (default_value) j["default"] = *default_value;
        if (type) j["type"] = *type;
        if (format) j["format"] = *format;
        if (enum_values) j["enum"] = *enum_values;
        // Unlike ref(), all_of_ref holds the full "#/definitions/..." path, and it is wrapped as a
        // one-element allOf array rather than a bare "$ref". This lets the property keep its own
        // description beside the reference.
        if (all_of_ref) j["allOf"] = json::array({json{{"$ref", *all_of_ref}}});
        if (one_of) j["oneOf"] = *one_of;
        if (minimum) j["minimum"] = *minimum;
        if (items) j["items"] = *items;
        // A sorted copy is emitted, so callers may list required keys in any order. For example,
        // engine_variant appends "type" after "instance", and the output is still
        // ["instance","type"].
        if (required) {
            auto r = *required;
            std::sort(r.begin(), r.end());
            j["required"] = r;
        }
        if (properties) {
            json p = json::object();
            // properties is a std::map, so keys come out sorted by name whatever order the
            // builders inserted them in.
            for (auto& [k, v] : *properties) p[k] = v;
            j["properties"] = p;
        }
        return j;
    }
};

// A two-element type array such as ["string","null"], which accepts an explicit null as well as
// the typed value.
json nullable(std::string_view type) { return json::array({type, "null"}); }
// Prefixes the name with "#/definitions/". collect_refs strips that same prefix, so
// Config::json_schema can find the definition to build.
json ref(std::string_view name) { return json{{"$ref", "#/definitions/" + std::string(name)}}; }
json string_items() { return json{{"type", "string"}}; }

Schema described(std::string description) {
    Schema s;
    s.description = std::move(description);
    return s;
}

// With no default_value the "default" member is omitted altogether. Passing json(nullptr) instead
// emits "default": null, so callers choose between the two.
Schema optional_of(std::string_view type, std::optional<json> default_value = std::nullopt) {
    Schema s;
    s.default_value = std::move(default_value);
    s.type = nullable(type);
    return s;
}

// Adds format "uint" and minimum 0 on top of a nullable integer with the given default.
Schema optional_uint(json default_value) {
    Schema s = optional_of("integer", std::move(default_value));
    s.format = "uint";
    s.minimum = 0.0;
    return s;
}

// Takes the Schema by value, so a caller can reuse one base Schema for several properties (as
// GenericEngine does with `text`) without the descriptions leaking between them.
json with_description(Schema s, std::string description) {
    s.description = std::move(description);
    return s.to_json();
}

// The variant of EngineConfig with tag `tag`: the tag object joined with the
// variant's own and common properties.
json engine_variant(std::string description, std::string_view tag, std::map<std::string, json> own,
                    std::vector<std::string> required) {
    Schema v;
    v.description = std::move(description);
    v.type = "object";
    std::map<std::string, json> props = std::move(own);
    // The shared engine keys are assigned after the variant's own, so an own property with one of
    // these names would be overwritten here.
    props["bang_enabled"] = optional_of("boolean", json(nullptr)).to_json();
    props["bang_url"] = optional_of("string", json(nullptr)).to_json();
    props["shortcode"] = optional_of("string", json(nullptr)).to_json();
    Schema timeout = optional_of("number", json(nullptr));
    timeout.format = "float";
    props["timeout_secs"] = timeout.to_json();
    // A single-value enum pins `type` to this variant's tag, which is what lets oneOf pick exactly
    // one alternative.
    Schema type;
    type.type = "string";
    type.enum_values = json::array({tag});
    props["type"] = type.to_json();
    // "type" is always required. For crates_io, which passes no required keys, the result is just
    // ["type"].
    required.push_back("type");
    v.required = std::move(required);
    v.properties = std::move(props);
    return v.to_json();
}

// Collects the "$ref" names used anywhere in j.
void collect_refs(const json& j, std::set<std::string>& out) {
    // Walks objects and arrays depth-first. A "$ref" string is recorded, not descended into, and
    // scalars are ignored.
    if (j.is_object()) {
        for (auto& [k, v] : j.items()) {
            if (k == "$ref" && v.is_string()) {
                std::string r = v.get<std::string>();
                const std::string prefix = "#/definitions/";
                // Only local references of the form "#/definitions/Name" are recorded, stored as
                // "Name". Any other "$ref" is skipped.
                if (r.rfind(prefix, 0) == 0) out.insert(r.substr(prefix.size()));
            } else {
                collect_refs(v, out);
            }
        }
    } else if (j.is_array()) {
        for (auto& v : j) collect_refs(v, out);
    }
}

}  // namespace

json BangOverride::json_schema() {
    Schema s = described("User-defined override or addition to auto-generated shortcuts.");
    s.type = "object";
    s.required = std::vector<std::string>{"trigger"};
    std::map<std::string, json> p;
    // `enabled` gets "default": null, while `name` and `url` are built without a default and carry
    // no "default" member.
    p["enabled"] = with_description(optional_of("boolean", json(nullptr)),
                                    "Set to `false` to suppress an auto-generated shortcut.");
    p["name"] = with_description(optional_of("string"), "Optional display name override.");
    Schema trigger;
    trigger.type = "string";
    p["trigger"] = with_description(trigger, "The trigger keyword (e.g. \"w\" for !w).");
    p["url"] = with_description(optional_of("string"), "Optional override URL template with `{}` placeholder.");
    s.properties = std::move(p);
    return s.to_json();
}

namespace {

// Each engine kind's entry of the schema: one overload per kind.
json engine_schema(std::type_identity<CratesIoEngine>) {
    // crates_io needs no keys besides `type`, so its required list is empty here; `url` stays
    // optional.
    return engine_variant(std::string(kPackageRegistryName) + " registry (public or private)", CratesIoEngine::kType,
                          {{"url", optional_of("string", json(nullptr)).to_json()}}, {});
}
json engine_schema(std::type_identity<SearXngEngine>) {
    Schema text;
    text.type = "string";
    return engine_variant("SearXNG meta-search engine", SearXngEngine::kType, {{"instance", text.to_json()}},
                          {"instance"});
}
json engine_schema(std::type_identity<WikipediaEngine>) {
    return engine_variant("Wikipedia search (language-specific)", WikipediaEngine::kType,
                          {{"lang", with_description(optional_of("string", json(nullptr)),
                                                     "Language code (e.g. \"en\", \"fr\", \"de\"). Defaults to \"" +
                                                         std::string(kDefaultWikipediaLang) + "\" if omitted.")}},
                          {});
}
json engine_schema(std::type_identity<MdnEngine>) {
    return engine_variant("MDN Web Docs search (language-specific)", MdnEngine::kType,
                          {{"locale", with_description(optional_of("string", json(nullptr)),
                                                       "Locale code (e.g. \"en-US\", \"fr\", \"de\"). Defaults to \"" +
                                                           std::string(kDefaultMdnLocale) + "\" if omitted.")}},
                          {});
}
json engine_schema(std::type_identity<GenericEngine>) {
    Schema text;
    text.type = "string";
    return engine_variant(
        "Generic HTML-scraped search engine (configurable URL + CSS selector)", GenericEngine::kType,
        {{"name", with_description(text, "Display name for this engine (e.g. \"DuckDuckGo\", \"Stack Overflow\").")},
         {"selector", with_description(text, "CSS selector targeting the result container.")},
         {"url", with_description(text, "URL template with `{}` placeholder for the query.")}},
        {"name", "selector", "url"});
}

// Expands one engine_schema call per alternative of EngineConfig::Variant. The comma fold runs
// left to right, so oneOf lists the kinds in variant order (crates_io, searxng, wikipedia, mdn,
// generic). An alternative without an engine_schema overload fails to compile.
template <std::size_t... I>
json engine_schemas(std::index_sequence<I...>) {
    json variants = json::array();
    (variants.push_back(engine_schema(std::type_identity<std::variant_alternative_t<I, EngineConfig::Variant>>{})),
     ...);
    return variants;
}

}  // namespace

json EngineConfig::json_schema() {
    Schema s = described("Configuration for a single search engine instance.");
    // The index sequence spans every alternative, so a kind added to Variant appears in oneOf with
    // no change here.
    s.one_of = engine_schemas(std::make_index_sequence<std::variant_size_v<Variant>>{});
    return s.to_json();
}

json TagDef::json_schema() {
    Schema s = described(
        "A named tag with positive and negative example texts for semantic similarity.\n\n# Example\n\n"
        "```cpp tarnwick::TagDef tag{\"rust\", {\"borrow checker lifetimes\", \"cargo workspaces\"}, {}}; "
        "assert(tag.name == \"rust\"); ```");
    s.type = "object";
    // `negatives` is left out of required and instead documents an empty-array default.
    s.required = std::vector<std::string>{"name", "examples"};
    std::map<std::string, json> p;
    Schema list;
    list.type = "array";
    list.items = string_items();
    p["examples"] = with_description(list, "Positive example phrases that exemplify this tag.");
    Schema name;
    name.type = "string";
    p["name"] = with_description(name, "The tag label (e.g. \"rust\", \"web\").");
    Schema negatives = list;
    negatives.default_value = json::array();
    p["negatives"] = with_description(negatives, "Negative example phrases that should NOT match this tag.");
    s.properties = std::move(p);
    return s.to_json();
}

json TaggingConfig::json_schema() {
    // Each default below is dereferenced from defaults(), so this relies on defaults() setting
    // every optional field that is read. The schema defaults therefore come from the same values
    // the loader applies.
    const TaggingConfig d = TaggingConfig::defaults();
    Schema s = described("Tagging-specific configuration options.");
    s.type = "object";
    std::map<std::string, json> p;
    p["enabled"] =
        with_description(optional_of("boolean", *d.enabled),
                         fmt::format("Whether auto-tagging is enabled (default: {}).", kDefaultTaggingEnabled));
    p["max_tags"] = with_description(optional_uint(*d.max_tags),
                                     fmt::format("Max tags to assign per bookmark (default: {}).", kDefaultMaxTags));
    p["onnx_model"] = with_description(optional_of("string", *d.onnx_model),
                                       "ONNX embedding model name (default: \"" + *d.onnx_model + "\").");
    p["override_tags"] = with_description(optional_of("boolean", *d.override_tags),
                                          "If true, use only user-provided [[tags]] and ignore built-in tag defaults.");
    p["reranker_enabled"] = with_description(
        optional_of("boolean", *d.reranker_enabled),
        fmt::format("Whether to use the cross-encoder reranker (default: {}).", kDefaultRerankerEnabled));
    p["reranker_model"] =
        with_description(optional_of("string", *d.reranker_model),
                         "Cross-encoder reranker model code (default: \"" + *d.reranker_model + "\").");
    Schema weight = optional_of("number", *d.tag_weight);
    weight.format = "double";
    p["tag_weight"] = with_description(
        weight, fmt::format("Weight multiplier for the tags column in FTS5 search ranking (default: {}).",
                            float_text(kDefaultTagWeight)));
    Schema tags;
    tags.type = "array";
    tags.items = ref("TagDef");
    p["tags"] = with_description(tags,
                                 "Custom tag definitions. If non-empty and `override_tags` is false, these replace "
                                 "the hardcoded defaults (nested under `[tagging]` in TOML).");
    Schema threshold = optional_of("number", *d.threshold);
    threshold.format = "double";
    p["threshold"] = with_description(
        threshold, fmt::format("Tagging threshold (0.0 to 1.0, default: {}).", float_text(kDefaultThreshold)));
    p["truncation"] = with_description(
        optional_uint(*d.truncation),
        fmt::format("Max characters to use from page content for tagging (default: {}).", kDefaultTruncation));
    s.properties = std::move(p);
    return s.to_json();
}

json WebConfig::json_schema() {
    Schema s = described("Web server configuration options.");
    s.type = "object";
    std::map<std::string, json> p;
    // Unlike [tagging], the [web] keys show "default": null in the schema. Their real defaults
    // from config/defaults.hpp appear only in the description text.
    p["bind_address"] = with_description(optional_of("string", json(nullptr)),
                                         fmt::format("Server bind address (default: \"{}\").", kDefaultBindAddress));
    p["page_size"] = with_description(optional_uint(json(nullptr)),
                                      fmt::format("Results per page (default: {}).", kDefaultPageSize));
    p["workers"] = with_description(optional_uint(json(nullptr)), fmt::format("{} worker threads (default: {}).",
                                                                              kHttpFrameworkName, kDefaultWorkers));
    s.properties = std::move(p);
    return s.to_json();
}

json Config::json_schema() {
    std::map<std::string, json> p;
    Schema bangs;
    bangs.type = "array";
    bangs.items = ref("BangOverride");
    p["bangs"] = with_description(bangs, "User-defined shortcut overrides and additions.");
    p["db_path"] = with_description(optional_of("string", json(nullptr)), "Default bookmark database path.");
    Schema engines;
    engines.type = "array";
    engines.items = ref("EngineConfig");
    p["engines"] = with_description(engines, "Per-engine configuration. Each entry defines an enabled search engine.");
    Schema exclude = optional_of("array", json(nullptr));
    exclude.items = string_items();
    p["exclude_urls"] = with_description(exclude, "Hostnames to exclude from content fetching.");
    Schema tagging;
    // allOf points at the full definition path; collect_refs matches it by the same prefix, so
    // TaggingConfig and WebConfig get definitions.
    tagging.all_of_ref = "#/definitions/TaggingConfig";
    p["tagging"] = with_description(
        tagging, "Tagging-specific configuration (always present; defaults apply when `[tagging]` is absent).");
    Schema web;
    web.all_of_ref = "#/definitions/WebConfig";
    p["web"] =
        with_description(web, "Web server configuration (always present; defaults apply when `[web]` is absent).");

    // Each named type's schema is built once, when a reference to it first appears.
    const std::map<std::string, std::function<json()>> named = {
        {"BangOverride", &BangOverride::json_schema},
        {"EngineConfig", &EngineConfig::json_schema},
        {"TagDef", &TagDef::json_schema},
        {"TaggingConfig", &TaggingConfig::json_schema},
        {"WebConfig", &WebConfig::json_schema},
    };
    // A worklist over referenced names. It starts with the four names referenced by the top-level
    // properties and grows as built schemas reveal more, for example TagDef, which is found only
    // inside TaggingConfig's schema.
    std::map<std::string, json> definitions;
    std::set<std::string> pending;
    for (auto& [k, v] : p) collect_refs(v, pending);
    // pending is a std::set, so names are taken in sorted order. TagDef is added after
    // TaggingConfig has been removed, and is then built before WebConfig.
    while (!pending.empty()) {
        std::string name = *pending.begin();
        pending.erase(pending.begin());
        // This check skips names already built, so each type's schema is built at most once. A
        // name absent from `named` is dropped silently and gets no definition.
        if (definitions.count(name) || !named.count(name)) continue;
        json schema = named.at(name)();
        collect_refs(schema, pending);
        definitions.emplace(name, std::move(schema));
    }

    // The root members are inserted in the fixed order: "$schema", "title", "description", "type",
    // "properties", "definitions".
    json root = json::object();
    root["$schema"] = "http://json-schema.org/draft-07/schema#";
    root["title"] = "Config";
    root["description"] =
        "Application configuration loaded from the TOML config file.\n\n"
        "Every configuration type derives its schema description, so the full schema can be printed via "
        "`tarnwick config-schema`.\n\n# Example\n\n"
        "```cpp auto config = tarnwick::Config::load(); auto engines = config.engines; "
        "fmt::print(\"{} engines enabled\", engines.size()); ```";
    root["type"] = "object";
    json props = json::object();
    for (auto& [k, v] : p) props[k] = v;
    root["properties"] = props;
    json defs = json::object();
    // definitions is a std::map, so definitions print alphabetically no matter the order in which
    // the worklist built them.
    for (auto& [k, v] : definitions) defs[k] = v;
    root["definitions"] = defs;
    return root;
}

// A two-space-indented dump. Because every object above is an ordered_json filled in a fixed
// order, the text is the same on every call.
std::string config_schema_text() { return Config::json_schema().dump(2); }

}  // namespace tarnwick

// The configuration model and its loading from config.toml.
#pragma once

#include "common/result.hpp"
#include "config/defaults.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick {

struct TagDef {
    std::string name;
    std::vector<std::string> examples;
    std::vector<std::string> negatives;

    static nlohmann::ordered_json json_schema();

    bool operator==(const TagDef&) const = default;
};

struct TaggingConfig {
    std::optional<bool> enabled;
    std::optional<double> threshold;
    std::optional<std::string> onnx_model;
    std::optional<std::uint64_t> truncation;
    std::optional<std::uint64_t> max_tags;
    std::optional<bool> reranker_enabled;
    std::optional<std::string> reranker_model;
    std::optional<double> tag_weight;
    std::optional<bool> override_tags;
    std::vector<TagDef> tags;

    static TaggingConfig defaults();
    std::string onnx_model_or_default() const;
    std::string reranker_model_or_default() const;
    // The tag definitions in force: the configured `tags` when `override_tags` is
    // true or `tags` is non-empty, else the built-in list (see config/tags.hpp).
    std::vector<TagDef> effective_tags() const;

    static nlohmann::ordered_json json_schema();

    bool operator==(const TaggingConfig&) const = default;
};

// The [web] settings in force: every key of WebConfig with its default applied
// (WebConfig::resolved). What the server reads of [web] it reads here.
struct WebSettings {
    std::string bind_address;
    std::size_t page_size = 0;
    std::size_t workers = 0;

    bool operator==(const WebSettings&) const = default;
};

struct WebConfig {
    std::optional<std::string> bind_address;
    std::optional<std::uint64_t> page_size;
    std::optional<std::uint64_t> workers;

    static WebConfig defaults();
    // Each key as given, else its default of config/defaults.hpp.
    WebSettings resolved() const;
    static nlohmann::ordered_json json_schema();

    bool operator==(const WebConfig&) const = default;
};

// Fields every engine variant carries after its own.
struct EngineCommon {
    std::optional<float> timeout_secs;
    std::optional<std::string> shortcode;
    std::optional<bool> bang_enabled;
    std::optional<std::string> bang_url;

    bool operator==(const EngineCommon&) const = default;
};

// Label of the public package registry (display name of a crates_io engine).
inline constexpr std::string_view kPackageRegistryName = "crates.io";

// The engine kinds. Each is one alternative of EngineConfig::Variant and says
// here what it is: its `type` in config.toml (kType), its name on the page
// (display_name) and its defaults. What else a kind needs is one overload each,
// found by std::visit without a catch-all, so that a kind left out fails to
// compile there: reading it (config.cpp read_kind), its schema (schema.cpp
// engine_schema), its search (search/fanout.cpp search_engine), and its
// shortcut's trigger and URL (search/shortcuts.cpp).
struct CratesIoEngine {
    static constexpr std::string_view kType = "crates_io";
    std::optional<std::string> url;
    EngineCommon common;
    std::string_view display_name() const { return kPackageRegistryName; }
    bool operator==(const CratesIoEngine&) const = default;
};
struct SearXngEngine {
    static constexpr std::string_view kType = "searxng";
    std::string instance;
    EngineCommon common;
    std::string_view display_name() const { return "SearXNG"; }
    // The instance's address without its trailing "/".
    std::string_view base() const {
        std::string_view b = instance;
        while (!b.empty() && b.back() == '/') b.remove_suffix(1);
        return b;
    }
    bool operator==(const SearXngEngine&) const = default;
};
struct WikipediaEngine {
    static constexpr std::string_view kType = "wikipedia";
    std::optional<std::string> lang;
    EngineCommon common;
    std::string_view display_name() const { return "Wikipedia"; }
    std::string_view lang_or_default() const { return lang ? std::string_view(*lang) : kDefaultWikipediaLang; }
    bool operator==(const WikipediaEngine&) const = default;
};
struct MdnEngine {
    static constexpr std::string_view kType = "mdn";
    std::optional<std::string> locale;
    EngineCommon common;
    std::string_view display_name() const { return "MDN"; }
    std::string_view locale_or_default() const { return locale ? std::string_view(*locale) : kDefaultMdnLocale; }
    bool operator==(const MdnEngine&) const = default;
};
struct GenericEngine {
    static constexpr std::string_view kType = "generic";
    std::string name;
    std::string url;
    std::string selector;
    EngineCommon common;
    std::string_view display_name() const { return name; }
    bool operator==(const GenericEngine&) const = default;
};

// One [[engines]] entry, tagged by its `type`.
struct EngineConfig {
    using Variant = std::variant<CratesIoEngine, SearXngEngine, WikipediaEngine, MdnEngine, GenericEngine>;
    Variant kind;

    std::string_view display_name() const;
    const EngineCommon& common() const;
    EngineCommon& common();
    EngineConfig clone() const { return *this; }

    static nlohmann::ordered_json json_schema();

    bool operator==(const EngineConfig&) const = default;
};

struct BangOverride {
    std::string trigger;
    std::optional<std::string> url;
    std::optional<std::string> name;
    std::optional<bool> enabled;

    static nlohmann::ordered_json json_schema();

    bool operator==(const BangOverride&) const = default;
};

struct Config {
    TaggingConfig tagging = TaggingConfig::defaults();
    std::optional<std::vector<std::string>> exclude_urls;
    std::vector<EngineConfig> engines;
    std::vector<BangOverride> bangs;
    std::optional<std::string> db_path;
    WebConfig web = WebConfig::defaults();

    static Config defaults() { return Config{}; }

    // Never fails: a broken file writes one warning to stderr and gives the defaults.
    static Config load_from(const std::filesystem::path& path);

    // The JSON Schema (draft 07) of config.toml; see config/schema.hpp for its text.
    static nlohmann::ordered_json json_schema();

    bool operator==(const Config&) const = default;
};

// Default path of config.toml, or nullopt when no home directory can be found.
std::optional<std::filesystem::path> find_config_path();

// The rule behind find_config_path, on given values: home is HOME (nullopt when
// unset), xdg_config_home is XDG_CONFIG_HOME, user_db_home the home directory of
// the current user's entry in the user database.
std::optional<std::filesystem::path> config_path_for(const std::optional<std::string>& home,
                                                     const std::optional<std::string>& xdg_config_home,
                                                     const std::optional<std::string>& user_db_home);

// Reads a whole config.toml text into a Config. On failure the error is the
// description of the load warning, ending in " in {source_display} TOML file".
// A pure function of its arguments (no I/O).
Result<Config> parse_config_text(std::string_view text, std::string_view source_display);

// The largest config file that is read (real files hold a few KiB); a longer
// one gives the read-failure warning and the defaults.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// The loading outcome of a path without writing anything: the config, or the
// full warning line "Warning: failed to parse config file ...\n" (then the
// config holds the defaults).
struct ConfigLoad {
    Config config;
    std::optional<std::string> warning;
};
ConfigLoad load_config_file(const std::filesystem::path& path);

}  // namespace tarnwick

// The configuration model and its loading from config.toml.
#pragma once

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

    bool operator==(const TaggingConfig&) const = default;
};

struct WebConfig {
    std::optional<std::string> bind_address;
    std::optional<std::uint64_t> page_size;
    std::optional<std::uint64_t> workers;

    static WebConfig defaults();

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

struct CratesIoEngine {
    std::optional<std::string> url;
    EngineCommon common;
    bool operator==(const CratesIoEngine&) const = default;
};
struct SearXngEngine {
    std::string instance;
    EngineCommon common;
    bool operator==(const SearXngEngine&) const = default;
};
struct WikipediaEngine {
    std::optional<std::string> lang;
    EngineCommon common;
    bool operator==(const WikipediaEngine&) const = default;
};
struct MdnEngine {
    std::optional<std::string> locale;
    EngineCommon common;
    bool operator==(const MdnEngine&) const = default;
};
struct GenericEngine {
    std::string name;
    std::string url;
    std::string selector;
    EngineCommon common;
    bool operator==(const GenericEngine&) const = default;
};

// Label of the public package registry (display name of a crates_io engine).
inline constexpr std::string_view kPackageRegistryName = "crates.io";

// One [[engines]] entry; the variant index is the position in the `type` table
// (0 crates_io, 1 searxng, 2 wikipedia, 3 mdn, 4 generic).
struct EngineConfig {
    using Variant = std::variant<CratesIoEngine, SearXngEngine, WikipediaEngine, MdnEngine, GenericEngine>;
    Variant kind;

    std::string_view display_name() const;
    const EngineCommon& common() const;
    EngineCommon& common();
    EngineConfig clone() const { return *this; }

    bool operator==(const EngineConfig&) const = default;
};

struct BangOverride {
    std::string trigger;
    std::optional<std::string> url;
    std::optional<std::string> name;
    std::optional<bool> enabled;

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

    // Loads from config_path(); stops the program when there is no home directory.
    static Config load();
    // Never fails: a broken file writes one warning to stderr and gives the defaults.
    static Config load_from(const std::filesystem::path& path);

    bool operator==(const Config&) const = default;
};

// Default path of config.toml; stops the program with "no valid config directory"
// when no home directory can be found.
std::filesystem::path config_path();

}  // namespace tarnwick

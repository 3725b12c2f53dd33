// The defaults of the configuration: what a setting is when config.toml leaves
// it out. The loader, the start-up, the schema and the text `init-config` writes
// all take them from here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// [tagging]
inline constexpr bool kDefaultTaggingEnabled = false;
inline constexpr double kDefaultThreshold = 0.35;
inline constexpr std::string_view kDefaultOnnxModel = "BGESmallENV15";
inline constexpr std::uint64_t kDefaultTruncation = 4000;
inline constexpr std::uint64_t kDefaultMaxTags = 5;
inline constexpr bool kDefaultRerankerEnabled = false;
// A public cross-encoder reranker model.
inline constexpr std::string_view kDefaultRerankerModel = "BAAI/bge-reranker-base";
inline constexpr double kDefaultTagWeight = 3.0;
inline constexpr bool kDefaultOverrideTags = false;

// [web]
inline constexpr std::string_view kDefaultBindAddress = "127.0.0.1";
inline constexpr std::uint64_t kDefaultPageSize = 20;
inline constexpr std::uint64_t kDefaultWorkers = 2;

// [[engines]]: the language edition of a `wikipedia` engine, the locale of an `mdn` one.
inline constexpr std::string_view kDefaultWikipediaLang = "en";
inline constexpr std::string_view kDefaultMdnLocale = "en-US";
// [[engines]]: the time limit of an engine without a usable `timeout_secs`, and
// whether its shortcut takes part without `bang_enabled`.
inline constexpr std::chrono::seconds kDefaultEngineTimeout{5};
inline constexpr bool kDefaultBangEnabled = true;

// `serve --port`
inline constexpr std::uint16_t kDefaultPort = 8080;
inline constexpr std::string_view kDefaultPortText = "8080";

// `exclude_urls`: the hosts never fetched.
inline constexpr std::array<std::string_view, 3> kDefaultExcludeUrls = {"localhost", "127.0.0.1", "::1"};
inline std::vector<std::string> default_exclude_urls() {
    return {kDefaultExcludeUrls.begin(), kDefaultExcludeUrls.end()};
}

// A float as config.toml and the texts about it write it: the shortest form that
// reads back to the same value, never in exponent form, with a fractional part
// for integral values ("3.0", "0.35"); "NaN", "inf", "-inf".
std::string float_text(double v);

}  // namespace tarnwick

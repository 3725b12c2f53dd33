// The shortcut table ("!" redirects and "@" engine filters) and shortcut queries.
#pragma once

#include "common/result.hpp"
#include "config/config.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tarnwick {

struct Shortcut {
    std::optional<std::size_t> engine_index;  // position in the engines list; none for a bangs-only entry
    std::string trigger;
    std::string url;   // URL template with "{}"; may be empty
    std::string name;  // label

    bool operator==(const Shortcut&) const = default;
};

// Hashes std::string and std::string_view alike, so lookups need no copy.
struct TriggerHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Keyed by trigger, exact bytes.
using ShortcutTable = std::unordered_map<std::string, Shortcut, TriggerHash, std::equal_to<>>;

// Fails only when two engines claim one trigger; the error message is
// "Shortcode conflict: '{trigger}' is used by engine {i} ({name}) and engine #{j} ({name}).
// Set `shortcode` on one of them to resolve." and the caller stops the start-up with it.
Result<ShortcutTable> build_shortcut_table(const std::vector<EngineConfig>& engines,
                                           const std::vector<BangOverride>& bangs);

// Slug of a Generic engine's name: full Unicode lower case, every character that is
// neither alphanumeric nor "-" replaced by "-", leading/trailing "-" removed.
std::string shortcut_slug(std::string_view name);

struct QueryAction {
    struct Bang {
        std::string url;        // copy of the shortcut's URL template
        std::string_view rest;  // tail of the search text passed in
    };
    struct AtFilter {
        std::size_t engine_index;
        std::string_view rest;
    };
    struct Plain {};

    std::variant<Bang, AtFilter, Plain> kind;
};

// "!kw rest" -> Bang, "@kw rest" -> AtFilter (only for engine entries), anything
// else -> Plain. `rest` views into `text`, so the action must not outlive it.
QueryAction parse_shortcut_query(std::string_view text, const ShortcutTable& table);

// The redirect of a Bang: every "{}" of the template replaced by encode_query(rest).
std::string bang_redirect_url(std::string_view url_template, std::string_view rest);

}  // namespace tarnwick

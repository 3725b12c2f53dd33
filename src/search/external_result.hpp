// One hit of an external search engine.
#pragma once

#include <optional>
#include <string>

namespace tarnwick {

struct ExternalResult {
    std::string title;
    std::string url;
    std::optional<std::string> description;
    std::string engine;

    bool operator==(const ExternalResult&) const = default;
};

}  // namespace tarnwick

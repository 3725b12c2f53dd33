// The JSON Schema (draft 07) of config.toml and its printed text.
#pragma once

#include "config/config.hpp"

#include <string>
#include <string_view>

namespace tarnwick {

// Name of the HTTP server framework, as the schema and the default config name it.
inline constexpr std::string_view kHttpFrameworkName = "Boost.Beast";

// Config::json_schema() printed with two-space indentation (no final line break).
std::string config_schema_text();

}  // namespace tarnwick

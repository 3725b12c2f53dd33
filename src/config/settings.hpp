// The settings in force for the server, resolved once at start-up from the
// configuration and the command line, and read-only from then on. The server
// takes them as they are; nothing copies them field by field.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "config/config.hpp"

namespace tarnwick {

// The settings that every handler shares: the [web] settings, the tag weight of
// [tagging] and the port of `serve --port`. Every value arrives with its default
// applied; none has a default of its own here.
struct ServerConfig : WebSettings {
    double tag_weight = 0.0;
    std::uint16_t port = 0;
};

// Everything `serve` hands to the server.
struct ServeSettings {
    ServerConfig server;
    std::filesystem::path db_path;      // already resolved
    std::vector<EngineConfig> engines;  // moved into the shared engine list
    std::vector<BangOverride> bangs;
    std::filesystem::path config_file;  // read again at SIGHUP
};

}  // namespace tarnwick

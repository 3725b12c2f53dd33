// The server settings that every handler shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/defaults.hpp"

namespace tarnwick::web {

// Server settings, built once at start-up and shared read-only.
struct ServerConfig {
    std::string bind_address{kDefaultBindAddress};
    std::size_t page_size = kDefaultPageSize;
    std::size_t workers = kDefaultWorkers;
    double tag_weight = kDefaultTagWeight;
    std::uint16_t port = kDefaultPort;
};

}  // namespace tarnwick::web

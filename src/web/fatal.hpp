// Fatal set-up failures of `serve`: the message (and its cause) on stderr, exit status 1.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tarnwick::web {

[[noreturn]] inline void fatal(std::string_view message) {
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", message);
    std::fflush(stderr);
    std::_Exit(1);
}

[[noreturn]] inline void fatal(std::string_view message, std::string_view cause) {
    std::fflush(stdout);
    fmt::print(stderr, "{}: {}\n", message, cause);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace tarnwick::web

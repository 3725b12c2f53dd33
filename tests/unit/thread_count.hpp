// The number of threads of this process, as the kernel lists them.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tarnwick::testing_support {

inline std::size_t process_threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace tarnwick::testing_support

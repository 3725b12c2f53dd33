// Whole writes to file descriptors.
#pragma once

#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace tarnwick {

// Writes every byte, retrying short and interrupted writes. Returns 0, or the
// errno of the write that failed.
inline int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace tarnwick

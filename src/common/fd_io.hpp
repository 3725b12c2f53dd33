// Whole reads and writes on file descriptors.
#pragma once

#include <algorithm>
#include <cerrno>
#include <string>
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

// Reads to the end of `fd` into `out`, retrying interrupted reads, but never more
// than `max_bytes`: a longer (or endless) input stops the read with EFBIG.
// Returns 0, EFBIG, or the errno of the read that failed.
inline int read_all(int fd, std::size_t max_bytes, std::string& out) {
    char buf[65536];
    for (;;) {
        if (out.size() > max_bytes) return EFBIG;
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes + 1 - out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace tarnwick

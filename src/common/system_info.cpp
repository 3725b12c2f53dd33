/*
 * Reads the home directory and the usable CPU count, each from a first source with a fallback.
 */
#include "common/system_info.hpp"

#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace tarnwick {

std::optional<std::string> passwd_home_directory() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it sets no bound, so 16384 bytes are used instead.
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd pw {};
    struct passwd* result = nullptr;
    // On ERANGE the buffer doubles, from 16384 to 32768 and on, up to 1 MiB; any other result ends
    // the loop.
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!result || !result->pw_dir || !*result->pw_dir) return std::nullopt;
    return std::string(result->pw_dir);
}

std::optional<std::filesystem::path> home_directory() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    if (auto pw = passwd_home_directory()) return std::filesystem::path(*pw);
    return std::nullopt;
}

std::size_t available_cpus(std::size_t fallback) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when the count is unknown.
    return n > 0 ? n : fallback;
}

}  // namespace tarnwick

/*
 * Finds files named after a process id and reports those whose process no longer exists, using
 * kill with signal 0 as the test.
 */
#include "common/stale_files.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnwick {

bool process_alive(long pid) {
    if (pid <= 0) return false;
    if (pid == static_cast<long>(::getpid())) return true;
    // Signal 0 only tests: any error but ESRCH, such as EPERM, counts as alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

long pid_in_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return -1;
    name.remove_prefix(prefix.size());
    long pid = 0;
    std::size_t n = 0;
    for (; n < name.size() && name[n] >= '0' && name[n] <= '9'; ++n) {
        // Checked before multiplying, so at most nine digits pass.
        if (pid > 99'999'999) return -1;  // longer than any process id
        pid = pid * 10 + (name[n] - '0');
    }
    if (n == 0 || (n < name.size() && name[n] != '.')) return -1;
    return pid;
}

std::vector<std::filesystem::path> files_of_gone_processes(const std::filesystem::path& dir, std::string_view prefix) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // An empty dir means the current one. Errors go to ec and end the loop, keeping what was found
    // so far.
    std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        const long pid = pid_in_name(name, prefix);
        if (pid > 0 && !process_alive(pid)) out.push_back(it->path());
    }
    return out;
}

}  // namespace tarnwick

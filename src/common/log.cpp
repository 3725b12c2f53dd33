#include "common/fd_io.hpp"
#include "common/log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <stdio_ext.h>
#include <unistd.h>

#include "common/colour.hpp"
#include "common/text.hpp"

namespace tarnwick::log {
namespace {

std::atomic<bool> g_with_time{false};
std::atomic<bool> g_colour{true};

std::string_view level_field(Level l) {
    switch (l) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
    }
    return " INFO";
}

std::string_view level_colour(Level l) {
    switch (l) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
    }
    return "\x1b[32m";
}

// The time stamp, e.g. 2026-03-01T08:05:09.004210Z. The date and time of day
// are formatted once per second and thread.
void append_timestamp(std::string& out) {
    using namespace std::chrono;
    struct Cache {
        std::int64_t second = INT64_MIN;
        char text[20] = {};
    };
    thread_local Cache cache;
    auto now = time_point_cast<microseconds>(system_clock::now());
    auto secs = floor<seconds>(now);
    auto micros = (now - secs).count();
    std::int64_t s = secs.time_since_epoch().count();
    if (s != cache.second) {
        std::time_t t = static_cast<std::time_t>(s);
        std::tm tm{};
        gmtime_r(&t, &tm);
        fmt::format_to_n(cache.text, sizeof cache.text, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cache.second = s;
    }
    out.append(cache.text, 19);
    char frac[9] = {'.', 0, 0, 0, 0, 0, 0, 'Z', 0};
    for (int i = 6; i >= 1; --i) {
        frac[i] = static_cast<char>('0' + micros % 10);
        micros /= 10;
    }
    out.append(frac, 8);
}

}  // namespace

void init_logging(bool with_time) {
    g_with_time = with_time;
    g_colour = use_colour(ColourRule::log, colour_env(STDOUT_FILENO));
}

std::string format_line(Level level, std::string_view message, bool with_time, bool colour) {
    std::string line;
    line.reserve(message.size() + 48);
    if (with_time) {
        if (colour) line += "\x1b[2m";
        append_timestamp(line);
        if (colour) line += "\x1b[0m";
        line += ' ';
    }
    if (colour) line += level_colour(level);
    line += level_field(level);
    if (colour) line += "\x1b[0m";
    line += ' ';
    // One event is one line: control characters of the message (a page title, a
    // URL) are escaped so they cannot move the cursor or start a forged line.
    if (has_controls(message, Tabs::escape))
        line += escape_controls(message, Tabs::escape);
    else
        line += message;
    line += '\n';
    return line;
}

void write(Level level, std::string_view message) {
    if (level < Level::info) return;
    std::string line = format_line(level, message, g_with_time.load(), g_colour.load());
    // Text a subcommand has already printed through stdio comes first.
    if (__fpending(stdout) > 0) std::fflush(stdout);
    // A line up to PIPE_BUF bytes is one write, which the system keeps whole
    // between threads. A longer one may be split by the system, so it is written
    // under the lock, and short lines wait for the lock while one is written.
    static std::mutex write_mutex;
    static std::atomic<int> long_writers{0};
    if (line.size() <= PIPE_BUF && long_writers.load(std::memory_order_acquire) == 0) {
        ssize_t n;
        do {
            n = ::write(STDOUT_FILENO, line.data(), line.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            write_all(STDERR_FILENO, fmt::format("failed to write log line: {}\n", std::strerror(errno)));
        else if (static_cast<std::size_t>(n) < line.size())
            write_all(STDOUT_FILENO, std::string_view(line).substr(static_cast<std::size_t>(n)));
        return;
    }
    const bool is_long = line.size() > PIPE_BUF;
    if (is_long) long_writers.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard lock(write_mutex);
        if (int err = write_all(STDOUT_FILENO, line))
            write_all(STDERR_FILENO, fmt::format("failed to write log line: {}\n", std::strerror(err)));
    }
    if (is_long) long_writers.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace tarnwick::log

#include "common/fd_io.hpp"
#include "common/log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <cstdio>
#include <unistd.h>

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

std::string timestamp_now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace

void init_logging(bool with_time) {
    g_with_time = with_time;
    const char* nc = std::getenv("NO_COLOR");
    g_colour = !(nc && *nc);
}

std::string format_line(Level level, std::string_view message, bool with_time, bool colour) {
    std::string line;
    line.reserve(message.size() + 48);
    if (with_time) {
        if (colour) line += "\x1b[2m";
        line += timestamp_now();
        if (colour) line += "\x1b[0m";
        line += ' ';
    }
    if (colour) line += level_colour(level);
    line += level_field(level);
    if (colour) line += "\x1b[0m";
    line += ' ';
    // One event is one line: control characters of the message (a page title, a
    // URL) are escaped so they cannot move the cursor or start a forged line.
    if (has_controls(message)) line += escape_controls(message);
    else line += message;
    line += '\n';
    return line;
}

void write(Level level, std::string_view message) {
    if (level < Level::info) return;
    std::string line = format_line(level, message, g_with_time.load(), g_colour.load());
    // Text a subcommand has already printed through stdio comes first.
    std::fflush(stdout);
    // Partial writes (long lines on a pipe) are finished before another thread's line starts.
    static std::mutex write_mutex;
    std::lock_guard lock(write_mutex);
    if (int err = write_all(STDOUT_FILENO, line)) {
        write_all(STDERR_FILENO, fmt::format("failed to write log line: {}\n", std::strerror(err)));
    }
}

}  // namespace tarnwick::log

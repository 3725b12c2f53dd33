// The process-wide log: one line per event on stdout, INFO and above.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tarnwick::log {

enum class Level { trace, debug, info, warn, error };

// Installs the formatter: with_time adds the 27-character UTC time stamp
// (serve only). Colour follows NO_COLOR, read once here. Call once, early.
void init_logging(bool with_time);

// Formats and writes one whole line in a single write (text already buffered on
// stdout is flushed first, so printed results and log lines keep their order).
// Control characters of the message are escaped. Below INFO is dropped; a line
// that cannot be written is reported on stderr and dropped.
void write(Level level, std::string_view message);

// The exact bytes of one line (without writing it); for tests.
std::string format_line(Level level, std::string_view message, bool with_time, bool colour);

template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::warn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::error, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tarnwick::log

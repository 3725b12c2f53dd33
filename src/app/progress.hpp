// Terminal progress bars for the import: a spinner, the elapsed time, a 40-column
// bar, the position and a message, redrawn every 100 ms on stderr, and only
// when stderr is a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick {

class ProgressBar {
public:
    // draw: whether to draw at all; by default, when stderr is a terminal.
    explicit ProgressBar(std::uint64_t length, bool draw = default_draw());
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void set_message(std::string message);
    void inc(std::uint64_t delta = 1);
    // Lengthens the bar, for work whose size is learnt piece by piece.
    void add_length(std::uint64_t delta) { len_.fetch_add(delta); }
    // Position to the length, the message kept on screen, the ticking stopped.
    void finish_with_message(std::string message);
    // Ticking stopped and the bar erased from the screen.
    void finish_and_clear();
    // Writes a line above the bar (the bar is redrawn below it).
    void println(std::string_view line);

    std::uint64_t position() const { return pos_.load(); }
    std::uint64_t length() const { return len_.load(); }
    bool finished() const;

    static bool default_draw();

    // One frame of the bar, as drawn (colours included when colour is set).
    static std::string render(std::uint64_t pos, std::uint64_t len, std::chrono::seconds elapsed,
                              std::size_t spinner_frame, bool finished, std::string_view message, bool colour);

private:
    void tick_loop();
    void draw_locked();

    std::atomic<std::uint64_t> len_;
    const bool draw_;
    const bool colour_;
    const std::chrono::steady_clock::time_point start_;
    std::atomic<std::uint64_t> pos_{0};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string message_;
    std::size_t frame_ = 0;
    bool finished_ = false;
    bool cleared_ = false;
    std::thread ticker_;
};

}  // namespace tarnwick

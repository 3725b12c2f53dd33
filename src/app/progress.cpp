/*
 * Draws a single-line progress bar on stderr. When drawing, a ticker thread redraws it every 100
 * ms under mu_, advancing the spinner, while inc and add_length change the atomic position and
 * length without taking the lock. Finishing sets finished_ under the lock, wakes the ticker and
 * joins it; render builds one frame as a plain string and draws nothing itself.
 */
#include "common/fd_io.hpp"
#include "app/progress.hpp"
#include "common/colour.hpp"

#include <unistd.h>

#include <array>
#include <fmt/format.h>

namespace tarnwick {

namespace {

// 29 frames, cycled by the frame counter modulo the array size.
constexpr std::array<std::string_view, 29> kSpinner = {"⠁", "⠁", "⠉", "⠙", "⠚", "⠒", "⠂", "⠂", "⠒", "⠲",
                                                       "⠴", "⠤", "⠄", "⠄", "⠤", "⠠", "⠠", "⠤", "⠦", "⠖",
                                                       "⠒", "⠐", "⠐", "⠒", "⠓", "⠋", "⠉", "⠈", "⠈"};
constexpr std::size_t kBarWidth = 40;
constexpr auto kTick = std::chrono::milliseconds(100);

void write_stderr(std::string_view s) { write_all(STDERR_FILENO, s); }

}  // namespace

bool ProgressBar::default_draw() { return ::isatty(STDERR_FILENO) == 1; }

std::string ProgressBar::render(std::uint64_t pos, std::uint64_t len, std::chrono::seconds elapsed, std::size_t frame,
                                bool finished, std::string_view message, bool colour) {
    std::string out;
    // A finished bar shows a blank in place of the spinner.
    std::string_view spin = finished ? std::string_view(" ") : kSpinner[frame % kSpinner.size()];
    if (colour)
        out += fmt::format("\x1b[32m{}\x1b[0m", spin);
    else
        out += spin;
    auto s = elapsed.count();
    // Hours are not wrapped; 3725 seconds shows as 01:02:05.
    out += fmt::format(" [{:02}:{:02}:{:02}] ", s / 3600, (s / 60) % 60, s % 60);
    // The position is clamped to the length, and a zero length draws a full bar; pos 30 of 120
    // fills 30 * 40 / 120 = 10 columns.
    std::size_t filled =
        len == 0 ? kBarWidth : static_cast<std::size_t>(std::min<std::uint64_t>(pos, len) * kBarWidth / len);
    std::string done(filled, '#');
    std::string rest(kBarWidth - filled, '-');
    if (colour)
        out += fmt::format("\x1b[36m{}\x1b[0m\x1b[34m{}\x1b[0m", done, rest);
    else
        out += done + rest;
    out += fmt::format(" {}/{} ", pos, len);
    out += message;
    return out;
}

ProgressBar::ProgressBar(std::uint64_t length, bool draw)
    : len_(length),
      draw_(draw),
      colour_(use_colour(ColourRule::progress, colour_env(STDERR_FILENO))),
      start_(std::chrono::steady_clock::now()) {
    // The thread is started only when drawing, so a bar that is not drawn has no thread to join.
    if (draw_) ticker_ = std::thread([this] { tick_loop(); });
}

// Ends the ticking without drawing a last frame, for a bar that neither finish call ended.
ProgressBar::~ProgressBar() {
    {
        std::lock_guard lock(mu_);
        finished_ = true;
    }
    cv_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

bool ProgressBar::finished() const {
    std::lock_guard lock(mu_);
    return finished_;
}

void ProgressBar::draw_locked() {
    // cleared_ stops any drawing after finish_and_clear has erased the bar.
    if (!draw_ || cleared_) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
    // Carriage return and erase-line first, so each frame overwrites the one before.
    write_stderr("\r\x1b[2K" + render(pos_.load(), len_.load(), elapsed, frame_, finished_, message_, colour_));
}

void ProgressBar::tick_loop() {
    std::unique_lock lock(mu_);
    // A bar finished before this thread got the lock has drawn its last frame.
    if (finished_) return;
    draw_locked();
    while (!finished_) {
        // The predicate makes the wait return true once finished_ is set, so the loop leaves
        // without drawing again.
        if (cv_.wait_for(lock, kTick, [this] { return finished_; })) break;
        ++frame_;
        draw_locked();
    }
}

void ProgressBar::set_message(std::string message) {
    std::lock_guard lock(mu_);
    message_ = std::move(message);
}

void ProgressBar::inc(std::uint64_t delta) { pos_.fetch_add(delta); }

void ProgressBar::finish_with_message(std::string message) {
    {
        std::lock_guard lock(mu_);
        if (finished_) return;
        message_ = std::move(message);
        // The final frame shows a full bar whatever the count reached.
        pos_.store(len_.load());
        finished_ = true;
        draw_locked();
        // The newline keeps the final frame on screen below later output.
        if (draw_) write_stderr("\n");
    }
    cv_.notify_all();
    // Joined after the lock is released, since the ticker needs the lock to see finished_ and
    // return.
    if (ticker_.joinable()) ticker_.join();
}

void ProgressBar::finish_and_clear() {
    {
        std::lock_guard lock(mu_);
        if (finished_) return;
        finished_ = true;
        if (draw_) write_stderr("\r\x1b[2K");
        cleared_ = true;
    }
    cv_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

// While the bar is live its line is erased, the text written, and the bar drawn again beneath it.
void ProgressBar::println(std::string_view line) {
    std::lock_guard lock(mu_);
    if (draw_ && !finished_) {
        write_stderr("\r\x1b[2K");
        write_stderr(std::string(line) + "\n");
        draw_locked();
    } else {
        write_stderr(std::string(line) + "\n");
    }
}

}  // namespace tarnwick

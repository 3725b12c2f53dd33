/*
 * Formats server-sent-event frames and carries them from producers to a response body through a
 * bounded channel whose shared state counts the live senders. make_frame_channel builds that state
 * with one sender and one receiver; copying a sender raises the count and dropping one lowers it,
 * and the last one to go cancels the channel so a waiting receiver wakes and ends once the buffer
 * is empty. Destroying the receiver marks the state and cancels and closes the channel, so pending
 * and later sends fail. Single-frame bodies cover the "done" and "bang" replies.
 */
#include "web/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tarnwick::web {

namespace asio = boost::asio;
using Channel = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// The reserve of 16 covers the fixed text: "event: " (7), "\ndata: " (7) and "\n\n" (2).
std::string format_sse_event(std::string_view name, std::string_view data) {
    std::string out;
    out.reserve(name.size() + data.size() + 16);
    out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    return out;
}

// Plain fields, not atomics: every sender and the receiver run on one event loop.
struct FrameChannelState {
    FrameChannelState(asio::any_io_executor ex, std::size_t capacity) : channel(ex, capacity) {}
    Channel channel;
    std::size_t senders = 0;
    bool receiver_gone = false;
};

FrameSender::FrameSender(std::shared_ptr<FrameChannelState> state) : state_(std::move(state)) {
    if (state_) ++state_->senders;
}
// Delegates to the private constructor so that the copy raises `senders`.
FrameSender::FrameSender(const FrameSender& other) : FrameSender(other.state_) {}
// Takes the state without touching the count; the moved-from sender is left null, so its reset
// does nothing.
FrameSender::FrameSender(FrameSender&& other) noexcept : state_(std::move(other.state_)) {}
// The parameter already holds its own count, so this sender's old one is released before the new
// state is taken over.
FrameSender& FrameSender::operator=(FrameSender other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
}
FrameSender::~FrameSender() { reset(); }

void FrameSender::reset() {
    if (!state_) return;
    // Nulls `state_` first, so a second reset or the destructor does nothing.
    auto state = std::move(state_);
    if (--state->senders == 0 && !state->receiver_gone) {
        // Wake a receiver waiting for a frame that will never come; it then
        // sees that no sender is left once the buffer is drained.
        state->channel.cancel();
    }
}

asio::awaitable<bool> FrameSender::send(std::string frame) {
    if (!state_ || state_->receiver_gone) co_return false;
    auto state = state_;  // keeps the channel alive across the wait
    auto [ec] = co_await state->channel.async_send(boost::system::error_code{}, std::move(frame),
                                                   asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

SseEventStream::SseEventStream(std::shared_ptr<FrameChannelState> state) : state_(std::move(state)) {}

SseEventStream::~SseEventStream() {
    state_->receiver_gone = true;
    // Senders waiting on a full channel fail now (close alone leaves them
    // waiting); later sends fail at once.
    state_->channel.cancel();
    state_->channel.close();
}

asio::awaitable<std::optional<std::string>> SseEventStream::next() {
    auto state = state_;
    for (;;) {
        std::optional<std::string> frame;
        // Buffered frames come first, so frames queued before the last sender went are still
        // delivered.
        state->channel.try_receive([&](boost::system::error_code ec, std::string s) {
            if (!ec) frame = std::move(s);
        });
        if (frame) co_return frame;
        // No frame buffered and no sender left: the stream ends.
        if (state->senders == 0) co_return std::nullopt;
        auto [ec, s] = co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return std::optional<std::string>(std::move(s));
        // Cancelled because the last sender went away: drain what is left.
    }
}

FrameChannel make_frame_channel(asio::any_io_executor executor, std::size_t capacity) {
    auto state = std::make_shared<FrameChannelState>(std::move(executor), capacity);
    FrameChannel ch{FrameSender(state), std::make_shared<SseEventStream>(state)};
    return ch;
}

asio::awaitable<std::optional<std::string>> SingleFrameStream::next() {
    // A second call finds the frame taken and returns nullopt, ending the body.
    std::optional<std::string> out = std::move(frame_);
    frame_.reset();
    co_return out;
}

std::shared_ptr<BodyStream> done_event_stream() {
    return std::make_shared<SingleFrameStream>(format_sse_event("done", "{}"));
}

std::shared_ptr<BodyStream> bang_event_stream(std::string_view query, std::string_view redirect_url,
                                              std::string_view trigger) {
    nlohmann::ordered_json j;
    j["query"] = std::string(query);
    j["redirect_url"] = std::string(redirect_url);
    j["trigger"] = std::string(trigger);
    std::string data;
    try {
        // Invalid UTF-8 is replaced; anything dump still throws falls back to "{}".
        data = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        data = "{}";
    }
    return std::make_shared<SingleFrameStream>(format_sse_event("bang", data));
}

}  // namespace tarnwick::web

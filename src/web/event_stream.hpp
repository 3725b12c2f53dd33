// Server-sent events: frames, the bounded frame channel and the three stream bodies.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::web {

// "event: {name}\ndata: {data}\n\n"
std::string format_sse_event(std::string_view name, std::string_view data);

// A response body produced piece by piece (written chunked by the server).
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next piece of the body, or nullopt at its end.
    virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

// Room for this many frames; a sender waits while the channel is full.
inline constexpr std::size_t kFrameChannelCapacity = 64;

struct FrameChannelState;  // defined in event_stream.cpp

// One sending end of a frame channel. Copies are further senders; the channel
// ends (after its last frame) when every sender is gone. Single-threaded: all
// senders and the receiver live on one event loop.
class FrameSender {
public:
    FrameSender() = default;
    FrameSender(const FrameSender& other);
    FrameSender(FrameSender&& other) noexcept;
    FrameSender& operator=(FrameSender other) noexcept;
    ~FrameSender();

    // Queues one frame, waiting while the channel is full. False when the
    // receiver is gone (then it fails at once).
    boost::asio::awaitable<bool> send(std::string frame);
    // Drops this sender now.
    void reset();

private:
    friend struct FrameChannel make_frame_channel(boost::asio::any_io_executor, std::size_t);
    explicit FrameSender(std::shared_ptr<FrameChannelState> state);
    std::shared_ptr<FrameChannelState> state_;
};

// The receiving end: `sse_event_stream`, every frame in order until every
// sender is gone. Dropping it makes every later send fail at once.
class SseEventStream final : public BodyStream {
public:
    explicit SseEventStream(std::shared_ptr<FrameChannelState> state);
    ~SseEventStream() override;
    boost::asio::awaitable<std::optional<std::string>> next() override;

private:
    std::shared_ptr<FrameChannelState> state_;
};

struct FrameChannel {
    FrameSender sender;
    std::shared_ptr<SseEventStream> receiver;
};
// A new bounded channel on `executor` (the worker's event loop).
FrameChannel make_frame_channel(boost::asio::any_io_executor executor, std::size_t capacity = kFrameChannelCapacity);

// A body of exactly one piece.
class SingleFrameStream final : public BodyStream {
public:
    explicit SingleFrameStream(std::string frame) : frame_(std::move(frame)) {}
    boost::asio::awaitable<std::optional<std::string>> next() override;

private:
    std::optional<std::string> frame_;
};

// `done_event_stream`: the single "done" frame.
std::shared_ptr<BodyStream> done_event_stream();
// `bang_event_stream`: the single "bang" frame with "query", "redirect_url", "trigger".
std::shared_ptr<BodyStream> bang_event_stream(std::string_view query, std::string_view redirect_url,
                                              std::string_view trigger);

}  // namespace tarnwick::web

// The server's HTTP/1.1 wire rules: how requests are read from the bytes a
// connection receives, and how replies are framed. Internal to web/ (the server
// and its tests); wire.cpp is the only translation unit that includes Beast, so
// the connection code needs Asio alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::web::wire {

// A request head larger than this is refused (400), and so is a body larger
// than kBodyLimit; no route takes a body, so one is read and dropped.
constexpr std::size_t kHeaderLimit = 32 * 1024;
constexpr std::uint64_t kBodyLimit = 256 * 1024;

// The interim reply to a request that waits for "Expect: 100-continue".
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads the requests of one connection, one after the other, from the bytes
// received on it. Checks of a strict HTTP/1.1 server, made while the head is
// parsed and before any body is read: refused are a folded header line, a
// transfer coding other than one final "chunked" (501 for a coding it does not
// know), and a request without exactly one Host header (HTTP/1.0 may omit it).
// Accepted as well: empty lines before the request line, and a request target
// in absolute form ("http://host:port/path?query"), which is read as its path
// and query, with the target's authority in place of the Host header.
class RequestReader {
public:
    RequestReader();
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    enum class Step {
        more,       // needs more bytes: receive into space(), commit(), parse() again
        interim,    // the head asks for "100-continue" before its body: write kContinue, parse() again
        request,    // a whole request has been read (its body dropped): see the accessors, then next()
        refused,    // not a request this server takes: write refusal() and close
        closed,     // the peer ended its side before a request began
        truncated,  // the peer ended its side in the middle of a request
    };

    // Where to receive the next bytes, and how many were received there.
    std::span<char> space();
    void commit(std::size_t n);
    // Parses what has been received so far.
    Step parse();
    // The peer has ended its side: nothing more comes.
    Step eof();
    // Starts the next request; the bytes received past the last one stay.
    void next();

    // Some byte of the current request has been received (empty lines before
    // its request line do not count).
    bool got_some() const;
    // Bytes received and not yet parsed (the start of a pipelined request).
    bool buffered() const;
    // The status of a refusal: 400, or 501 for a transfer coding it does not know.
    unsigned refusal() const;

    // The request read, valid from Step::request until next().
    std::string_view method() const;
    std::string_view target() const;  // origin form: path and query
    unsigned version() const;         // 10 or 11
    bool keep_alive() const;
    std::optional<std::string_view> user_agent() const;  // the first User-Agent value
    // Host, Origin and Sec-Fetch-Site: absent, the one value, or empty when
    // repeated. Host is the target's authority for a target in absolute form.
    std::optional<std::string_view> host() const;
    std::optional<std::string_view> origin() const;
    std::optional<std::string_view> fetch_site() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The status line and headers of a reply whose body has a known length.
std::string reply_head(unsigned status, unsigned version, bool keep, std::string_view content_type,
                       const std::optional<std::string>& location, std::size_t length);

// A reply whose body is written piece by piece: chunked for HTTP/1.1, until
// the connection closes for HTTP/1.0. stream_head() gives its status line and
// headers, chunk_size_line() what comes before each piece of a chunked body and
// kChunkEnd after it, and kLastChunk ends the body.
std::string stream_head(unsigned status, unsigned version, bool keep, std::string_view content_type);
std::string chunk_size_line(std::size_t size);
constexpr std::string_view kChunkEnd = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace tarnwick::web::wire

// The server's wire rules: which requests are read and how, and how replies are framed.
#include "web/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace tarnwick::web::wire;
using Step = RequestReader::Step;

namespace {

// What a reader makes of the bytes a peer sends (and, when `ends`, of the end
// of its side): one line per step, "GET /x host=..." for a request, the status
// for a refusal, "100" for an interim reply, "closed" or "truncated" at the end.
std::vector<std::string> read_all(RequestReader& reader, std::string_view bytes, std::size_t piece, bool ends) {
    std::vector<std::string> out;
    // Returns true when the reader needs more bytes and false once reading is over. After each
    // request or interim reply it calls parse again, so every pipelined request already buffered
    // is reported before the next piece is fed.
    auto drain = [&](Step step) {
        for (;;) {
            if (step == Step::request) {
                // The version is a number whose last digit is the minor version: 11 % 10 = 1
                // prints "1.1" and 10 % 10 = 0 prints "1.0", the same numbers reply_head takes
                // below.
                std::string line = std::string(reader.method()) + " " + std::string(reader.target()) + " 1." +
                                   std::to_string(reader.version() % 10);
                if (auto h = reader.host()) line += " host=" + std::string(*h);
                // A request whose connection will not be kept open is marked " close": an explicit
                // "Connection: close", or HTTP/1.0 by default, as the table shows.
                if (!reader.keep_alive()) line += " close";
                out.push_back(line);
                // The request's fields are read first and only then released with next, before
                // parse is asked for the following step.
                reader.next();
            } else if (step == Step::interim) {
                // No next here: after the interim reply, parse goes on to read the body of the
                // same request.
                out.push_back("100");
            } else if (step == Step::refused) {
                out.push_back(std::to_string(reader.refusal()));
                // A refusal ends the read; nothing further is fed, and the caller does not call
                // eof.
                return false;
            } else if (step != Step::more) {
                // Any other step is the end of the peer's side: "closed" between requests,
                // "truncated" inside a head or body.
                out.push_back(step == Step::closed ? "closed" : "truncated");
                return false;
            } else {
                return true;
            }
            step = reader.parse();
        }
    };
    while (!bytes.empty()) {
        auto space = reader.space();
        // Each round copies at most `piece` bytes, and never more than the reader's free space or
        // what is left; a piece of 1 replays the bytes one at a time.
        const std::size_t n = std::min({piece, space.size(), bytes.size()});
        std::memcpy(space.data(), bytes.data(), n);
        reader.commit(n);
        bytes.remove_prefix(n);
        if (!drain(reader.parse())) return out;
    }
    // eof is only signalled when the case says the peer ended its side; otherwise the steps stop
    // wherever the bytes ran out.
    if (ends) drain(reader.eof());
    return out;
}

struct Case {
    const char* name;
    std::string bytes;
    // Expected output of read_all for `bytes`, in order.
    std::vector<std::string> steps;
};

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A complete HTTP/1.1 request, appended after other requests to show the reader finds the next
// request once the earlier one and any body are consumed.
const std::string kGet = "GET /search?q=tea HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

}  // namespace

// Every case is read whole and byte by byte, with the same steps.
TEST(WireRequests, Table) {
    const std::vector<Case> cases = {
        {"plain", kGet, {"GET /search?q=tea 1.1 host=127.0.0.1:8080", "closed"}},
        {"pipelined in order",
         kGet + "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
         {"GET /search?q=tea 1.1 host=127.0.0.1:8080", "GET /a 1.1 host=h close", "closed"}},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", {"GET / 1.0 close", "closed"}},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", {"400"}},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {"400"}},
        {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", {"400"}},
        {"unknown coding", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", {"501"}},
        {"chunked twice", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", {"400"}},
        {"chunked body dropped",
         "GET /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + kGet,
         {"GET /a 1.1 host=a", "GET /search?q=tea 1.1 host=127.0.0.1:8080", "closed"}},
        {"sized body dropped",
         "GET /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello" + kGet,
         {"GET /a 1.1 host=a", "GET /search?q=tea 1.1 host=127.0.0.1:8080", "closed"}},
        {"body cut off", "GET /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhel", {"truncated"}},
        {"head cut off", "GET /a HTTP/1.1\r\nHo", {"truncated"}},
        {"head too large", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kHeaderLimit, 'x') + "\r\n\r\n", {"400"}},
        {"body too large",
         "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n",
         {"400"}},
        {"not HTTP", "hello\r\n\r\n", {"400"}},
        // Accepted forms: a target in absolute form, whose authority stands for the Host header
        {"absolute form",
         "GET http://127.0.0.1:8080/api/search?q=tea HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
         {"GET /api/search?q=tea 1.1 host=127.0.0.1:8080", "closed"}},
        {"absolute form, other Host",
         "GET http://localhost:1/a HTTP/1.1\r\nHost: evil.test\r\n\r\n" + kGet,
         {"GET /a 1.1 host=localhost:1", "GET /search?q=tea 1.1 host=127.0.0.1:8080", "closed"}},
        {"absolute form, no path",
         "GET HTTPS://[::1]:8080?q=a HTTP/1.1\r\nHost: x\r\n\r\n",
         {"GET /?q=a 1.1 host=[::1]:8080", "closed"}},
        {"absolute form, bare", "GET http://h HTTP/1.0\r\n\r\n", {"GET / 1.0 host=h close", "closed"}},
        {"other scheme", "GET ftp://h/a HTTP/1.1\r\nHost: x\r\n\r\n", {"GET ftp://h/a 1.1 host=x", "closed"}},
        // empty lines before the request line, also between pipelined requests
        {"empty lines",
         "\r\n\r\n" + kGet + "\r\n" + kGet,
         {"GET /search?q=tea 1.1 host=127.0.0.1:8080", "GET /search?q=tea 1.1 host=127.0.0.1:8080", "closed"}},
        {"only empty lines", "\r\n\r\n", {"closed"}},
        {"endless empty lines", repeat("\r\n", kHeaderLimit / 2 + 1) + kGet, {"400"}},
        {"empty line inside the head", "GET / HTTP/1.1\r\n\r\nHost: a\r\n\r\n", {"400"}},
        // "Expect: 100-continue": the interim reply once the head is in, then the body is read
        {"expect continue",
         "GET /a HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\nabc" + kGet,
         {"100", "GET /a 1.1 host=a", "GET /search?q=tea 1.1 host=127.0.0.1:8080", "closed"}},
        {"expect continue, chunked",
         "GET /a HTTP/1.1\r\nHost: a\r\nExpect: x, 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {"100", "GET /a 1.1 host=a", "closed"}},
        {"expect continue, no body",
         "GET /a HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n" + kGet,
         {"GET /a 1.1 host=a", "GET /search?q=tea 1.1 host=127.0.0.1:8080", "closed"}},
        {"expect continue, HTTP/1.0",
         "GET /a HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
         {"GET /a 1.0 close", "closed"}},
        {"expect continue, body too large",
         "GET /a HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(kBodyLimit + 1) +
             "\r\n\r\n",
         {"400"}},
        {"expect continue, refused head",
         "GET /a HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
         {"400"}},
    };
    for (const auto& c : cases) {
        // Two runs: one piece holding every byte, then one byte per piece, so steps must not
        // depend on where reads split.
        for (std::size_t piece : {c.bytes.size(), std::size_t{1}}) {
            // A fresh reader for each run, so no state carries over between cases or between the
            // two splits.
            RequestReader reader;
            EXPECT_EQ(read_all(reader, c.bytes, piece, true), c.steps) << c.name << ", pieces of " << piece;
        }
    }
}

// got_some and buffered report whether bytes of an unfinished request are held, which a caller can
// use when deciding on an idle time-out.
TEST(WireRequests, TimeOutBookkeeping) {
    RequestReader reader;
    EXPECT_FALSE(reader.got_some());
    // A piece of 1 << 20 hands over everything at once, limited only by the reader's space; no eof
    // is given, so "GET /b" stays pending.
    EXPECT_EQ(read_all(reader, kGet + "GET /b", 1 << 20, false),
              std::vector<std::string>{"GET /search?q=tea 1.1 host=127.0.0.1:8080"});
    EXPECT_TRUE(reader.got_some());  // the start of the pipelined request
    RequestReader fresh;
    // Once a complete request has been taken and nothing follows, the reader holds no bytes and
    // reports nothing started.
    EXPECT_EQ(read_all(fresh, kGet, 1 << 20, false).size(), 1u);
    EXPECT_FALSE(fresh.buffered());
    EXPECT_FALSE(fresh.got_some());
}

TEST(WireReplies, Framing) {
    // Arguments are status, version, keep-alive, content type, Location and body length. HTTP/1.1
    // with keep-alive needs no Connection header, and the fixed security headers precede
    // Content-Length.
    EXPECT_EQ(reply_head(200, 11, true, "text/html; charset=utf-8", std::nullopt, 5),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Content-Security-Policy: frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n"
              "Cross-Origin-Resource-Policy: same-origin\r\nContent-Length: 5\r\n\r\n");
    const std::string redirect = reply_head(302, 11, false, {}, std::string("https://e.test/?q=a"), 0);
    EXPECT_TRUE(redirect.starts_with("HTTP/1.1 302 Found\r\nLocation: https://e.test/?q=a\r\n")) << redirect;
    EXPECT_TRUE(redirect.ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n")) << redirect;
    // Connection is written only where it differs from the version's default: HTTP/1.0 kept open
    // gets "keep-alive" and HTTP/1.1 not kept open gets "close", while HTTP/1.0 closing gets none.
    EXPECT_TRUE(reply_head(404, 10, true, {}, {}, 0).ends_with("Connection: keep-alive\r\n\r\n"));
    EXPECT_TRUE(reply_head(404, 10, false, {}, {}, 0).ends_with("Content-Length: 0\r\n\r\n"));

    // An HTTP/1.1 stream of unknown length is sent chunked, so the connection can stay open
    // without a Connection header.
    const std::string chunked = stream_head(200, 11, true, "text/event-stream");
    EXPECT_TRUE(chunked.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n")) << chunked;
    EXPECT_NE(chunked.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << chunked;
    EXPECT_EQ(chunked.find("Connection"), std::string::npos) << chunked;
    EXPECT_TRUE(chunked.ends_with("\r\n\r\n")) << chunked;
    EXPECT_NE(stream_head(200, 11, false, {}).find("\r\nConnection: close\r\n"), std::string::npos);
    // HTTP/1.0 has no chunked coding, so the stream ends by closing the connection, and keep-alive
    // is never offered even when asked for.
    const std::string until_close = stream_head(200, 10, true, {});
    EXPECT_EQ(until_close.find("chunked"), std::string::npos) << until_close;
    EXPECT_EQ(until_close.find("keep-alive"), std::string::npos) << until_close;
    // Chunk sizes are written in lowercase hex: 26 is 0x1a.
    EXPECT_EQ(chunk_size_line(26), "1a\r\n");
}

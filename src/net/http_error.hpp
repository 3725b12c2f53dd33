// The failure of an HTTP request, from either client (async_http.hpp for the
// engines, http_client.hpp for pages and self-update).
#pragma once

#include <string>

namespace tarnwick::net {

struct HttpError {
    enum class Stage {
        request,  // no reply arrived: bad URL, refused scheme, DNS, connect, TLS, time-out before the head
        body,     // the reply head arrived, its body could not be read whole (cap, time-out, reset)
    };
    Stage stage = Stage::request;
    std::string message;  // the client library's description, e.g. "Couldn't connect to server"
    // Which of the request's limits ended it, if one did.
    enum class Limit { none, size, speed };
    Limit limit = Limit::none;
};

}  // namespace tarnwick::net

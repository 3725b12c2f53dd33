// The server's HTTP/1.1 wire rules on Beast's parser. This is the only
// translation unit that includes Beast.
#include "web/wire.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <sstream>

namespace tarnwick::web::wire {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// On every reply: no other site may frame the pages or embed the replies, and
// no browser second-guesses a content type.
constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
};

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// The first item of a comma-separated header list for which `stop(item)` is
// true (items without the spaces around them, empty ones skipped), or nullopt.
template <typename Stop>
std::optional<std::string_view> find_item(std::string_view list, Stop stop) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty() && stop(item)) return item;
    }
    return std::nullopt;
}

// Beast's message parser plus the checks made while the head is parsed. The
// body is read and dropped.
class Parser : public http::basic_parser<true> {
public:
    http::request<http::empty_body>& get() { return message_; }
    const http::request<http::empty_body>& get() const { return message_; }
    unsigned refusal() const { return refusal_; }

private:
    void refuse(unsigned status, boost::system::error_code& ec) {
        refusal_ = status;
        ec = http::error::bad_value;
    }

    void on_request_impl(http::verb method, beast::string_view method_str, beast::string_view target, int version,
                         boost::system::error_code&) override {
        message_.target(target);
        if (method != http::verb::unknown) {
            message_.method(method);
        } else {
            message_.method_string(method_str);
        }
        message_.version(static_cast<unsigned>(version));
    }
    void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}

    void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                       boost::system::error_code& ec) override {
        // `name_string` points into the received head. The parser has seen at
        // least one byte past the line's CRLF: a space or tab there is obs-fold
        // (which Beast would unfold silently).
        const char* p = name_string.data() + name_string.size();
        while (*p != '\r') ++p;
        if (p[2] == ' ' || p[2] == '\t') return refuse(400, ec);
        if (name == http::field::host) ++hosts_;
        if (name == http::field::transfer_encoding) {
            if (codings_) {
                codings_->push_back(',');
            } else {
                codings_.emplace();
            }
            codings_->append(value.data(), value.size());
        }
        message_.insert(name, name_string, value);
    }

    void on_header_impl(boost::system::error_code& ec) override {
        if (hosts_ > 1 || (hosts_ == 0 && message_.version() >= 11)) return refuse(400, ec);
        if (!codings_) return;
        std::size_t n = 0;
        const auto unknown = find_item(*codings_, [&](std::string_view coding) {
            ++n;
            return !beast::iequals(coding, "chunked");
        });
        if (unknown) return refuse(501, ec);
        if (n != 1) refuse(400, ec);  // "chunked" twice, or no coding at all
    }

    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code&) override {
        return body.size();
    }
    void on_finish_impl(boost::system::error_code&) override {}

    http::request<http::empty_body> message_;
    std::optional<std::string> codings_;  // every Transfer-Encoding line, joined
    unsigned hosts_ = 0;
    unsigned refusal_ = 400;
};

// The value of a header that should come once; a repeated one gives the empty
// text, which no check accepts.
template <typename Name>
std::optional<std::string_view> single_value(const http::request<http::empty_body>& req, Name name) {
    auto [first, last] = req.equal_range(name);
    if (first == last) return std::nullopt;
    if (std::next(first) != last) return std::string_view{};
    return view(first->value());
}

// A target in absolute form, "http://authority/path?query" (any case of the
// scheme): its authority and its origin form ("/" when the path is empty).
struct AbsoluteTarget {
    std::string_view authority;
    std::string origin_form;
};
std::optional<AbsoluteTarget> absolute_target(std::string_view target) {
    const std::size_t colon = target.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = target.substr(0, colon);
    if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return std::nullopt;
    std::string_view rest = target.substr(colon + 3);
    const std::size_t end = std::min(rest.find_first_of("/?"), rest.size());
    AbsoluteTarget t{rest.substr(0, end), {}};
    rest.remove_prefix(end);
    t.origin_form.reserve(rest.size() + 1);
    if (rest.empty() || rest.front() != '/') t.origin_form.push_back('/');
    t.origin_form.append(rest);
    return t;
}

// Whether the request waits for a "100 Continue" before it sends its body.
bool expects_continue(const http::request<http::empty_body>& req) {
    if (req.version() < 11) return false;  // a 1.0 client cannot take an interim reply
    auto [first, last] = req.equal_range(http::field::expect);
    for (auto it = first; it != last; ++it) {
        if (find_item(view(it->value()), [](std::string_view e) { return beast::iequals(e, "100-continue"); }))
            return true;
    }
    return false;
}

}  // namespace

struct RequestReader::Impl {
    beast::flat_buffer buffer;
    std::optional<Parser> parser;
    std::size_t empty_lines = 0;  // bytes of the empty lines skipped before the request line
    bool continued = false;       // the interim reply has been asked for
    std::optional<AbsoluteTarget> absolute;

    Impl() { start(); }
    void start() {
        parser.emplace();
        parser->header_limit(kHeaderLimit);
        parser->body_limit(kBodyLimit);
        empty_lines = 0;
        continued = false;
        absolute.reset();
    }
    const http::request<http::empty_body>& req() const { return parser->get(); }

    // Skips the empty lines before a request line: Step::refused when there
    // are too many, Step::more when what is buffered may still become one.
    std::optional<Step> skip_empty_lines() {
        while (!parser->got_some() && buffer.size() != 0) {
            const auto* p = static_cast<const char*>(buffer.data().data());
            if (p[0] != '\r') break;
            if (buffer.size() == 1) return Step::more;
            if (p[1] != '\n') break;
            buffer.consume(2);
            empty_lines += 2;
            if (empty_lines > kHeaderLimit) return Step::refused;
        }
        return std::nullopt;
    }
    Step finished() {
        absolute = absolute_target(view(req().target()));
        return Step::request;
    }
};

RequestReader::RequestReader() : impl_(std::make_unique<Impl>()) {}
RequestReader::~RequestReader() = default;

std::span<char> RequestReader::space() {
    auto b = impl_->buffer.prepare(beast::read_size(impl_->buffer, 65536));
    return {static_cast<char*>(b.data()), b.size()};
}

void RequestReader::commit(std::size_t n) { impl_->buffer.commit(n); }

RequestReader::Step RequestReader::parse() {
    auto& in = *impl_;
    auto& p = *in.parser;
    if (const auto step = in.skip_empty_lines()) return *step;
    for (;;) {
        if (p.is_done()) return in.finished();
        if (p.is_header_done() && !in.continued && expects_continue(p.get())) {
            in.continued = true;
            return Step::interim;
        }
        if (in.buffer.size() == 0) return Step::more;
        boost::system::error_code ec;
        in.buffer.consume(p.put(in.buffer.data(), ec));
        if (ec == http::error::need_more) return Step::more;
        if (ec) return Step::refused;
    }
}

RequestReader::Step RequestReader::eof() {
    auto& p = *impl_->parser;
    if (!p.got_some()) return Step::closed;
    boost::system::error_code ec;
    p.put_eof(ec);
    return !ec && p.is_done() ? impl_->finished() : Step::truncated;
}

void RequestReader::next() { impl_->start(); }

bool RequestReader::got_some() const { return impl_->parser->got_some(); }
bool RequestReader::buffered() const { return impl_->buffer.size() != 0; }
unsigned RequestReader::refusal() const { return impl_->parser->refusal(); }

std::string_view RequestReader::method() const { return view(impl_->req().method_string()); }
std::string_view RequestReader::target() const {
    return impl_->absolute ? std::string_view(impl_->absolute->origin_form) : view(impl_->req().target());
}
unsigned RequestReader::version() const { return impl_->req().version(); }
bool RequestReader::keep_alive() const { return impl_->req().keep_alive(); }

std::optional<std::string_view> RequestReader::user_agent() const {
    auto it = impl_->req().find(http::field::user_agent);
    if (it == impl_->req().end()) return std::nullopt;
    return view(it->value());
}

std::optional<std::string_view> RequestReader::host() const {
    if (impl_->absolute) return impl_->absolute->authority;
    return single_value(impl_->req(), http::field::host);
}
std::optional<std::string_view> RequestReader::origin() const {
    return single_value(impl_->req(), http::field::origin);
}
std::optional<std::string_view> RequestReader::fetch_site() const {
    return single_value(impl_->req(), "Sec-Fetch-Site");
}

std::string reply_head(unsigned status, unsigned version, bool keep, std::string_view content_type,
                       const std::optional<std::string>& location, std::size_t length) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    std::string head;
    head.reserve(256 + content_type.size() + (location ? location->size() : 0));
    head.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    head.append(fmt::format_int(status).c_str());
    head.push_back(' ');
    head.append(reason.data(), reason.size());
    head.append("\r\n");
    if (!content_type.empty()) head.append("Content-Type: ").append(content_type).append("\r\n");
    if (location) head.append("Location: ").append(*location).append("\r\n");
    for (const auto& [name, value] : kSecurityHeaders) head.append(name).append(": ").append(value).append("\r\n");
    head.append("Content-Length: ").append(fmt::format_int(length).c_str()).append("\r\n");
    if (version >= 11 && !keep) head.append("Connection: close\r\n");
    if (version < 11 && keep) head.append("Connection: keep-alive\r\n");
    head.append("\r\n");
    return head;
}

std::string stream_head(unsigned status, unsigned version, bool keep, std::string_view content_type) {
    const bool chunked = version >= 11;
    http::response<http::empty_body> res{static_cast<http::status>(status), version};
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    for (const auto& [name, value] : kSecurityHeaders) res.set(name, value);
    res.keep_alive(chunked && keep);
    if (chunked) res.chunked(true);
    std::ostringstream out;
    out << res.base();
    return std::move(out).str();
}

std::string chunk_size_line(std::size_t size) { return fmt::format("{:x}\r\n", size); }

}  // namespace tarnwick::web::wire

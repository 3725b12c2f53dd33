#include "search/public_hosts.hpp"

#include <atomic>

namespace tarnwick::public_hosts {

namespace {
#ifdef TARNWICK_TEST_SEAMS
std::atomic<bool> g_plain_http{false};
#endif

std::string_view scheme() {
#ifdef TARNWICK_TEST_SEAMS
    if (g_plain_http.load()) return "http://";
#endif
    return "https://";
}
}  // namespace

std::string origin(std::string_view host) {
    std::string out(scheme());
    out += host;
    return out;
}

std::string wikipedia_origin(std::string_view lang) {
    std::string host(lang);
    host += '.';
    host += kWikipediaDomain;
    return origin(host);
}

#ifdef TARNWICK_TEST_SEAMS
namespace test_seams {
void use_plain_http(bool on) { g_plain_http = on; }
}  // namespace test_seams
#endif

}  // namespace tarnwick::public_hosts

// The public services behind the default engines and shortcut templates.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::public_hosts {

// The package registry: its search API and its package pages share this host.
inline constexpr std::string_view kPackageRegistry = "crates.io";
inline constexpr std::string_view kMdn = "developer.mozilla.org";
// Each language edition is the sub-domain named by its language code.
inline constexpr std::string_view kWikipediaDomain = "wikipedia.org";

// "https://" + host. Test builds may switch the scheme to plain http (see below).
std::string origin(std::string_view host);

// "https://{lang}.wikipedia.org" (lang as given).
std::string wikipedia_origin(std::string_view lang);

#ifdef TARNWICK_TEST_SEAMS
namespace test_seams {
// Test-only: make origin() use "http://", so that the engines' requests to the
// public hosts can be routed to a fake server with net::test_seams::set_connect_to.
void use_plain_http(bool on);
}  // namespace test_seams
#endif

}  // namespace tarnwick::public_hosts

// config.toml text -> Config.
#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = tarnwick::parse_config_text(tarnwick::fuzz::as_text(data, size), "fuzz");
    // Any bytes are accepted as config text; a failed parse must still carry a non-empty message,
    // and successes are not inspected.
    if (!r && r.error().message.empty()) tarnwick::fuzz::property_failed("a failure has a message");
    return 0;
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "common/system_info.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;

namespace {

// Sets HOME (nullopt: unsets it) for one scope and puts the old value back.
class ScopedHome {
public:
    explicit ScopedHome(const std::optional<std::string>& value) {
        if (const char* v = std::getenv("HOME")) old_ = v;
        if (value) ::setenv("HOME", value->c_str(), 1);
        else ::unsetenv("HOME");
    }
    ~ScopedHome() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

}  // namespace

TEST(SystemInfo, HomeDirectoryPrefersHomeThenAccountDatabase) {
    const std::optional<std::string> account = passwd_home_directory();
    const std::optional<fs::path> from_account =
        account ? std::optional<fs::path>(*account) : std::nullopt;
    if (account) {
        EXPECT_FALSE(account->empty());
    }
    struct Case {
        std::optional<std::string> home;
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {"/home/a&b#c%", fs::path("/home/a&b#c%")},
        {"relative/dir", fs::path("relative/dir")},  // taken as set
        {"", from_account},                          // empty counts as unset
        {std::nullopt, from_account},
    };
    for (const auto& c : cases) {
        ScopedHome scoped(c.home);
        EXPECT_EQ(home_directory(), c.want) << (c.home ? *c.home : "(unset)");
    }
}

TEST(SystemInfo, AvailableCpusIsPositive) {
    EXPECT_GE(available_cpus(4), 1u);
    EXPECT_GE(available_cpus(1), 1u);
    EXPECT_EQ(available_cpus(4), available_cpus(1));  // the fallback only when nothing can be read
}

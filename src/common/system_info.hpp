// What the process reads about its user: the home directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick {

// The home directory of the real user id in the account database (its passwd
// entry); nullopt when there is no entry or its directory is empty.
std::optional<std::string> passwd_home_directory();

// HOME when set and not empty, else passwd_home_directory(); nullopt without either.
std::optional<std::filesystem::path> home_directory();

}  // namespace tarnwick

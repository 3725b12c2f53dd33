// What the process reads about the machine and its user: the home directory and
// the number of CPUs it may run on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick {

// The home directory of the real user id in the account database (its passwd
// entry); nullopt when there is no entry or its directory is empty.
std::optional<std::string> passwd_home_directory();

// HOME when set and not empty, else passwd_home_directory(); nullopt without either.
std::optional<std::filesystem::path> home_directory();

// CPUs this process may run on (its affinity mask), else the number of CPUs of
// the machine, else `fallback` when neither can be read.
std::size_t available_cpus(std::size_t fallback);

}  // namespace tarnwick

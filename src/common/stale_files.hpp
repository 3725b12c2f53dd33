// Files that a process names by its id (temporary copies, half-written files)
// and that outlive it when it is killed: found by that id once it is gone.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tarnwick {

// False only when no process has this id (a process of another user counts as
// alive: it may still be writing its file).
bool process_alive(long pid);

// The files of `dir` named `prefix` + a process id + either nothing or "." and
// anything, whose process is gone. Our own process is never gone. An unreadable
// directory has none.
std::vector<std::filesystem::path> files_of_gone_processes(const std::filesystem::path& dir, std::string_view prefix);

// The process id in a name of that form, or -1.
long pid_in_name(std::string_view name, std::string_view prefix);

}  // namespace tarnwick

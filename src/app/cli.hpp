// The command line of the program: its table of commands and arguments (read by
// the parser of app/cli_parser.hpp) and the parsed form of each command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/defaults.hpp"
#include <vector>

#include "app/cli_parser.hpp"

namespace tarnwick {

// ---- The parsed form -------------------------------------------------------

namespace commands {
struct Serve {
    std::uint16_t port = kDefaultPort;
    std::optional<std::string> db_path;
    bool operator==(const Serve&) const = default;
};
struct Insert {
    std::string title;
    std::string url;
    std::optional<std::string> description;
    std::optional<std::string> db_path;
    bool operator==(const Insert&) const = default;
};
struct List {
    std::optional<std::string> db_path;
    bool operator==(const List&) const = default;
};
struct Remove {
    std::int32_t id = 0;
    std::optional<std::string> db_path;
    bool operator==(const Remove&) const = default;
};
struct Search {
    std::string query;
    std::optional<std::string> db_path;
    bool operator==(const Search&) const = default;
};
struct Retag {
    std::vector<std::int64_t> id;
    bool all = false;
    std::optional<std::string> db_path;
    bool operator==(const Retag&) const = default;
};

enum class ImportKind { Bookmarks, History, All };

// `import bookmarks|history|all`: the three forms share their fields.
struct ImportCommand {
    ImportKind kind = ImportKind::Bookmarks;
    std::string source;
    std::optional<std::string> profile;
    std::optional<std::string> db_path;
    bool operator==(const ImportCommand&) const = default;
};
struct Import {
    ImportCommand command;
    bool operator==(const Import&) const = default;
};
struct InitConfig {
    bool operator==(const InitConfig&) const = default;
};
struct ConfigSchema {
    bool operator==(const ConfigSchema&) const = default;
};
struct SelfUpdate {
    std::optional<std::string> feed_url;
    std::optional<std::string> target;
    bool dry_run = false;
    bool operator==(const SelfUpdate&) const = default;
};
}  // namespace commands

using Commands =
    std::variant<commands::Serve, commands::Insert, commands::List, commands::Remove, commands::Search, commands::Retag,
                 commands::Import, commands::InitConfig, commands::ConfigSchema, commands::SelfUpdate>;

struct Args {
    std::optional<std::string> config;
    Commands command;

    bool operator==(const Args&) const = default;

    // Parses the process arguments (argv[0] is the program path). Help, version and
    // usage errors are written out here and end the process (status 0 or 2).
    static Args parse(int argc, char** argv);
};

// ---- The table of commands --------------------------------------------------

// The subcommands and their arguments, in help order (without generated entries).
void add_subcommands(CommandSpec& top);
// The complete command definition with the generated flags and `help` subcommands.
CommandSpec build_cli();

// ---- Parsing without side effects ------------------------------------------

using ParseOutcome = std::variant<Args, ParseExit>;

// Parses the words (words[0] is the program path). Pure: nothing is written.
ParseOutcome parse_command_line(const std::vector<std::string>& words, Styling styling = {});

// The help text of the command at `path` (e.g. {} for the top level, {"import",
// "bookmarks"}), with the program name `bin` in its usage line.
std::string help_text(std::string_view bin, const std::vector<std::string>& path, bool styled = false);

}  // namespace tarnwick

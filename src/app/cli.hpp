// The command line: one declarative table of commands and arguments, the parser
// that reads the process arguments against it, and the help, version and usage
// error texts generated from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick {

// ---- The parsed form -------------------------------------------------------

namespace commands {
struct Serve {
    std::uint16_t port = 8080;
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

using Commands = std::variant<commands::Serve, commands::Insert, commands::List, commands::Remove,
                              commands::Search, commands::Retag, commands::Import, commands::InitConfig,
                              commands::ConfigSchema, commands::SelfUpdate>;

// The subcommand's name as typed on the command line ("serve", "init-config").
std::string_view command_name(const Commands& command);

struct Args {
    std::optional<std::string> config;
    Commands command;

    bool operator==(const Args&) const = default;

    // Parses the process arguments (argv[0] is the program path). Help, version and
    // usage errors are written out here and end the process (status 0 or 2).
    static Args parse(int argc, char** argv);
};

// ---- The declarative table -------------------------------------------------

enum class ValueKind { text, u16, i32, i64, flag, help, version };

struct ArgSpec {
    std::string_view id{};        // the field name, also used in messages
    char short_name = 0;          // 'p' for -p; 0 for none
    std::string_view long_name{}; // "port" for --port; empty for positionals
    std::string_view value_name{};// "PORT"; empty for flags
    ValueKind kind = ValueKind::text;
    bool required = false;
    bool repeatable = false;      // each occurrence adds one value
    bool global = false;          // accepted at every level below its command too
    std::string_view help{};
    std::string_view default_value{};

    bool positional() const { return long_name.empty() && short_name == 0; }
    bool takes_value() const {
        return kind != ValueKind::flag && kind != ValueKind::help && kind != ValueKind::version;
    }
};

struct CommandSpec {
    std::string_view name{};
    std::string_view about{};
    std::vector<ArgSpec> args{};            // definition order; help/version appended by build_cli
    std::vector<CommandSpec> subcommands{}; // definition order; `help` appended by build_cli
    bool subcommand_required = false;
    bool help_when_empty = false;           // nothing after the name: help on stderr, status 2
    bool help_subcommand = false;           // the generated `help` subcommand

    const CommandSpec* find_subcommand(std::string_view n) const;
};

// The subcommands and their arguments, in help order (without generated entries).
void add_subcommands(CommandSpec& top);
// The complete command definition with the generated flags and `help` subcommands.
CommandSpec build_cli();

// ---- Parsing without side effects ------------------------------------------

// Whether styling is used on each stream (decided by `stream_styling`).
struct Styling {
    bool out = false;
    bool err = false;
};

// Styling for a stream: never with a non-empty NO_COLOR; always with CLICOLOR_FORCE
// other than "0"; never with CLICOLOR "0"; else only on a terminal whose TERM is set
// and not "dumb".
bool stream_styling(int fd);

// How a parse that did not give Args ends: the text, its stream and the status.
struct ParseExit {
    int status = 0;
    bool to_stderr = false;
    std::string text;
};

using ParseOutcome = std::variant<Args, ParseExit>;

// Parses the words (words[0] is the program path). Pure: nothing is written.
ParseOutcome parse_command_line(const std::vector<std::string>& words, Styling styling = {});

// The help text of the command at `path` (e.g. {} for the top level, {"import",
// "bookmarks"}), with the program name `bin` in its usage line.
std::string help_text(std::string_view bin, const std::vector<std::string>& path, bool styled = false);

// The text wrapped in an ANSI escape sequence and the reset, or unchanged when off.
std::string ansi_style(bool on, std::string_view esc, std::string_view text);


// Similar names for a mistyped one (Jaro similarity above 0.7, best last).
std::vector<std::string> similar_names(std::string_view typed, const std::vector<std::string>& names);

}  // namespace tarnwick

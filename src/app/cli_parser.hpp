// A general command-line parser: a declarative table of commands and arguments,
// the reading of the words against it, and the help and usage error texts
// generated from it. The program's own table is in app/cli.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tarnwick {

// ---- The declarative table -------------------------------------------------

enum class ValueKind { text, u16, i32, i64, flag, help, version };

struct ArgSpec {
    std::string_view id{};          // the field name, also used in messages
    char short_name = 0;            // 'p' for -p; 0 for none
    std::string_view long_name{};   // "port" for --port; empty for positionals
    std::string_view value_name{};  // "PORT"; empty for flags
    ValueKind kind = ValueKind::text;
    bool required = false;
    bool repeatable = false;  // each occurrence adds one value
    bool global = false;      // accepted at every level below its command too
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
    std::vector<ArgSpec> args{};             // definition order; help/version appended by finalize
    std::vector<CommandSpec> subcommands{};  // definition order; `help` appended by finalize
    bool subcommand_required = false;
    bool help_when_empty = false;  // nothing after the name: help on stderr, status 2
    bool help_subcommand = false;  // the generated `help` subcommand

    const CommandSpec* find_subcommand(std::string_view n) const;
};

// Adds the generated entries to a command and, below it, its subcommands: the
// global arguments inherited from above, -h/--help everywhere, -V/--version at
// the top, and the `help` subcommand where `help_subcommand` is set.
void finalize(CommandSpec& c, const std::vector<ArgSpec>& inherited, bool top);

// ---- Parsing without side effects ------------------------------------------

// Whether styling is used on each stream (decided by `stream_styling`).
struct Styling {
    bool out = false;
    bool err = false;
};

// Styling for a stream: ColourRule::help on the process's environment and the
// descriptor.
bool stream_styling(int fd);

// How a parse that did not give a command ends (help, version or a usage
// error): the text, its stream and the status.
struct ParseExit {
    int status = 0;
    bool to_stderr = false;
    std::string text;
};

// One command level of a parse, the top level first: the command and the values
// given to its arguments.
struct ParsedLevel {
    const CommandSpec* cmd = nullptr;
    std::string usage_name;  // "tarnwick import bookmarks"
    std::map<std::string_view, std::vector<std::string>> values;
    std::vector<const ArgSpec*> used;  // explicit non-positional arguments, in order
    std::size_t positional_index = 0;
};

// What the parser needs besides the table: the program name of the usage lines,
// the --version text and the styling.
struct ParseSettings {
    std::string bin;
    std::string version_text;  // "tarnwick <version>\n"
    Styling styling;
};

// Reads the words (words[0] is the program path) against the finalized table
// `top`. Pure: nothing is written. Integer values have been checked against
// their kind's range when this succeeds.
Result<std::vector<ParsedLevel>, ParseExit> parse_words(const CommandSpec& top, const std::vector<std::string>& words,
                                                        const ParseSettings& settings);

// The last value of an argument, nullopt when it was not given.
std::optional<std::string> opt_value(const ParsedLevel& l, std::string_view id);
// Whether a flag was given.
bool flag(const ParsedLevel& l, std::string_view id);
// A decimal integer value ("+1", "-20"), or the standard library's reason.
Result<std::int64_t, std::string> parse_i64(std::string_view s);

// A usage error about level `l`: "error: {message}", its usage line and the hint
// to --help, on stderr with status 2.
ParseExit usage_error(const std::string& message, const ParsedLevel& l, Styling styling);

// The help text of a command whose usage line names it `usage_name`.
std::string render_help(const CommandSpec& c, std::string_view usage_name, bool styled);

// The text wrapped in an ANSI escape sequence and the reset, or unchanged when off.
std::string ansi_style(bool on, std::string_view esc, std::string_view text);

// Similar names for a mistyped one (Jaro similarity above 0.7, best last).
std::vector<std::string> similar_names(std::string_view typed, const std::vector<std::string>& names);

}  // namespace tarnwick

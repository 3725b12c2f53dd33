/*
 * Builds the program's command-line grammar and turns a parsed command line into an Args value.
 * build_cli describes the top command with its global config option, and add_subcommands adds
 * every subcommand; cli() builds this tree once and keeps it. parse_command_line runs parse_words
 * over that tree, then build_args reads the deepest parsed level into the matching commands::
 * value. Args::parse is the process entry: on any ParseExit it writes its text to stdout or
 * stderr, flushes both and ends the process with its status. help_text walks the same tree along a
 * subcommand path to render help.
 */
#include "app/cli.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/version.hpp"

namespace tarnwick {
namespace {

// The default help text for every db-path option; only the import forms pass their own.
constexpr std::string_view kDbPathHelp = "Bookmark database path (default: platform data directory)";
constexpr std::string_view kProgram = "tarnwick";

// Every subcommand's database option is built here, so the id "db_path", its long name and its
// value name stay identical across commands, which build_args relies on when it reads "db_path".
ArgSpec db_path_arg(std::string_view help = kDbPathHelp) {
    return ArgSpec{.id = "db_path", .long_name = "db-path", .value_name = "DB_PATH", .help = help};
}

// An absent option becomes an empty string rather than nullopt, for command fields that hold a
// plain string.
std::string value_or_empty(const ParsedLevel& l, std::string_view id) {
    return opt_value(l, id).value_or(std::string());
}

// The values were checked when they were stored.
std::int64_t checked_int(const std::string& v) {
    // A value that does not parse as a 64-bit integer gives 0 rather than an error.
    auto n = parse_i64(v);
    return n ? *n : 0;
}

// The fallback is used only when the option is absent; a present value goes through checked_int,
// so "--port 8080" gives 8080.
std::int64_t int_value(const ParsedLevel& l, std::string_view id, std::int64_t fallback) {
    auto v = opt_value(l, id);
    return v ? checked_int(*v) : fallback;
}

// The command of the parsed levels (levels[1] names it).
Result<Args, ParseExit> build_args(const std::vector<ParsedLevel>& levels, Styling styling) {
    // InitConfig is only a placeholder: every recognised name below overwrites command, and an
    // unrecognised one returns an error instead.
    Args args{std::nullopt, commands::InitConfig{}};
    // The global --config: the deepest level that has it wins.
    for (const auto& l : levels)
        if (auto v = opt_value(l, "config")) args.config = v;
    // The subcommand's own options are on the last level. For import that is the chosen form
    // (bookmarks, history or all), which is why l.cmd->name gives the import kind further down.
    const ParsedLevel& l = levels.back();
    // With only the top level parsed, the name is empty, which none of the branches match, so it
    // ends in the usage error.
    std::string_view name = levels.size() > 1 ? levels[1].cmd->name : std::string_view();
    if (name == "serve") {
        // The grammar declares the port as u16 and the values were checked when stored, so the
        // narrowing keeps the value.
        args.command =
            commands::Serve{static_cast<std::uint16_t>(int_value(l, "port", kDefaultPort)), opt_value(l, "db_path")};
    } else if (name == "insert") {
        args.command = commands::Insert{value_or_empty(l, "title"), value_or_empty(l, "url"),
                                        opt_value(l, "description"), opt_value(l, "db_path")};
    } else if (name == "list") {
        args.command = commands::List{opt_value(l, "db_path")};
    } else if (name == "remove") {
        args.command = commands::Remove{static_cast<std::int32_t>(int_value(l, "id", 0)), opt_value(l, "db_path")};
    } else if (name == "search") {
        args.command = commands::Search{value_or_empty(l, "query"), opt_value(l, "db_path")};
    } else if (name == "retag") {
        commands::Retag r;
        // Each repeated id option adds one value, in the order given; with none, r.id stays empty.
        if (auto it = l.values.find("id"); it != l.values.end())
            for (const auto& v : it->second) r.id.push_back(checked_int(v));
        r.all = flag(l, "all");
        r.db_path = opt_value(l, "db_path");
        args.command = r;
    } else if (name == "import") {
        commands::ImportCommand ic;
        std::string_view kind = l.cmd->name;
        // Any form name other than history or all maps to Bookmarks.
        ic.kind = kind == "history" ? commands::ImportKind::History
                  : kind == "all"   ? commands::ImportKind::All
                                    : commands::ImportKind::Bookmarks;
        ic.source = value_or_empty(l, "source");
        ic.profile = opt_value(l, "profile");
        ic.db_path = opt_value(l, "db_path");
        args.command = commands::Import{ic};
    } else if (name == "init-config") {
        args.command = commands::InitConfig{};
    } else if (name == "config-schema") {
        args.command = commands::ConfigSchema{};
    } else if (name == "self-update") {
        args.command = commands::SelfUpdate{opt_value(l, "feed_url"), opt_value(l, "target"), flag(l, "dry_run")};
    } else {
        // The error is rendered against the top level, levels.front(), not against the
        // unrecognised subcommand.
        return usage_error("the subcommand '" + std::string(name) + "' wasn't recognized", levels.front(), styling);
    }
    return args;
}

// Takes the part after the last slash: "/usr/bin/tw" gives "tw". An empty argv0, or one ending in
// a slash, gives the fixed program name.
std::string program_name(std::string_view argv0) {
    size_t slash = argv0.rfind('/');
    std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    return base.empty() ? std::string(kProgram) : std::string(base);
}

// Built on first use and kept for the process; a function-local static makes that first build
// thread-safe.
const CommandSpec& cli() {
    static const CommandSpec cmd = build_cli();
    return cmd;
}

}  // namespace

// The arg ids here must match the ids build_args reads, such as "db_path", "feed_url" and
// "dry_run": a renamed id would leave its field at the fallback without any error.
void add_subcommands(CommandSpec& top) {
    using K = ValueKind;
    top.subcommands.push_back(CommandSpec{.name = "serve",
                                          .about = "Start the web server",
                                          .args = {ArgSpec{.id = "port",
                                                           .short_name = 'p',
                                                           .long_name = "port",
                                                           .value_name = "PORT",
                                                           .kind = K::u16,
                                                           .default_value = kDefaultPortText},
                                                   db_path_arg()}});
    top.subcommands.push_back(CommandSpec{
        .name = "insert",
        .about = "Add a bookmark",
        .args = {
            ArgSpec{.id = "title", .value_name = "TITLE", .required = true},
            ArgSpec{.id = "url", .value_name = "URL", .required = true},
            ArgSpec{.id = "description", .short_name = 'd', .long_name = "description", .value_name = "DESCRIPTION"},
            db_path_arg()}});
    top.subcommands.push_back(CommandSpec{.name = "list", .about = "List all bookmarks", .args = {db_path_arg()}});
    top.subcommands.push_back(CommandSpec{
        .name = "remove",
        .about = "Delete a bookmark by ID",
        .args = {
            ArgSpec{
                .id = "id", .short_name = 'i', .long_name = "id", .value_name = "ID", .kind = K::i32, .required = true},
            db_path_arg()}});
    top.subcommands.push_back(CommandSpec{
        .name = "search",
        .about = "Search bookmarks from the terminal",
        .args = {ArgSpec{.id = "query", .value_name = "QUERY", .required = true, .help = "FTS5 search query"},
                 db_path_arg()}});
    // The option may be repeated; build_args turns each value into an int64 and keeps them in
    // order.
    top.subcommands.push_back(CommandSpec{
        .name = "retag",
        .about = "Re-run tagging on bookmarks",
        .args = {
            ArgSpec{
                .id = "id",
                .short_name = 'i',
                .long_name = "id",
                .value_name = "ID",
                .kind = K::i64,
                .repeatable = true,
                .help = "IDs of bookmarks to retag (comma-separated). If empty without --all, enter interactive mode"},
            ArgSpec{.id = "all", .long_name = "all", .kind = K::flag, .help = "Retag all bookmarks that have content"},
            db_path_arg()}});
    // The three import forms share the same options and differ only in name and about text;
    // build_args reads the import kind from the chosen form's name.
    auto import_form = [](std::string_view name, std::string_view about) {
        return CommandSpec{
            .name = name,
            .about = about,
            .args = {ArgSpec{.id = "source",
                             .value_name = "SOURCE",
                             .required = true,
                             .help = "Browser to import from (e.g. \"firefox\")"},
                     ArgSpec{.id = "profile",
                             .short_name = 'p',
                             .long_name = "profile",
                             .value_name = "PROFILE",
                             .help = "Path to the browser profile directory (auto-discovered if omitted)"},
                     db_path_arg("Target database path (default: platform data directory)")}};
    };
    top.subcommands.push_back(
        CommandSpec{.name = "import",
                    .about = "Import data from a browser",
                    .subcommands = {import_form("bookmarks", "Import bookmarks from a browser"),
                                    import_form("history", "Import history from a browser"),
                                    import_form("all", "Import both bookmarks and history from a browser")},
                    .subcommand_required = true,
                    .help_when_empty = true,
                    .help_subcommand = true});
    top.subcommands.push_back(
        CommandSpec{.name = "init-config", .about = "Create a default config file at the default config path"});
    top.subcommands.push_back(
        CommandSpec{.name = "config-schema", .about = "Print the JSON schema for the config file format"});
    top.subcommands.push_back(
        CommandSpec{.name = "self-update",
                    .about = "Check for updates and apply them automatically",
                    .args = {ArgSpec{.id = "feed_url",
                                     .long_name = "feed-url",
                                     .value_name = "FEED_URL",
                                     .help = "Release feed URL (default: vantry Atom feed)"},
                             ArgSpec{.id = "target",
                                     .long_name = "target",
                                     .value_name = "TARGET",
                                     .help = "Target triple for binary download (default: auto-detected)"},
                             ArgSpec{.id = "dry_run",
                                     .long_name = "dry-run",
                                     .kind = K::flag,
                                     .help = "Check for updates without downloading"}}});
}

CommandSpec build_cli() {
    // config is global, so it may appear on several levels; build_args takes the value from the
    // deepest level that has it.
    CommandSpec top{.name = kProgram,
                    .args = {ArgSpec{.id = "config",
                                     .short_name = 'c',
                                     .long_name = "config",
                                     .value_name = "CONFIG",
                                     .global = true,
                                     .help = "Path to config file (default: ~/.config/tarnwick/config.toml)"}},
                    .subcommand_required = true,
                    .help_when_empty = true,
                    .help_subcommand = true};
    add_subcommands(top);
    // The tree is finalised only after every subcommand has been added.
    finalize(top, {}, true);
    return top;
}

ParseOutcome parse_command_line(const std::vector<std::string>& words, Styling styling) {
    // Messages name the program after argv[0]. The version text is the fixed program name, the
    // version and a newline.
    ParseSettings settings{program_name(words.empty() ? std::string_view() : std::string_view(words[0])),
                           std::string(kProgram) + " " + std::string(kVersion) + "\n", styling};
    auto levels = parse_words(cli(), words, settings);
    // Any ParseExit from parsing is returned as it is; build_args runs only on a successful parse.
    if (!levels) return std::move(levels).error();
    auto args = build_args(*levels, styling);
    if (!args) return std::move(args).error();
    return std::move(*args);
}

// Follows path from the top command one subcommand at a time, adding each name to the displayed
// command; an unknown step gives an empty string. For example, bin "tw" with path {"import",
// "history"} renders the history form's help under the name "tw import history".
std::string help_text(std::string_view bin, const std::vector<std::string>& path, bool styled) {
    const CommandSpec* c = &cli();
    std::string name(bin);
    for (const auto& p : path) {
        c = c->find_subcommand(p);
        if (!c) return {};
        name += ' ';
        name += c->name;
    }
    return render_help(*c, name, styled);
}

Args Args::parse(int argc, char** argv) {
    std::vector<std::string> words;
    words.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    // Styling is decided separately for stdout and stderr, because a parse exit's text can go to
    // either stream.
    Styling styling{stream_styling(STDOUT_FILENO), stream_styling(STDERR_FILENO)};
    ParseOutcome outcome = parse_command_line(words, styling);
    if (auto* args = std::get_if<Args>(&outcome)) return std::move(*args);
    const ParseExit& exit = std::get<ParseExit>(outcome);
    std::FILE* stream = exit.to_stderr ? stderr : stdout;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    // Both streams are flushed by hand because _Exit ends the process without flushing stdio
    // buffers, so any text still buffered, on either stream, would otherwise be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit.status);
}

}  // namespace tarnwick

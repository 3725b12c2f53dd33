/*
 * Parses command-line words against a tree of CommandSpec entries and renders the help and error
 * texts for them. Parser walks the words after the program path and sends each one to subcommand
 * entry, a long option, a short-option cluster, the value of a pending option, or a positional.
 * Values are kept per ParsedLevel under the ArgSpec id, with one level per entered subcommand. Any
 * step that ends the parse yields a ParseExit holding a status, a stream choice and finished text,
 * with tips found by Jaro similarity. finalize adds the generated help, version and global
 * arguments and the `help` subcommand, so the parser recognizes those only after it has run on the
 * spec.
 */
#include "app/cli_parser.hpp"

#include <algorithm>
#include <limits>

#include "common/colour.hpp"
#include "common/text.hpp"

namespace tarnwick {
namespace {

// The about text of the `help` subcommand that finalize generates for every command whose
// help_subcommand is set.
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// ---- Styling ----------------------------------------------------------------

struct Paint {
    // When false, every method returns its text unchanged, so the same message code serves both
    // styled and plain output.
    bool on = false;
    std::string style(std::string_view esc, std::string_view text) const { return ansi_style(on, esc, text); }
    std::string header(std::string_view t) const { return style("\x1b[1m\x1b[4m", t); }
    std::string literal(std::string_view t) const { return style("\x1b[1m", t); }
    std::string error(std::string_view t) const { return style("\x1b[1m\x1b[31m", t); }
    std::string invalid(std::string_view t) const { return style("\x1b[33m", t); }
    std::string valid(std::string_view t) const { return style("\x1b[32m", t); }
};

// "--port <PORT>", "--dry-run", "<QUERY>": how messages and the help name an argument.
std::string arg_display(const ArgSpec& a) {
    std::string s;
    if (!a.long_name.empty()) {
        s = "--";
        s += a.long_name;
    } else if (a.short_name) {
        s = "-";
        s += a.short_name;
    }
    // For a positional, the name built above is replaced: a required QUERY becomes "<QUERY>", and
    // an optional repeatable ID becomes "[ID]...".
    if (a.positional()) {
        s = a.required ? "<" + std::string(a.value_name) + ">" : "[" + std::string(a.value_name) + "]";
        if (a.repeatable) s += "...";
    } else if (a.takes_value()) {
        s += " <";
        s += a.value_name;
        s += ">";
    }
    return s;
}

// Only the option name is painted and the long name wins over the short one, so an argument with
// both, such as -p/--port, shows as "--port <PORT>". Positionals fall back to the plain form.
std::string arg_display_styled(const ArgSpec& a, const Paint& p) {
    if (a.positional()) return arg_display(a);
    std::string name = !a.long_name.empty() ? "--" + std::string(a.long_name) : "-" + std::string(1, a.short_name);
    std::string s = p.literal(name);
    if (a.takes_value()) s += " <" + std::string(a.value_name) + ">";
    return s;
}

// The match window is half the longer length minus one. Each code point of `a` claims the first
// unclaimed equal code point of `b` within that window. Worked example: "serv" against "serve"
// gives a window of 1, 4 matches and no transpositions, so the result is (4/5 + 4/4 + 4/4) / 3 ≈
// 0.933.
double jaro(std::string_view a, std::string_view b) {
    // Jaro similarity over Unicode scalar values (byte sequences of the code points).
    auto split = [](std::string_view s) {
        std::vector<std::string_view> v;
        for (size_t i = 0; i < s.size();) {
            size_t l = utf8_char_length(s, i);
            v.push_back(s.substr(i, l));
            i += l;
        }
        return v;
    };
    auto x = split(a), y = split(b);
    if (x.empty() && y.empty()) return 1.0;
    if (x.empty() || y.empty()) return 0.0;
    // For lengths 5 and 4 this gives 5 / 2 = 2, then 1. A length of 1 keeps the window at 0,
    // meaning only the same position can match.
    size_t window = std::max(x.size(), y.size()) / 2;
    window = window > 0 ? window - 1 : 0;
    std::vector<bool> xm(x.size()), ym(y.size());
    size_t matches = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        size_t lo = i > window ? i - window : 0;
        size_t hi = std::min(y.size(), i + window + 1);
        for (size_t j = lo; j < hi; ++j) {
            if (!ym[j] && x[i] == y[j]) {
                xm[i] = ym[j] = true;
                ++matches;
                break;
            }
        }
    }
    // Returning here keeps the final formula from dividing by m = 0.
    if (matches == 0) return 0.0;
    // The second pass pairs the matched code points of both sides in order. Each pair that differs
    // counts once, and the formula halves that count into transpositions. `j` cannot run past
    // `ym`, because both sides hold exactly `matches` marks.
    size_t t = 0, j = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (!xm[i]) continue;
        while (!ym[j]) ++j;
        if (x[i] != y[j]) ++t;
        ++j;
    }
    double m = static_cast<double>(matches);
    return (m / static_cast<double>(x.size()) + m / static_cast<double>(y.size()) +
            (m - static_cast<double>(t) / 2.0) / m) /
           3.0;
}

// ---- Parsing -----------------------------------------------------------------

using Level = ParsedLevel;

// A Parser runs one parse: run pushes the top level onto levels_ and moves that stack out as the
// result. The settings_ reference must outlive the object.
class Parser {
public:
    Parser(const CommandSpec& top, const ParseSettings& settings)
        : top_(top), settings_(settings), styling_(settings.styling), err_{settings.styling.err} {}

    Result<std::vector<Level>, ParseExit> run(const std::vector<std::string>& words);

    // Builds the standard error text with the full usage line of `l`, for callers that reject a
    // level after parsing.
    ParseExit usage_error(const std::string& message, const Level& l) const {
        return error_exit(message, {}, full_usage_of(l));
    }

private:
    // Reading one word either goes on or ends the parse with its exit.
    using Step = Status<ParseExit>;

    const CommandSpec& top_;
    const ParseSettings& settings_;
    Styling styling_;
    Paint err_;
    // The stack of entered commands: the front is the top level, and back() is the command whose
    // arguments are being read.
    std::vector<Level> levels_;
    const ArgSpec* pending_ = nullptr;  // the option whose value is the next word
    bool trailing_ = false;             // after "--": every word is positional

    Level& cur() { return levels_.back(); }

    // Usage lines -----------------------------------------------------------
    static bool needs_options_tag(const CommandSpec& c) {
        for (const auto& a : c.args) {
            // Because finalize gives every command a help flag, skipping help and version keeps
            // "[OPTIONS]" off usage lines that have no other optional options.
            if (a.positional() || a.required) continue;
            if (a.kind == ValueKind::help || a.kind == ValueKind::version) continue;
            return true;
        }
        return false;
    }

    // The order is: name, [OPTIONS], required options, then all positionals in declaration order,
    // then the subcommand slot.
    static std::string full_usage(const CommandSpec& c, std::string_view name, const Paint& p) {
        std::string s = p.literal(name);
        if (needs_options_tag(c)) s += " [OPTIONS]";
        for (const auto& a : c.args)
            if (!a.positional() && a.required) s += " " + arg_display_styled(a, p);
        for (const auto& a : c.args)
            if (a.positional()) s += " " + arg_display(a);
        if (!c.subcommands.empty()) s += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
        return s;
    }

    // A shorter usage line for errors. It lists required options, then options already used at
    // this level, then the `extra` arguments tied to the error, with no repeats and in that order.
    // Only required positionals appear, and the subcommand slot appears only when it is required.
    std::string smart_usage(const Level& l, const std::vector<const ArgSpec*>& extra) const {
        const CommandSpec& c = *l.cmd;
        std::string s = err_.literal(l.usage_name);
        std::vector<const ArgSpec*> opts;
        auto add = [&](const ArgSpec* a) {
            if (a->kind == ValueKind::help || a->kind == ValueKind::version) return;
            if (std::find(opts.begin(), opts.end(), a) == opts.end()) opts.push_back(a);
        };
        for (const auto& a : c.args)
            if (!a.positional() && a.required) add(&a);
        for (const ArgSpec* a : l.used) add(a);
        for (const ArgSpec* a : extra)
            if (!a->positional()) add(a);
        for (const ArgSpec* a : opts) {
            s += ' ';
            s += arg_display_styled(*a, err_);
        }
        for (const auto& a : c.args)
            if (a.positional() && a.required) s += " " + arg_display(a);
        if (c.subcommand_required) s += " <COMMAND>";
        return s;
    }

    std::string usage_block(const std::string& usage) const { return "\n\n" + err_.header("Usage:") + " " + usage; }

    // Error texts -------------------------------------------------------------
    ParseExit error_exit(const std::string& first, const std::vector<std::string>& tips,
                         const std::optional<std::string>& usage) const {
        // Every error ends with status 2 on the error stream. Tips get a blank line before them,
        // and the usage line and the --help hint always come last.
        std::string s = err_.error("error:") + " " + first;
        if (!tips.empty()) {
            s += "\n";
            for (const auto& t : tips) s += "\n  " + err_.valid("tip:") + " " + t;
        }
        if (usage) s += usage_block(*usage);
        s += "\n\nFor more information, try '" + err_.literal("--help") + "'.\n";
        return ParseExit{2, true, std::move(s)};
    }

    std::string full_usage_of(const Level& l) const { return full_usage(*l.cmd, l.usage_name, err_); }

    ParseExit invalid_utf8() const {
        return error_exit("invalid UTF-8 was detected in one or more arguments", {}, full_usage_of(levels_.back()));
    }
    ParseExit value_required(const ArgSpec& a) const {
        return error_exit("a value is required for '" + err_.literal(arg_display(a)) + "' but none was supplied", {},
                          std::nullopt);
    }
    // similar_names sorts ascending, so back() is the closest long name. It is named in the tip
    // and also added to the usage line. Without a close name, a command that takes positionals
    // gets the "--" tip instead. The full usage is kept when nothing was used yet and no name was
    // suggested.
    ParseExit unknown_long(std::string_view word) {
        Level& l = cur();
        std::vector<std::string> longs;
        for (const auto& a : l.cmd->args)
            if (!a.long_name.empty()) longs.emplace_back(a.long_name);
        auto similar = similar_names(word.substr(2), longs);
        std::vector<std::string> tips;
        std::vector<const ArgSpec*> extra;
        if (!similar.empty()) {
            for (const auto& a : l.cmd->args)
                if (a.long_name == similar.back()) extra.push_back(&a);
            tips.push_back("a similar argument exists: '" + err_.valid("--" + similar.back()) + "'");
        } else if (has_positionals(*l.cmd)) {
            tips.push_back(pass_as_value_tip(word));
        }
        std::string usage = (l.used.empty() && extra.empty()) ? full_usage_of(l) : smart_usage(l, extra);
        return error_exit("unexpected argument '" + err_.invalid(word) + "' found", tips, usage);
    }
    std::string pass_as_value_tip(std::string_view word) const {
        return "to pass '" + err_.invalid(word) + "' as a value, use '" + err_.valid("-- " + std::string(word)) + "'";
    }
    ParseExit unknown_short(std::string_view flag, bool trailing) const {
        std::vector<std::string> tips;
        if (!trailing && has_positionals(*levels_.back().cmd)) tips.push_back(pass_as_value_tip(flag));
        return error_exit("unexpected argument '" + err_.invalid(flag) + "' found", tips,
                          full_usage_of(levels_.back()));
    }
    ParseExit surplus(std::string_view word) const {
        return error_exit("unexpected argument '" + err_.invalid(word) + "' found", {}, full_usage_of(levels_.back()));
    }
    // `suggest` is false on the `help` subcommand path, where no tip is given. Several close names
    // are listed from least to most similar.
    ParseExit unrecognized_subcommand(std::string_view word, bool suggest, const Level& l) const {
        std::vector<std::string> tips;
        if (suggest) {
            std::vector<std::string> names;
            for (const auto& sc : l.cmd->subcommands) names.emplace_back(sc.name);
            auto similar = similar_names(word, names);
            if (similar.size() == 1) {
                tips.push_back("a similar subcommand exists: '" + err_.valid(similar[0]) + "'");
            } else if (similar.size() > 1) {
                std::string t = "some similar subcommands exist: ";
                for (size_t i = 0; i < similar.size(); ++i) {
                    if (i) t += ", ";
                    t += "'" + err_.valid(similar[i]) + "'";
                }
                tips.push_back(t);
            }
        }
        return error_exit("unrecognized subcommand '" + err_.invalid(word) + "'", tips, full_usage_of(l));
    }
    ParseExit duplicate(const ArgSpec& a) const {
        return error_exit("the argument '" + err_.invalid(arg_display(a)) + "' cannot be used multiple times", {},
                          full_usage_of(levels_.back()));
    }
    ParseExit invalid_value(const ArgSpec& a, std::string_view value, std::string_view reason) const {
        return error_exit("invalid value '" + err_.invalid(value) + "' for '" + err_.literal(arg_display(a)) +
                              "': " + std::string(reason),
                          {}, std::nullopt);
    }
    ParseExit flag_with_value(const ArgSpec& a, std::string_view value) {
        return error_exit("unexpected value '" + err_.invalid(value) + "' for '" + err_.literal(arg_display(a)) +
                              "' found; no more were expected",
                          {}, smart_usage(cur(), {&a}));
    }
    ParseExit missing_required(const std::vector<const ArgSpec*>& missing) const {
        std::string s = "the following required arguments were not provided:";
        for (const ArgSpec* a : missing) s += "\n  " + err_.valid(arg_display(*a));
        return error_exit(s, {}, smart_usage(levels_.back(), missing));
    }
    ParseExit missing_subcommand(const Level& l) const {
        std::string s =
            "'" + err_.invalid(l.usage_name) + "' requires a subcommand but one was not provided\n  [subcommands: ";
        for (size_t i = 0; i < l.cmd->subcommands.size(); ++i) {
            if (i) s += ", ";
            s += err_.valid(l.cmd->subcommands[i].name);
        }
        s += "]";
        return error_exit(s, {}, full_usage_of(l));
    }

    static bool has_positionals(const CommandSpec& c) {
        return std::any_of(c.args.begin(), c.args.end(), [](const ArgSpec& a) { return a.positional(); });
    }

    // Explicit --help prints to standard output with status 0. The help shown for a missing
    // command goes to the error stream with status 2, styled for that stream.
    ParseExit help_exit(const Level& l, bool to_stderr) const {
        bool styled = to_stderr ? styling_.err : styling_.out;
        return ParseExit{to_stderr ? 2 : 0, to_stderr, render_help(*l.cmd, l.usage_name, styled)};
    }

public:
    static std::string render_help(const CommandSpec& c, std::string_view usage_name, bool styled);

private:
    const ArgSpec* find_long(std::string_view name) const {
        for (const auto& a : levels_.back().cmd->args)
            if (!a.long_name.empty() && a.long_name == name) return &a;
        return nullptr;
    }
    const ArgSpec* find_short(char c) const {
        for (const auto& a : levels_.back().cmd->args)
            if (a.short_name == c) return &a;
        return nullptr;
    }

    // Stores one value (or flag occurrence) of an argument at the current level.
    Step store(const ArgSpec& a, std::string value) {
        Level& l = cur();
        auto& vals = l.values[a.id];
        // This is checked before the value is parsed. A second occurrence of a non-repeatable
        // argument is therefore reported as a duplicate even when its value is also bad. Flags
        // store "true", so "-v -v" is a duplicate too.
        if (!vals.empty() && !a.repeatable) return duplicate(a);
        // Integers are parsed as 64-bit values and then checked against the target kind. For
        // example, "70000" for a u16 fails with "70000 is not in 0..=65535".
        if (a.kind == ValueKind::u16 || a.kind == ValueKind::i32 || a.kind == ValueKind::i64) {
            auto r = parse_i64(value);
            if (!r) return invalid_value(a, value, r.error());
            std::int64_t lo = a.kind == ValueKind::u16   ? 0
                              : a.kind == ValueKind::i32 ? std::numeric_limits<std::int32_t>::min()
                                                         : std::numeric_limits<std::int64_t>::min();
            std::int64_t hi = a.kind == ValueKind::u16   ? 65535
                              : a.kind == ValueKind::i32 ? std::numeric_limits<std::int32_t>::max()
                                                         : std::numeric_limits<std::int64_t>::max();
            if (*r < lo || *r > hi)
                return invalid_value(
                    a, value, std::to_string(*r) + " is not in " + std::to_string(lo) + "..=" + std::to_string(hi));
        }
        vals.push_back(std::move(value));
        // Options are recorded once, in the order of first use, for smart_usage. Positionals are
        // not recorded.
        if (!a.positional() && std::find(l.used.begin(), l.used.end(), &a) == l.used.end()) l.used.push_back(&a);
        return Unit{};
    }

    // A flag-like argument without value: help, version or a boolean flag.
    Step react_flag(const ArgSpec& a) {
        if (a.kind == ValueKind::help) return help_exit(cur(), false);
        // The version text from the settings is printed to standard output with status 0, and the
        // parse ends.
        if (a.kind == ValueKind::version) return ParseExit{0, false, settings_.version_text};
        return store(a, "true");
    }

    // The usage name grows with each level, so "tw import" becomes "tw import bookmarks". The new
    // level starts with no values and positional index 0.
    void enter(const CommandSpec& sc) {
        Level l;
        l.cmd = &sc;
        l.usage_name = cur().usage_name;
        l.usage_name += ' ';
        l.usage_name += sc.name;
        levels_.push_back(std::move(l));
    }

    // This runs on the level being left whenever a subcommand is entered, and on the last level
    // after all words. Required options of a parent must therefore come before the subcommand
    // name. `has_sub` skips the missing-subcommand check when one was just found. Missing required
    // options are listed before missing positionals.
    Step check_level_complete(const Level& l, bool has_sub) const {
        if (!has_sub && !l.cmd->subcommands.empty() && l.cmd->subcommand_required) return missing_subcommand(l);
        std::vector<const ArgSpec*> missing;
        for (const auto& a : l.cmd->args)
            if (a.required && !a.positional() && !l.values.count(a.id)) missing.push_back(&a);
        for (const auto& a : l.cmd->args)
            if (a.required && a.positional() && !l.values.count(a.id)) missing.push_back(&a);
        if (!missing.empty()) return missing_required(missing);
        return Unit{};
    }

    // Every remaining word is taken as a subcommand name, even words that look like options. "help
    // import bookmarks" shows the help of "<bin> import bookmarks" on standard output. An unknown
    // name or invalid UTF-8 ends the parse with an error and gives no suggestions.
    ParseExit help_subcommand(const std::vector<std::string>& words, size_t from) {
        // `help` names the commands whose help to show, starting at the level that owns it.
        Level target = levels_[levels_.size() - 1];
        const CommandSpec* c = target.cmd;
        std::string name = target.usage_name;
        for (size_t i = from; i < words.size(); ++i) {
            if (!is_valid_utf8(words[i])) return invalid_utf8();
            const CommandSpec* sc = c->find_subcommand(words[i]);
            if (!sc) {
                Level l;
                l.cmd = c;
                l.usage_name = name;
                return unrecognized_subcommand(words[i], false, l);
            }
            c = sc;
            name += ' ';
            name += sc->name;
        }
        return ParseExit{0, false, render_help(*c, name, styling_.out)};
    }

    Step word(const std::vector<std::string>& words, std::size_t i);
    Step long_option(const std::string& w);
    Step short_options(const std::string& w);
    Step positional(const std::string& w);
};

// The output sections are: about, usage, Commands, Arguments, Options. Each section aligns its
// help text at column longest + 2 within the entries, where longest is at least 2. Widths come
// from unstyled text, so escape sequences do not shift the columns.
std::string Parser::render_help(const CommandSpec& c, std::string_view usage_name, bool styled) {
    Paint p{styled};
    std::string out;
    if (!c.about.empty()) {
        out += c.about;
        out += "\n\n";
    }
    out += p.header("Usage:") + " " + full_usage(c, usage_name, p) + "\n";
    auto pad_line = [](std::string& s, size_t width, size_t target, std::string_view help) {
        if (help.empty()) return;
        // At least one space is always placed before the help text. Entries without help text get
        // no padding at all.
        s.append(target > width ? target - width : 1, ' ');
        s += help;
    };
    if (!c.subcommands.empty()) {
        out += "\n" + p.header("Commands:") + "\n";
        size_t longest = 2;
        for (const auto& sc : c.subcommands) longest = std::max(longest, sc.name.size());
        for (const auto& sc : c.subcommands) {
            std::string line = "  " + p.literal(sc.name);
            pad_line(line, sc.name.size(), longest + 2, sc.about);
            out += line + "\n";
        }
    }
    auto help_of = [](const ArgSpec& a) {
        std::string h(a.help);
        if (!a.default_value.empty()) {
            if (!h.empty()) h += " ";
            h += "[default: " + std::string(a.default_value) + "]";
        }
        return h;
    };
    std::vector<const ArgSpec*> pos, opts;
    for (const auto& a : c.args) (a.positional() ? pos : opts).push_back(&a);
    if (!pos.empty()) {
        out += "\n" + p.header("Arguments:") + "\n";
        size_t longest = 2;
        for (const ArgSpec* a : pos) longest = std::max(longest, arg_display(*a).size());
        for (const ArgSpec* a : pos) {
            std::string d = arg_display(*a);
            std::string line = "  " + d;
            pad_line(line, d.size(), longest + 2, help_of(*a));
            out += line + "\n";
        }
    }
    if (!opts.empty()) {
        out += "\n" + p.header("Options:") + "\n";
        size_t longest = 2;
        for (const ArgSpec* a : opts) longest = std::max(longest, arg_display(*a).size());
        for (const ArgSpec* a : opts) {
            std::string line = "  ";
            // The short-name column is always four characters wide ("-h, " or blank). Options with
            // a long name therefore align by the width of arg_display, which counts only the long
            // form.
            if (a->short_name) {
                line += p.literal("-" + std::string(1, a->short_name));
                if (!a->long_name.empty()) line += ", ";
            } else {
                line += "    ";
            }
            if (!a->long_name.empty()) line += p.literal("--" + std::string(a->long_name));
            if (a->takes_value()) line += " <" + std::string(a->value_name) + ">";
            pad_line(line, arg_display(*a).size(), longest + 2, help_of(*a));
            out += line + "\n";
        }
    }
    return out;
}

// A command line with only the program path shows the top-level help on the error stream with
// status 2. The loop stops at the first word whose step ends the parse.
Result<std::vector<Level>, ParseExit> Parser::run(const std::vector<std::string>& words) {
    Level top;
    top.cmd = &top_;
    top.usage_name = settings_.bin;
    levels_.push_back(std::move(top));
    if (words.size() <= 1) return help_exit(cur(), true);
    for (size_t i = 1; i < words.size(); ++i) TW_TRY(word(words, i));
    // An option still waiting for its value at the end, such as a trailing "--port", is an error.
    // Only the last level is checked here, because earlier levels were checked when their
    // subcommands were entered.
    if (pending_) return value_required(*pending_);
    TW_TRY(check_level_complete(cur(), false));
    return std::move(levels_);
}

// Subcommand names are matched before options or pending values. A subcommand name that arrives
// while an option waits for its value is therefore an error, not the value. After "--", every word
// skips both checks.
Parser::Step Parser::word(const std::vector<std::string>& words, std::size_t i) {
    const std::string& w = words[i];
    if (!is_valid_utf8(w)) return invalid_utf8();
    const CommandSpec& cmd = *cur().cmd;
    if (!trailing_ && !cmd.subcommands.empty()) {
        if (const CommandSpec* sc = cmd.find_subcommand(w)) {
            if (sc->name == "help" && cmd.help_subcommand) return help_subcommand(words, i + 1);
            if (pending_) return value_required(*pending_);
            TW_TRY(check_level_complete(cur(), true));
            enter(*sc);
            if (sc->help_when_empty && i + 1 == words.size()) return help_exit(cur(), true);
            return Unit{};
        }
    }
    if (!trailing_) {
        if (w == "--") {
            if (pending_) return value_required(*pending_);
            trailing_ = true;
            return Unit{};
        }
        // "--=x" and a lone "-" are not options. A word starting with a single '-' is always read
        // as short options, even while a value is pending, so a negative value needs the attached
        // form, such as "--id=-5".
        if (w.size() > 2 && w[0] == '-' && w[1] == '-' && w[2] != '=') return long_option(w);
        if (w.size() > 1 && w[0] == '-' && w[1] != '-') return short_options(w);
    }
    if (pending_) {
        const ArgSpec* a = std::exchange(pending_, nullptr);
        return store(*a, w);
    }
    return positional(w);
}

// "--name", "--name=value".
Parser::Step Parser::long_option(const std::string& w) {
    size_t eq = w.find('=');
    std::string_view name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const ArgSpec* a = find_long(name);
    if (!a) return unknown_long(std::string_view(w).substr(0, eq));
    if (pending_) return value_required(*pending_);
    if (a->takes_value()) {
        if (eq != std::string::npos) return store(*a, w.substr(eq + 1));
        pending_ = a;
        return Unit{};
    }
    if (eq != std::string::npos) return flag_with_value(*a, w.substr(eq + 1));
    return react_flag(*a);
}

// "-x", a cluster of flags "-xyz", and a value attached to the last one ("-p80", "-p=80").
Parser::Step Parser::short_options(const std::string& w) {
    for (size_t k = 1; k < w.size();) {
        size_t len = utf8_char_length(w, k);
        const ArgSpec* a = len == 1 ? find_short(w[k]) : nullptr;
        if (!a) return unknown_short("-" + w.substr(k, len), trailing_);
        if (pending_) return value_required(*pending_);
        if (a->takes_value()) {
            std::string rest = w.substr(k + 1);
            if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
            if (k + 1 < w.size()) return store(*a, rest);
            pending_ = a;
            return Unit{};
        }
        TW_TRY(react_flag(*a));
        k += len;
    }
    return Unit{};
}

// Commands with subcommands take no positionals. After "--", a word that names a subcommand gets a
// tip about removing the "--".
Parser::Step Parser::positional(const std::string& w) {
    const CommandSpec& cmd = *cur().cmd;
    if (!cmd.subcommands.empty()) {
        if (trailing_ && cmd.find_subcommand(w)) {
            return error_exit("unexpected argument '" + err_.invalid("--") + "' found",
                              {"subcommand '" + err_.valid(w) + "' exists; to use it, remove the '" +
                               err_.invalid("--") + "' before it"},
                              full_usage_of(cur()));
        }
        return unrecognized_subcommand(w, true, cur());
    }
    Level& l = cur();
    const ArgSpec* target = nullptr;
    size_t n = 0;
    // The level's positional_index selects the spec. For TITLE then URL, the first word goes to
    // TITLE, the second to URL, and a third is a surplus error. A repeatable spec never advances
    // the index, so it takes every later word.
    for (const auto& a : cmd.args) {
        if (!a.positional()) continue;
        if (n == l.positional_index || (a.repeatable && n < l.positional_index)) {
            target = &a;
            break;
        }
        ++n;
    }
    if (!target) return surplus(w);
    TW_TRY(store(*target, w));
    if (!target->repeatable) ++l.positional_index;
    return Unit{};
}

}  // namespace

// No whitespace or base prefix is accepted, and a lone sign is an invalid digit. A bad digit is
// reported even after an overflow, because scanning continues to the end.
Result<std::int64_t, std::string> parse_i64(std::string_view s) {
    if (s.empty()) return std::string("cannot parse integer from empty string");
    bool neg = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        i = 1;
        if (s.size() == 1) return std::string("invalid digit found in string");
    }
    // Accumulate negatively so the minimum fits.
    std::int64_t v = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        if (overflow) continue;
        int d = c - '0';
        // This keeps v * 10 - d at or above the minimum. Digits are subtracted, so
        // "-9223372036854775808" fits exactly.
        if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
            overflow = true;
            continue;
        }
        v = v * 10 - d;
    }
    if (overflow)
        return std::string(neg ? "number too small to fit in target type" : "number too large to fit in target type");
    if (!neg) {
        // The positive "9223372036854775808" reaches the minimum without overflowing. It can't be
        // negated, so it is reported here as too large.
        if (v == std::numeric_limits<std::int64_t>::min()) return std::string("number too large to fit in target type");
        v = -v;
    }
    return v;
}

// For repeated values the last one wins. A missing id and an empty list both give nullopt.
std::optional<std::string> opt_value(const Level& l, std::string_view id) {
    auto it = l.values.find(id);
    if (it == l.values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}
// True once any value has been stored for the id. Flags store "true", so presence alone is the
// answer.
bool flag(const Level& l, std::string_view id) { return l.values.count(id) > 0; }
Result<std::vector<ParsedLevel>, ParseExit> parse_words(const CommandSpec& top, const std::vector<std::string>& words,
                                                        const ParseSettings& settings) {
    return Parser(top, settings).run(words);
}

// Builds a Parser over the level's own command with an empty program name and version, using only
// its error formatting.
ParseExit usage_error(const std::string& message, const ParsedLevel& l, Styling styling) {
    ParseSettings settings{{}, {}, styling};
    return Parser(*l.cmd, settings).usage_error(message, l);
}

std::string render_help(const CommandSpec& c, std::string_view usage_name, bool styled) {
    return Parser::render_help(c, usage_name, styled);
}

// Each command's own arguments come first, then the globals inherited from its ancestors, then
// help, with version added only at the top. Its own global arguments are passed down to every
// subcommand. Recursion happens before the `help` subcommand is added, so that generated command
// gets no help flag of its own.
void finalize(CommandSpec& c, const std::vector<ArgSpec>& inherited, bool top) {
    std::vector<ArgSpec> globals = inherited;
    for (const auto& a : c.args)
        if (a.global) globals.push_back(a);
    for (const auto& g : inherited) c.args.push_back(g);
    c.args.push_back(
        ArgSpec{.id = "help", .short_name = 'h', .long_name = "help", .kind = ValueKind::help, .help = "Print help"});
    if (top)
        c.args.push_back(ArgSpec{.id = "version",
                                 .short_name = 'V',
                                 .long_name = "version",
                                 .kind = ValueKind::version,
                                 .help = "Print version"});
    for (auto& sc : c.subcommands) finalize(sc, globals, false);
    if (c.help_subcommand) {
        CommandSpec h{.name = "help", .about = kHelpAbout};
        h.args.push_back(ArgSpec{.id = "subcommand",
                                 .value_name = "COMMAND",
                                 .repeatable = true,
                                 .help = "Print help for the subcommand(s)"});
        c.subcommands.push_back(std::move(h));
    }
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view n) const {
    for (const auto& sc : subcommands)
        if (sc.name == n) return &sc;
    return nullptr;
}

bool stream_styling(int fd) { return use_colour(ColourRule::help, colour_env(fd)); }

std::string ansi_style(bool on, std::string_view esc, std::string_view text) {
    if (!on) return std::string(text);
    std::string s;
    // The extra 4 bytes hold the reset sequence added after the text.
    s.reserve(esc.size() + text.size() + 4);
    s += esc;
    s += text;
    s += "\x1b[0m";
    return s;
}

// Only names scoring above 0.7 are kept. The stable ascending sort puts the best match last and
// keeps names with equal scores in their given order.
std::vector<std::string> similar_names(std::string_view typed, const std::vector<std::string>& names) {
    std::vector<std::pair<double, std::string>> found;
    for (const auto& n : names) {
        double c = jaro(typed, n);
        if (c > 0.7) found.emplace_back(c, n);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace tarnwick

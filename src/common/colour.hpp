// The colour decision of every coloured output. Each output keeps its own rule
// (users and scripts rely on each of them), all written here, on values given
// by the caller so that each rule can be checked without a terminal.
#pragma once

namespace tarnwick {

// The rule an output follows ("NO_COLOR" non-empty: set to a non-empty value;
// "CLICOLOR_FORCE" on: set to anything but "0").
enum class ColourRule {
    // Help and usage texts: never with NO_COLOR non-empty; always with
    // CLICOLOR_FORCE on; never with CLICOLOR "0"; else only on a terminal whose
    // TERM is set and not "dumb".
    help,
    // Printed bookmarks: always with CLICOLOR_FORCE on; never with NO_COLOR set
    // (to anything, the empty value too); never with CLICOLOR "0"; else exactly
    // on a terminal.
    bookmarks,
    // The progress bar (drawn on a terminal only): never with NO_COLOR non-empty
    // or TERM "dumb"; else always.
    progress,
    // Log lines: never with NO_COLOR non-empty; else always, also on a pipe.
    log,
};

// The values the rules read; nullptr: the variable is unset.
struct ColourEnv {
    const char* no_color = nullptr;
    const char* clicolor_force = nullptr;
    const char* clicolor = nullptr;
    const char* term = nullptr;
    bool terminal = false;  // the output stream is a terminal
};

// The process's environment, and whether the descriptor is a terminal.
ColourEnv colour_env(int fd);

// Whether the output that follows `rule` is coloured.
bool use_colour(ColourRule rule, const ColourEnv& env);

}  // namespace tarnwick

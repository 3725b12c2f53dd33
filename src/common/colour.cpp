/*
 * Decides whether output of a given kind gets ANSI colour. colour_env takes a snapshot of
 * NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM and whether the descriptor is a terminal, and
 * use_colour applies each kind's own order of precedence to that snapshot.
 */
#include "common/colour.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace tarnwick {
namespace {

bool non_empty(const char* v) { return v && *v; }
bool is(const char* v, std::string_view text) { return v && std::string_view(v) == text; }
// Any value other than "0", including the empty text, forces colour.
bool forced(const ColourEnv& e) { return e.clicolor_force && !is(e.clicolor_force, "0"); }

}  // namespace

ColourEnv colour_env(int fd) {
    return ColourEnv{.no_color = std::getenv("NO_COLOR"),
                     .clicolor_force = std::getenv("CLICOLOR_FORCE"),
                     .clicolor = std::getenv("CLICOLOR"),
                     .term = std::getenv("TERM"),
                     .terminal = ::isatty(fd) == 1};
}

bool use_colour(ColourRule rule, const ColourEnv& e) {
    switch (rule) {
        case ColourRule::help:
            if (non_empty(e.no_color)) return false;
            if (forced(e)) return true;
            if (is(e.clicolor, "0") || !e.terminal) return false;
            return e.term && !is(e.term, "dumb");
        case ColourRule::bookmarks:
            if (forced(e)) return true;
            // Here NO_COLOR disables colour even when empty, while the help, progress and log
            // rules need a non-empty value.
            if (e.no_color || is(e.clicolor, "0")) return false;
            return e.terminal;
        case ColourRule::progress: return !non_empty(e.no_color) && !is(e.term, "dumb");
        case ColourRule::log: return !non_empty(e.no_color);
    }
    return false;
}

}  // namespace tarnwick

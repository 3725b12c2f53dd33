#include "fetch/markdown.hpp"

// The full header: the parse loop reads the depth of the open-elements stack.
#include <myhtml/myhtml.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include <unicode/uchar.h>

#include "common/text.hpp"

namespace tarnwick {

namespace {

using Node = myhtml_tree_node_t;

// The tree is walked through the node fields directly (the accessor functions are
// not inlined across the library boundary, and the walk calls them per node).
inline myhtml_tag_id_t tag_of(const Node* n) { return n->tag_id; }
inline Node* child_of(const Node* n) { return n->child; }
inline Node* next_of(const Node* n) { return n->next; }
inline Node* parent_of(const Node* n) { return n->parent; }

// Nesting of quotation and list prefixes deeper than this is flattened, so a
// hostile page cannot make every output line as long as its nesting.
constexpr size_t kMaxPrefixDepth = 16;
constexpr size_t kMaxParseDepth = 512;
// Every element or text node costs the parser about 200 bytes, so a page of
// nothing but tags costs 70 times its size. Past this many nodes (about 60 MB;
// a long article has tens of thousands) the rest of the page is dropped.
constexpr size_t kMaxParseNodes = 300'000;
constexpr size_t kParseChunk = 64 * 1024;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view attr(Node* node, std::string_view key) {
    myhtml_tree_attr_t* a = myhtml_attribute_by_key(node, key.data(), key.size());
    if (a == nullptr) return {};
    size_t len = 0;
    const char* v = myhtml_attribute_value(a, &len);
    return v == nullptr ? std::string_view{} : std::string_view(v, len);
}

std::string_view node_text(Node* node) {
    size_t len = 0;
    const char* t = myhtml_node_text(node, &len);
    return t == nullptr ? std::string_view{} : std::string_view(t, len);
}

// Character classes of page text: plain, white space (collapsed), the
// characters escaped with a backslash anywhere, and the bytes that may start
// something to look at (an entity-like "&", the lead bytes of U+00A0, U+00AD,
// U+2000 to U+2060 and U+3000).
constexpr std::uint8_t kPlain = 0, kWs = 1, kEscape = 2, kSpecial = 3;
constexpr std::array<std::uint8_t, 256> make_classes(bool cell) {
    std::array<std::uint8_t, 256> t{};
    for (unsigned char c : std::string_view(" \t\n\r\f")) t[c] = kWs;
    for (unsigned char c : std::string_view("\\`*_[]<>")) t[c] = kEscape;
    for (unsigned char c : std::string_view("&\xC2\xE2\xE3")) t[c] = kSpecial;
    if (cell) t['|'] = kEscape;
    return t;
}

unsigned char byte_at(std::string_view s, size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }

// Length of the invisible character at s[i] that splits a word for the index
// (soft hyphen U+00AD, zero width space U+200B, word joiner U+2060), else 0.
size_t invisible_length(std::string_view s, size_t i) {
    const unsigned char c = byte_at(s, i);
    if (c == 0xC2) return byte_at(s, i + 1) == 0xAD ? 2 : 0;
    if (c != 0xE2) return 0;
    const unsigned char b1 = byte_at(s, i + 1), b2 = byte_at(s, i + 2);
    return (b1 == 0x80 && b2 == 0x8B) || (b1 == 0x81 && b2 == 0xA0) ? 3 : 0;
}

// Length of the Unicode space character (not ASCII) at s[i], else 0: U+00A0,
// U+2000 to U+200A, U+202F, U+205F, U+3000.
size_t unicode_space_length(std::string_view s, size_t i) {
    const unsigned char c = byte_at(s, i), b1 = byte_at(s, i + 1), b2 = byte_at(s, i + 2);
    if (c == 0xC2) return b1 == 0xA0 ? 2 : 0;
    if (c == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    if (c == 0xE2) return (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) || (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;
    return 0;
}

// Length of the space (ASCII or Unicode) that ends s, else 0.
size_t trailing_space_length(std::string_view s) {
    if (s.empty()) return 0;
    if (s.back() == ' ') return 1;
    for (size_t n : {2, 3})
        if (s.size() >= n && unicode_space_length(s, s.size() - n) == n) return n;
    return 0;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the "&" at s[i] starts what a Markdown reader decodes as a character
// reference: "&name;", "&#digits;" or "&#xhex;".
bool starts_entity(std::string_view s, size_t i) {
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
        ++j;
        const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        const size_t digits = j;
        while (j < s.size() && (hex ? is_hex_digit(s[j]) : s[j] >= '0' && s[j] <= '9')) ++j;
        return j > digits && j < s.size() && s[j] == ';';
    }
    if (j >= s.size() || !((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) return false;
    while (j < s.size() && is_ascii_alnum(s[j])) ++j;
    return j < s.size() && s[j] == ';';
}

// How the character next to an emphasis marker counts for the Markdown reader:
// white space (or the end of the text), punctuation (or a symbol), or other.
enum class Flank { space, punct, other };

Flank flank_class(std::string_view s, size_t at) {
    if (at >= s.size()) return Flank::space;
    char32_t cp = 0;
    if (decode_utf8(s, at, cp) == 0) return Flank::other;
    if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') return Flank::space;
    if (cp < 0x80) return is_ascii_alnum(static_cast<char>(cp)) || cp < 0x20 ? Flank::other : Flank::punct;
    if (u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR) return Flank::space;
    return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_P_MASK | U_GC_S_MASK)) != 0 ? Flank::punct : Flank::other;
}

// The class of the character that ends at s[end - 1].
Flank flank_class_before(std::string_view s, size_t end) {
    if (end == 0) return Flank::space;
    size_t at = end - 1;
    while (at > 0 && end - at < 4 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return flank_class(s.substr(0, end), at);
}
constexpr auto kClasses = make_classes(false);
constexpr auto kClassesCell = make_classes(true);

// A link or image destination: spaces, parentheses, angle brackets and controls
// are percent-encoded so the destination stays one token, and so is "|" in a
// table cell (it would end the cell). An "&" that starts a character reference
// is escaped, as the reader would decode it.
std::string link_destination(std::string_view url, bool cell) {
    auto encoded = [cell](unsigned char c) {
        return c <= 0x20 || c == 0x7f || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\' ||
               (cell && c == '|');
    };
    if (std::none_of(url.begin(), url.end(),
                     [&](char c) { return encoded(static_cast<unsigned char>(c)) || c == '&'; }))
        return std::string(url);
    std::string out;
    out.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (encoded(c)) {
            if (c == '\n' || c == '\r' || c == '\t') continue;
            out += fmt::format("%{:02X}", c);
        } else {
            if (c == '&' && starts_entity(url, i)) out += '\\';
            out += url[i];
        }
    }
    return out;
}

size_t longest_run(std::string_view s, char c) {
    size_t best = 0, run = 0;
    for (char x : s) {
        run = (x == c) ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// The name of an element that the parser has no tag number for ("annotation").
std::string_view tag_name(const Node* n) {
    size_t len = 0;
    const char* name = myhtml_tag_name_by_id(n->tree, tag_of(n), &len);
    return name == nullptr ? std::string_view{} : std::string_view(name, len);
}

// A MathML annotation (other notations of the formula than the one shown).
bool is_annotation(const Node* n) {
    return tag_of(n) == MyHTML_TAG_ANNOTATION_XML ||
           (tag_of(n) >= MyHTML_TAG_LAST_ENTRY && tag_name(n) == "annotation");
}

// The node after `node` in document order inside root's subtree (its first
// child when `descend`), or nullptr at the end of the subtree.
Node* next_in(Node* node, const Node* root, bool descend = true) {
    if (descend)
        if (Node* c = child_of(node)) return c;
    while (node != root) {
        if (Node* nx = next_of(node)) return nx;
        node = parent_of(node);
        if (node == nullptr) return nullptr;
    }
    return nullptr;
}

// The raw text of a subtree (for code): <br> gives a newline. For a formula, the
// text shown (annotations left out), a space after each piece.
void collect_text(Node* root, std::string& out, bool math = false) {
    for (Node* node = child_of(root); node != nullptr;) {
        myhtml_tag_id_t tag = tag_of(node);
        if (tag == MyHTML_TAG__TEXT) {
            out += node_text(node);
            if (math) out += ' ';
        } else if (tag == MyHTML_TAG_BR) {
            out += '\n';
        }
        node = next_in(node, root, tag != MyHTML_TAG__COMMENT && !(math && is_annotation(node)));
    }
}

std::string code_language(Node* pre) {
    auto from_class = [](std::string_view cls) -> std::string {
        for (std::string_view prefix : {"language-", "lang-"}) {
            auto at = cls.find(prefix);
            if (at == std::string_view::npos || (at > 0 && !is_ws(cls[at - 1]))) continue;
            std::string lang;
            for (size_t i = at + prefix.size(); i < cls.size() && !is_ws(cls[i]); ++i) {
                char c = cls[i];
                if (c == '`' || c == '~' || static_cast<unsigned char>(c) < 0x20) return {};
                lang += c;
            }
            return lang;
        }
        return {};
    };
    std::string lang = from_class(attr(pre, "class"));
    if (lang.empty()) {
        for (Node* c = child_of(pre); c != nullptr; c = next_of(c)) {
            if (tag_of(c) == MyHTML_TAG_CODE) {
                lang = from_class(attr(c, "class"));
                break;
            }
        }
    }
    return lang;
}

// The separation before and after a block element: a blank line (2), a line
// break (1), or none for the elements handled otherwise or inline.
int block_breaks(myhtml_tag_id_t tag) {
    switch (tag) {
        case MyHTML_TAG_P:
        case MyHTML_TAG_DL:
        case MyHTML_TAG_FIGURE:
        case MyHTML_TAG_ADDRESS:
        case MyHTML_TAG_FORM:
        case MyHTML_TAG_FIELDSET:
        case MyHTML_TAG_DETAILS:
        case MyHTML_TAG_SECTION:
        case MyHTML_TAG_ARTICLE:
        case MyHTML_TAG_ASIDE:
        case MyHTML_TAG_HEADER:
        case MyHTML_TAG_FOOTER:
        case MyHTML_TAG_NAV:
        case MyHTML_TAG_MAIN:
        case MyHTML_TAG_CENTER:
        case MyHTML_TAG_HGROUP:
        case MyHTML_TAG_TABLE: return 2;
        case MyHTML_TAG_DIV:
        case MyHTML_TAG_DT:
        case MyHTML_TAG_DD:
        case MyHTML_TAG_SUMMARY:
        case MyHTML_TAG_FIGCAPTION:
        case MyHTML_TAG_LEGEND:
        case MyHTML_TAG_CAPTION:
        case MyHTML_TAG_TR:
        case MyHTML_TAG_SELECT:
        case MyHTML_TAG_OPTGROUP:
        case MyHTML_TAG_OPTION: return 1;
        default: return 0;
    }
}

class Writer {
public:
    explicit Writer(bool cell_mode) : cell_(cell_mode), class_(cell_mode ? &kClassesCell : &kClasses) {}

    void reserve(size_t n) { out_.reserve(n); }

    std::string take() {
        while (!out_.empty() && (is_ws(out_.back()))) out_.pop_back();
        drop_unflanked_pairs();
        return std::move(out_);
    }

    // Walks the children of root.
    void walk(Node* root) {
        Node* node = child_of(root);
        while (node != nullptr) {
            bool descend = enter(node);
            Node* c = descend ? child_of(node) : nullptr;
            if (c != nullptr) {
                node = c;
                continue;
            }
            if (descend) exit(node);
            while (true) {
                if (Node* nx = next_of(node)) {
                    node = nx;
                    break;
                }
                node = parent_of(node);
                if (node == nullptr || node == root) {
                    node = nullptr;
                    break;
                }
                exit(node);
            }
        }
    }

private:
    // An element's inline marker, waiting for its content or written at out_pos.
    struct Open {
        std::string_view text;
        size_t out_pos = 0;
        bool emphasis = false;
        bool suppressed = false;  // inside emphasis of the same kind: nothing written
        bool line_start = false;  // a heading's marker, written before the waiting emphasis
    };
    // A written emphasis: where its markers stand in out_.
    struct Pair {
        size_t open, close, len;
    };

    struct Frame {
        size_t open_index = 0;  // this element's entry in opens_
        bool pushed_prefix = false;
        bool list = false;
        bool ordered = false;
        long next_number = 1;
        bool link = false;
    };

    // ---- output primitives ----

    void brk(int n) {
        if (cell_ || inline_only_ > 0) {
            pending_space_ = true;
            return;
        }
        pending_breaks_ = std::max(pending_breaks_, n);
    }

    // Ends the current line(s) as requested and writes the prefix of the new line.
    void start_content() {
        if (pending_breaks_ > 0 && !out_.empty()) {
            // Emphasis does not reach across lines that begin blocks: close it here,
            // to open again before the next content.
            close_runs_for_break();
            if (!need_prefix_) out_ += '\n';
            if (pending_breaks_ > 1) {
                // A blank line carries only the prefix shared by the lines around it.
                size_t common = 0;
                while (common < prefix_.size() && common < line_prefix_.size() &&
                       prefix_[common] == line_prefix_[common])
                    ++common;
                std::string_view p = std::string_view(prefix_).substr(0, common);
                while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
                for (int i = 1; i < pending_breaks_; ++i) {
                    out_ += p;
                    out_ += '\n';
                }
            }
            need_prefix_ = true;
            pending_space_ = false;
        }
        pending_breaks_ = 0;
        if (need_prefix_) {
            if (marker_pending_) {
                out_.append(prefix_, 0, marker_seg_start_);
                out_ += marker_;
                out_.append(prefix_, marker_seg_end_, std::string::npos);
                marker_pending_ = false;
            } else {
                out_ += prefix_;
            }
            line_prefix_ = prefix_;
            need_prefix_ = false;
            line_begin_ = true;
            pending_space_ = false;
        }
    }

    // Before inline content: line breaks, prefix, one collapsed space, then the
    // markers of elements opened since the last content.
    void start_inline() {
        start_content();
        if (pending_space_ && !line_begin_) out_ += ' ';
        pending_space_ = false;
        if (written_ < opens_.size()) {
            flush_opens(opens_.size());
            line_begin_ = false;
        }
    }

    void text(std::string_view s) {
        const auto& cls = *class_;
        const size_t n = s.size();
        size_t i = 0;
        while (i < n) {
            const std::uint8_t first = cls[static_cast<unsigned char>(s[i])];
            if (first == kWs) {
                pending_space_ = true;
                ++i;
                continue;
            }
            if (first == kSpecial) {
                if (size_t d = invisible_length(s, i)) {
                    i += d;
                    continue;
                }
                if (size_t w = unicode_space_length(s, i); w > 0 && space_before_markers(s.substr(i, w))) {
                    i += w;
                    continue;
                }
            }
            start_inline();
            if (line_begin_) {
                i = line_start_escape(s, i);
                line_begin_ = false;
            }
            size_t run = i;
            while (i < n) {
                std::uint8_t k = cls[static_cast<unsigned char>(s[i])];
                if (k == kPlain) {
                    ++i;
                } else if (k == kWs) {
                    break;
                } else if (k == kEscape) {
                    out_.append(s.data() + run, i - run);
                    out_ += '\\';
                    run = i++;
                } else if (size_t d = invisible_length(s, i)) {
                    out_.append(s.data() + run, i - run);
                    i += d;
                    run = i;
                } else {
                    if (s[i] == '&' && starts_entity(s, i)) {
                        out_.append(s.data() + run, i - run);
                        out_ += '\\';
                        run = i;
                    }
                    ++i;
                }
            }
            out_.append(s.data() + run, i - run);
        }
    }

    // A Unicode space before the first content of an emphasis goes before its
    // markers (after them it stops them from opening). False when no emphasis
    // waits for content.
    bool space_before_markers(std::string_view space) {
        size_t first = written_;
        while (first < opens_.size() && !opens_[first].emphasis) ++first;
        if (first == opens_.size()) return false;
        start_content();
        if (pending_space_ && !line_begin_) out_ += ' ';
        pending_space_ = false;
        flush_opens(first);
        out_ += space;
        line_begin_ = false;
        return true;
    }

    // Escapes what would start a heading, list item or rule at the start of a line;
    // returns the position up to which the word was written.
    size_t line_start_escape(std::string_view s, size_t i) {
        char c = s[i];
        if (c == '#' || c == '-' || c == '+' || c == '=' || c == '~') {
            out_ += '\\';
            return i;
        }
        if (c >= '0' && c <= '9') {
            size_t d = i;
            while (d < s.size() && s[d] >= '0' && s[d] <= '9') ++d;
            if (d < s.size() && (s[d] == '.' || s[d] == ')')) {
                out_.append(s.data() + i, d - i);
                out_ += '\\';
                return d;
            }
        }
        return i;
    }

    // ---- inline markers ----
    //
    // An element's opening marker ("**", "[", "## ") waits in opens_ until its
    // first content, so an element without content writes nothing. Emphasis is
    // written so that a CommonMark reader sees it: spaces stay outside the
    // markers, a run of the same kind opened again at once continues the closed
    // one, a run nested in one of its own kind adds nothing, runs close before a
    // line break that starts a block and open again after it, and markers that
    // cannot open or close where they stand are dropped at the end (take).

    // Which of open_runs_ counts an emphasis marker: "**", "*" or "~~".
    static size_t run_kind(std::string_view marker) { return marker == "**" ? 0 : marker == "*" ? 1 : 2; }

    void open_marker(Frame& f, std::string_view marker, bool emphasis = false) {
        f.open_index = opens_.size();
        Open o{marker, 0, emphasis, false};
        if (emphasis && open_runs_[run_kind(marker)]++ > 0) o.suppressed = true;
        opens_.push_back(o);
    }

    // Writes the waiting markers opens_[written_, limit), a heading's first.
    void flush_opens(size_t limit) {
        for (size_t k = written_; k < limit; ++k) {
            if (opens_[k].line_start) {
                opens_[k].out_pos = out_.size();
                out_ += opens_[k].text;
            }
        }
        for (size_t k = written_; k < limit; ++k) {
            Open& o = opens_[k];
            if (o.suppressed || o.line_start) continue;
            if (o.emphasis && closed_end_ == out_.size() && !pairs_.empty()) {
                const Pair& p = pairs_.back();
                if (out_.compare(p.close, p.len, o.text) == 0 && p.len == o.text.size()) {
                    // The same emphasis closed just before: go on with it.
                    out_.resize(p.close);
                    o.out_pos = p.open;
                    pairs_.pop_back();
                    closed_end_ = std::string::npos;
                    continue;
                }
            }
            o.out_pos = out_.size();
            out_ += o.text;
        }
        written_ = limit;
    }

    // Pops the element's entry; true when its opening marker was written (the
    // element had content) and it is to be closed.
    bool close_marker(const Frame& f) {
        const bool written = f.open_index < written_ && !opens_[f.open_index].suppressed;
        for (size_t k = f.open_index; k < opens_.size(); ++k)
            if (opens_[k].emphasis) --open_runs_[run_kind(opens_[k].text)];
        opens_.resize(f.open_index);
        written_ = std::min(written_, f.open_index);
        return written;
    }

    void close_emphasis(const Frame& f) {
        const Open o = opens_[f.open_index];
        if (close_marker(f)) write_closer(o);
    }

    // Writes the closing marker of `o`, with the spaces (and a line break's two
    // spaces) that end its content moved after it.
    void write_closer(const Open& o) {
        const size_t floor = o.out_pos + o.text.size();
        size_t end = out_.size();
        while (end > floor) {
            const size_t n = trailing_space_length(std::string_view(out_).substr(floor, end - floor));
            if (n == 0) break;
            end -= n;
        }
        if (end == floor) {  // nothing but spaces: no emphasis at all
            out_.erase(o.out_pos, o.text.size());
            return;
        }
        std::string tail = out_.substr(end);
        out_.resize(end);
        pairs_.push_back(Pair{o.out_pos, out_.size(), o.text.size()});
        out_ += o.text;
        closed_end_ = out_.size();
        if (!tail.empty()) {
            out_ += tail;
            closed_end_ = std::string::npos;
        }
    }

    void close_runs_for_break() {
        if (written_ == 0) return;
        for (size_t k = 0; k < written_; ++k)
            if (!opens_[k].emphasis) return;
        for (size_t k = written_; k-- > 0;)
            if (!opens_[k].suppressed) write_closer(opens_[k]);
        written_ = 0;
    }

    // Removes each emphasis whose opening marker cannot open or whose closing
    // marker cannot close where it stands, keeping its text.
    void drop_unflanked_pairs() {
        if (pairs_.empty()) return;
        const std::string_view s = out_;
        // A closing marker right before an opening one of the same character
        // ("**a***b*") reads as one run: each is judged by the characters around
        // the whole run.
        std::vector<std::pair<size_t, size_t>> marks;  // (start, end) of every marker, when one touches another
        auto touches = [&](size_t at, size_t len) {
            const char c = s[at];
            return (at > 0 && s[at - 1] == c) || (at + len < s.size() && s[at + len] == c);
        };
        if (std::any_of(pairs_.begin(), pairs_.end(),
                        [&](const Pair& p) { return touches(p.open, p.len) || touches(p.close, p.len); })) {
            for (const Pair& p : pairs_) {
                marks.emplace_back(p.open, p.open + p.len);
                marks.emplace_back(p.close, p.close + p.len);
            }
            std::sort(marks.begin(), marks.end());
        }
        auto run_end = [&](size_t at, char c) {
            while (at < s.size() && s[at] == c) {
                auto it = std::lower_bound(marks.begin(), marks.end(), std::pair<size_t, size_t>(at, 0));
                if (it == marks.end() || it->first != at) break;
                at = it->second;
            }
            return at;
        };
        auto run_start = [&](size_t at, char c) {
            while (at > 0 && s[at - 1] == c) {
                auto it = std::lower_bound(marks.begin(), marks.end(), std::pair<size_t, size_t>(at, 0));
                if (it == marks.begin() || (--it)->second != at) break;
                at = it->first;
            }
            return at;
        };
        std::vector<std::pair<size_t, size_t>> cut;
        for (const Pair& p : pairs_) {
            const char c = s[p.open];
            const Flank before_open = flank_class_before(s, run_start(p.open, c));
            const Flank after_open = flank_class(s, run_end(p.open + p.len, c));
            const Flank before_close = flank_class_before(s, run_start(p.close, c));
            const Flank after_close = flank_class(s, run_end(p.close + p.len, c));
            const bool opens =
                after_open != Flank::space && (after_open != Flank::punct || before_open != Flank::other);
            const bool closes =
                before_close != Flank::space && (before_close != Flank::punct || after_close != Flank::other);
            if (!opens || !closes) {
                cut.emplace_back(p.open, p.len);
                cut.emplace_back(p.close, p.len);
            }
        }
        pairs_.clear();
        if (cut.empty()) return;
        std::sort(cut.begin(), cut.end());
        std::string kept;
        kept.reserve(out_.size());
        size_t pos = 0;
        for (const auto& [at, len] : cut) {
            if (at < pos) continue;
            kept.append(out_, pos, at - pos);
            pos = at + len;
        }
        kept.append(out_, pos, std::string::npos);
        out_ = std::move(kept);
    }

    void push_prefix(Frame& f, std::string_view seg) {
        if (cell_ || prefix_lengths_.size() >= kMaxPrefixDepth) return;
        prefix_lengths_.push_back(prefix_.size());
        prefix_ += seg;
        f.pushed_prefix = true;
    }

    void pop_prefix(const Frame& f) {
        if (!f.pushed_prefix) return;
        prefix_.resize(prefix_lengths_.back());
        prefix_lengths_.pop_back();
        if (marker_pending_ && marker_seg_start_ >= prefix_.size()) marker_pending_ = false;
    }

    // ---- elements ----

    bool enter(Node* node) {
        myhtml_tag_id_t tag = tag_of(node);
        if (tag == MyHTML_TAG__TEXT) {
            text(node_text(node));
            return false;
        }
        if (enter_leaf(node, tag)) return false;
        frames_.emplace_back();
        open_frame(node, tag, frames_.back());
        return true;
    }

    // Elements that hold no frame: skipped ones, breaks, rules, images, code
    // and (outside a cell) tables. True when `node` was handled whole.
    bool enter_leaf(Node* node, myhtml_tag_id_t tag) {
        switch (tag) {
            case MyHTML_TAG__COMMENT:
            case MyHTML_TAG__DOCTYPE:
            case MyHTML_TAG_HEAD:
            case MyHTML_TAG_SCRIPT:
            case MyHTML_TAG_STYLE:
            case MyHTML_TAG_TEMPLATE:
            case MyHTML_TAG_NOSCRIPT:
            case MyHTML_TAG_SVG:
            case MyHTML_TAG_IFRAME:
            case MyHTML_TAG_OBJECT:
            case MyHTML_TAG_EMBED:
            case MyHTML_TAG_CANVAS:
            case MyHTML_TAG_TITLE: return true;
            case MyHTML_TAG_MATH: math(node); return true;
            case MyHTML_TAG_BR: line_break(); return true;
            case MyHTML_TAG_WBR: return true;
            case MyHTML_TAG_HR: rule(); return true;
            case MyHTML_TAG_IMG: image(node); return true;
            case MyHTML_TAG_PRE:
            case MyHTML_TAG_LISTING:
            case MyHTML_TAG_XMP:
            case MyHTML_TAG_PLAINTEXT:
                if (cell_ || inline_only_ > 0)
                    inline_code(node);
                else
                    code_block(node);
                return true;
            case MyHTML_TAG_CODE:
            case MyHTML_TAG_KBD:
            case MyHTML_TAG_SAMP:
            case MyHTML_TAG_TT: inline_code(node); return true;
            case MyHTML_TAG_TABLE:
                // Outside a cell: a table of inline cells is written whole; a
                // layout table's cells are walked as blocks.
                if (!cell_) return table(node);
                break;
            default: break;
        }
        return false;
    }

    void line_break() {
        if (cell_ || inline_only_ > 0) {
            pending_space_ = true;
        } else {
            if (!need_prefix_ && !line_begin_ && pending_breaks_ == 0) out_ += "  ";
            pending_breaks_ = std::max(pending_breaks_, 1);
        }
    }

    void rule() {
        if (cell_ || inline_only_ > 0) {
            pending_space_ = true;
        } else {
            brk(2);
            start_content();
            out_ += "---";
            line_begin_ = false;
            brk(2);
        }
    }

    void image(Node* node) {
        std::string_view src = attr(node, "src");
        if (src.empty()) return;
        std::string alt;
        for (char c : attr(node, "alt")) alt += is_ws(c) ? ' ' : c;
        start_inline();
        out_ += "![";
        line_begin_ = false;
        for (size_t i = 0; i < alt.size(); ++i) {
            const std::uint8_t k = (*class_)[static_cast<unsigned char>(alt[i])];
            if (k == kSpecial) {
                if (size_t d = invisible_length(alt, i)) {
                    i += d - 1;
                    continue;
                }
                if (alt[i] == '&' && starts_entity(alt, i)) out_ += '\\';
            }
            if (k == kEscape) out_ += '\\';
            out_ += alt[i];
        }
        out_ += "](";
        out_ += link_destination(src, cell_);
        out_ += ')';
    }

    // A formula: its alternative text, else its TeX form, else the text it shows.
    void math(Node* node) {
        std::string t(attr(node, "alttext"));
        if (trim_ascii(t).empty()) {
            t.clear();
            find_tex(node, t);
        }
        if (trim_ascii(t).empty()) {
            t.clear();
            collect_text(node, t, true);
        }
        for (char& c : t)
            if (c == '\n' || c == '\r' || c == '\t' || c == '\f') c = ' ';
        if (!trim_ascii(t).empty()) {
            text(" ");
            text(t);
            text(" ");
        }
    }

    static void find_tex(Node* math, std::string& out) {
        for (Node* node = child_of(math); node != nullptr; node = next_in(node, math)) {
            if (!is_annotation(node)) continue;
            std::string lower(attr(node, "encoding"));
            for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            if (lower == "application/x-tex" || lower == "text/x-tex") {
                collect_text(node, out);
                return;
            }
        }
    }

    static std::string_view trim_ascii(std::string_view s) {
        while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
        while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
        return s;
    }

    // Opens the frame `f` of an element whose children are walked.
    void open_frame(Node* node, myhtml_tag_id_t tag, Frame& f) {
        if (is_heading(tag)) return open_heading(tag, f);
        switch (tag) {
            case MyHTML_TAG_TD:
            case MyHTML_TAG_TH: cell_edge(); break;
            case MyHTML_TAG_BLOCKQUOTE:
                brk(2);
                push_prefix(f, "> ");
                if (cell_) ++inline_only_;
                break;
            case MyHTML_TAG_UL:
            case MyHTML_TAG_OL:
            case MyHTML_TAG_MENU: open_list(node, tag, f); break;
            case MyHTML_TAG_LI: open_item(f); break;
            case MyHTML_TAG_A: open_link(node, f); break;
            case MyHTML_TAG_STRONG:
            case MyHTML_TAG_B: open_marker(f, "**", true); break;
            case MyHTML_TAG_EM:
            case MyHTML_TAG_I: open_marker(f, "*", true); break;
            case MyHTML_TAG_S:
            case MyHTML_TAG_DEL:
            case MyHTML_TAG_STRIKE: open_marker(f, "~~", true); break;
            default:
                if (int n = block_breaks(tag)) brk(n);
                break;
        }
    }

    static constexpr bool is_heading(myhtml_tag_id_t tag) { return tag >= MyHTML_TAG_H1 && tag <= MyHTML_TAG_H6; }

    // Either edge of a table cell: a space inside a pipe table's row, a blank
    // line around a cell of a layout table.
    void cell_edge() {
        if (cell_)
            pending_space_ = true;
        else
            brk(2);
    }

    void open_heading(myhtml_tag_id_t tag, Frame& f) {
        brk(2);
        if (!cell_ && inline_only_ == 0) {
            constexpr std::string_view kMarks = "###### ";
            open_marker(f, kMarks.substr(static_cast<size_t>(6 - (tag - MyHTML_TAG_H1 + 1))));
            opens_.back().line_start = true;
        }
        ++inline_only_;
    }

    void close_heading(const Frame& f) {
        --inline_only_;
        if (!cell_ && inline_only_ == 0 && close_marker(f)) escape_closing_hashes();
        brk(2);
    }

    void open_list(Node* node, myhtml_tag_id_t tag, Frame& f) {
        brk(lists_.empty() ? 2 : 1);
        f.list = true;
        f.ordered = tag == MyHTML_TAG_OL;
        if (f.ordered) {
            std::string_view start = attr(node, "start");
            long n = 0;
            bool neg = !start.empty() && start[0] == '-';
            size_t i = neg ? 1 : 0, digits = 0;
            for (; i < start.size() && start[i] >= '0' && start[i] <= '9' && digits < 18; ++i, ++digits)
                n = n * 10 + (start[i] - '0');
            if (digits > 0 && !neg) f.next_number = n;
        }
        lists_.push_back(frames_.size() - 1);
    }

    void open_item(Frame& f) {
        brk(1);
        std::string marker = "- ";
        size_t width = 2;
        if (!lists_.empty()) {
            Frame& list = frames_[lists_.back()];
            // A list marker has at most nine digits: a larger number is written as
            // the item's text, after a bullet.
            if (list.ordered) {
                const long number = list.next_number++;
                marker = number > 999'999'999 ? fmt::format("- {}\\. ", number) : fmt::format("{}. ", number);
                if (number <= 999'999'999) width = marker.size();
            }
        }
        if (cell_) {
            pending_space_ = true;
            return;
        }
        if (marker_pending_) {
            // An item whose first content is another item: give the outer marker its own line.
            start_content();
            while (!out_.empty() && out_.back() == ' ') out_.pop_back();
            brk(1);
        }
        size_t before = prefix_.size();
        push_prefix(f, std::string(width, ' '));
        if (f.pushed_prefix) {
            marker_pending_ = true;
            marker_ = marker;
            marker_seg_start_ = before;
            marker_seg_end_ = prefix_.size();
        }
    }

    void open_link(Node* node, Frame& f) {
        std::string_view href = attr(node, "href");
        if (!href.empty()) {
            open_marker(f, "[");
            link_hrefs_.emplace_back(href);
            f.link = true;
        }
        ++inline_only_;
    }

    void exit(Node* node) {
        myhtml_tag_id_t tag = tag_of(node);
        Frame f = frames_.back();
        frames_.pop_back();
        if (is_heading(tag)) return close_heading(f);
        switch (tag) {
            case MyHTML_TAG_BLOCKQUOTE:
                pop_prefix(f);
                if (cell_) --inline_only_;
                brk(2);
                break;
            case MyHTML_TAG_UL:
            case MyHTML_TAG_OL:
            case MyHTML_TAG_MENU:
                lists_.pop_back();
                brk(lists_.empty() ? 2 : 1);
                break;
            case MyHTML_TAG_LI:
                pop_prefix(f);
                brk(1);
                break;
            case MyHTML_TAG_A:
                --inline_only_;
                if (f.link) {
                    std::string href = std::move(link_hrefs_.back());
                    link_hrefs_.pop_back();
                    if (close_marker(f)) {
                        out_ += "](";
                        out_ += link_destination(href, cell_);
                        out_ += ')';
                    }
                }
                break;
            case MyHTML_TAG_STRONG:
            case MyHTML_TAG_B:
            case MyHTML_TAG_EM:
            case MyHTML_TAG_I:
            case MyHTML_TAG_S:
            case MyHTML_TAG_DEL:
            case MyHTML_TAG_STRIKE: close_emphasis(f); break;
            case MyHTML_TAG_TD:
            case MyHTML_TAG_TH: cell_edge(); break;
            default:
                if (int n = block_breaks(tag)) brk(n);
                break;
        }
    }

    void inline_code(Node* node) {
        std::string code;
        collect_text(node, code);
        for (char& c : code)
            if (c == '\n' || c == '\r' || c == '\t' || c == '\f') c = ' ';
        bool all_space = std::all_of(code.begin(), code.end(), [](char c) { return c == ' '; });
        if (code.empty() || all_space) {
            if (!code.empty()) pending_space_ = true;
            return;
        }
        if (cell_) {
            // A pipe ends a table cell even inside a code span.
            std::string escaped;
            for (char c : code) {
                if (c == '|') escaped += '\\';
                escaped += c;
            }
            code = std::move(escaped);
        }
        // Code right after code ("`x``y`" reads as one span holding "x``y"): one span.
        start_inline();
        if (code_end_ == out_.size() && !out_.empty()) {
            out_.resize(code_start_);
            code.insert(0, last_code_);
        }
        last_code_ = code;
        std::string fence(longest_run(code, '`') + 1, '`');
        bool pad = code.front() == '`' || code.back() == '`' || (code.front() == ' ' && code.back() == ' ');
        code_start_ = out_.size();
        out_ += fence;
        if (pad) out_ += ' ';
        out_ += code;
        if (pad) out_ += ' ';
        out_ += fence;
        code_end_ = out_.size();
        line_begin_ = false;
    }

    // "## Part #" reads as the heading "Part": a closing run of "#" is escaped.
    void escape_closing_hashes() {
        size_t r = out_.size();
        while (r > 0 && out_[r - 1] == '#') --r;
        if (r < out_.size() && r > 0 && out_[r - 1] == ' ') out_.insert(r, 1, '\\');
    }

    void code_block(Node* node) {
        std::string code;
        collect_text(node, code);
        // Normalise line ends and drop blank lines at both ends.
        std::string norm;
        norm.reserve(code.size());
        for (size_t i = 0; i < code.size(); ++i) {
            if (code[i] == '\r') {
                norm += '\n';
                if (i + 1 < code.size() && code[i + 1] == '\n') ++i;
            } else {
                norm += code[i];
            }
        }
        size_t b = 0;
        while (b < norm.size() && norm[b] == '\n') ++b;
        size_t e = norm.size();
        while (e > b && (norm[e - 1] == '\n' || norm[e - 1] == ' ' || norm[e - 1] == '\t')) --e;
        std::string_view body = std::string_view(norm).substr(b, e - b);
        if (body.empty()) return;
        std::string fence(std::max<size_t>(3, longest_run(body, '`') + 1), '`');
        brk(2);
        start_content();
        out_ += fence;
        out_ += code_language(node);
        size_t pos = 0;
        while (pos <= body.size()) {
            size_t nl = body.find('\n', pos);
            if (nl == std::string_view::npos) nl = body.size();
            out_ += '\n';
            std::string_view line = body.substr(pos, nl - pos);
            if (line.empty()) {
                std::string_view p = prefix_;
                while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
                out_ += p;
            } else {
                out_ += prefix_;
                out_ += line;
            }
            pos = nl + 1;
        }
        out_ += '\n';
        out_ += prefix_;
        out_ += fence;
        line_begin_ = false;
        brk(2);
    }

    static std::string cell_text(Node* cell) {
        Writer w(true);
        w.walk(cell);
        std::string s = w.take();
        size_t b = 0;
        while (b < s.size() && is_ws(s[b])) ++b;
        return s.substr(b);
    }

    // Whether a cell holds what a pipe table cannot: a heading, a list, code, a
    // quotation, a table, or more than one paragraph.
    static bool has_block_content(Node* cell) {
        int paragraphs = 0;
        for (Node* node = child_of(cell); node != nullptr; node = next_in(node, cell)) {
            const myhtml_tag_id_t tag = tag_of(node);
            if (is_heading(tag)) return true;
            switch (tag) {
                case MyHTML_TAG_UL:
                case MyHTML_TAG_OL:
                case MyHTML_TAG_MENU:
                case MyHTML_TAG_PRE:
                case MyHTML_TAG_LISTING:
                case MyHTML_TAG_XMP:
                case MyHTML_TAG_PLAINTEXT:
                case MyHTML_TAG_BLOCKQUOTE:
                case MyHTML_TAG_TABLE: return true;
                case MyHTML_TAG_P:
                    if (++paragraphs > 1) return true;
                    break;
                default: break;
            }
        }
        return false;
    }

    // Writes a table of inline cells as a pipe table and returns true; returns
    // false for a layout table (one row, one column, or a cell of blocks), whose
    // cells the walk then writes as blocks in document order.
    bool table(Node* tbl) {
        std::vector<std::vector<Node*>> cells;
        Node* caption = nullptr;
        auto add_row = [&](Node* tr) {
            std::vector<Node*> row;
            for (Node* c = child_of(tr); c != nullptr; c = next_of(c)) {
                myhtml_tag_id_t t = tag_of(c);
                if (t == MyHTML_TAG_TD || t == MyHTML_TAG_TH) row.push_back(c);
            }
            if (!row.empty()) cells.push_back(std::move(row));
        };
        for (Node* c = child_of(tbl); c != nullptr; c = next_of(c)) {
            myhtml_tag_id_t t = tag_of(c);
            if (t == MyHTML_TAG_CAPTION) {
                if (caption == nullptr) caption = c;
            } else if (t == MyHTML_TAG_TR) {
                add_row(c);
            } else if (t == MyHTML_TAG_THEAD || t == MyHTML_TAG_TBODY || t == MyHTML_TAG_TFOOT) {
                for (Node* r = child_of(c); r != nullptr; r = next_of(r))
                    if (tag_of(r) == MyHTML_TAG_TR) add_row(r);
            }
        }
        size_t cols = 0;
        for (const auto& r : cells) cols = std::max(cols, r.size());
        if (cells.size() < 2 || cols < 2) return false;
        for (const auto& r : cells)
            for (Node* c : r)
                if (has_block_content(c)) return false;

        std::vector<std::vector<std::string>> rows;
        rows.reserve(cells.size());
        for (const auto& r : cells) {
            std::vector<std::string> row;
            row.reserve(r.size());
            for (Node* c : r) row.push_back(cell_text(c));
            rows.push_back(std::move(row));
        }
        const std::string caption_text = caption != nullptr ? cell_text(caption) : std::string();
        if (!caption_text.empty()) {
            brk(2);
            start_content();
            out_ += caption_text;
            line_begin_ = false;
        }
        // The header and delimiter rows get as many columns as the widest row; the
        // other rows are not padded (a short row is valid), so the output of a
        // table stays proportional to its input.
        auto line = [&](const std::vector<std::string>& r, size_t n) {
            out_ += '|';
            for (size_t i = 0; i < n; ++i) {
                out_ += ' ';
                if (i < r.size()) out_ += r[i];
                out_ += " |";
            }
        };
        brk(2);
        start_content();
        line(rows[0], cols);
        out_ += '\n';
        out_ += prefix_;
        out_ += '|';
        for (size_t i = 0; i < cols; ++i) out_ += " --- |";
        for (size_t i = 1; i < rows.size(); ++i) {
            out_ += '\n';
            out_ += prefix_;
            line(rows[i], rows[i].size());
        }
        line_begin_ = false;
        brk(2);
        return true;
    }

    bool cell_;
    const std::array<std::uint8_t, 256>* class_;
    std::string out_;
    std::string prefix_;
    std::string line_prefix_;  // the prefix of the last line begun
    std::vector<size_t> prefix_lengths_;
    bool marker_pending_ = false;
    std::string marker_;
    size_t marker_seg_start_ = 0, marker_seg_end_ = 0;
    int pending_breaks_ = 0;
    bool pending_space_ = false;
    bool need_prefix_ = true;
    bool line_begin_ = true;
    int inline_only_ = 0;
    std::vector<Open> opens_;
    std::array<size_t, 3> open_runs_{};  // emphasis elements open, by kind
    size_t written_ = 0;                 // opens_[0, written_) are in out_ (or suppressed)
    std::vector<Pair> pairs_;
    size_t closed_end_ = std::string::npos;  // the end of the closing marker written last
    std::string last_code_;                  // the code span written last, from code_start_ to code_end_
    size_t code_start_ = 0, code_end_ = std::string::npos;
    std::vector<Frame> frames_;
    std::vector<size_t> lists_;
    std::vector<std::string> link_hrefs_;
};

// One parser and tree per thread, reused: a fresh parser spends a third of its
// time faulting in new memory. After a large page the memory is given back.
constexpr size_t kKeepParserUpTo = 2 * 1024 * 1024;

struct ThreadParser {
    myhtml_t* parser = nullptr;
    myhtml_tree_t* tree = nullptr;

    ~ThreadParser() { reset(); }

    void reset() {
        if (tree != nullptr) myhtml_tree_destroy(tree);
        if (parser != nullptr) myhtml_destroy(parser);
        tree = nullptr;
        parser = nullptr;
    }

    Status<> ensure() {
        if (tree != nullptr) {
            myhtml_tree_clean(tree);
            return Unit{};
        }
        parser = myhtml_create();
        if (parser == nullptr) return make_error("HTML parser could not be created");
        if (mystatus_t st = myhtml_init(parser, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0); st != MyHTML_STATUS_OK) {
            reset();
            return make_error(fmt::format("HTML parser could not be initialised (status {})", st));
        }
        tree = myhtml_tree_create();
        if (tree == nullptr) {
            reset();
            return make_error("HTML tree could not be created");
        }
        if (mystatus_t st = myhtml_tree_init(tree, parser); st != MyHTML_STATUS_OK) {
            myhtml_tree_destroy(tree);
            tree = nullptr;
            reset();
            return make_error(fmt::format("HTML tree could not be initialised (status {})", st));
        }
        return Unit{};
    }
};

thread_local ThreadParser t_parser;

// What the tree has grown to while a page is fed.
struct TreeSize {
    size_t max_depth = 0;
    size_t nodes = 0;
    bool too_big() const { return max_depth > kMaxParseDepth || nodes > kMaxParseNodes; }
};

void record_size(myhtml_tree_t* tree, myhtml_tree_node_t*, void* ctx) {
    auto* size = static_cast<TreeSize*>(ctx);
    ++size->nodes;
    if (tree->open_elements != nullptr && tree->open_elements->length > size->max_depth)
        size->max_depth = tree->open_elements->length;
}

// Gives the thread's parser back (or frees it after a large page) on every exit.
struct ParserLease {
    size_t input_size;
    bool ok = false;
    ~ParserLease() {
        if (!ok || input_size > kKeepParserUpTo)
            t_parser.reset();
        else if (t_parser.tree != nullptr)
            myhtml_tree_clean(t_parser.tree);
    }
};

}  // namespace

Result<std::string> html_to_markdown(std::string_view html) {
    const std::optional<std::string> repaired = html_parser_text(html);
    if (repaired) html = *repaired;
    if (html.empty()) return std::string();  // the chunk parser needs at least one chunk
    if (auto ready = t_parser.ensure(); !ready) return ready.error();
    ParserLease lease{html.size()};
    myhtml_tree_t* tree = t_parser.tree;
    // The parser scans the stack of open elements for many tags, so a page nested
    // thousands deep costs quadratic time, and every node costs memory. Like
    // browsers, bound the depth (512), and bound the node count: the input is fed
    // in chunks, every node insertion records depth and count, and the rest of a
    // page that went past either is dropped. A chunk ends before a "<", so a page
    // cut there ends in whole tags and text, not in half a tag.
    myhtml_encoding_set(tree, MyENCODING_UTF_8);
    TreeSize size;
    myhtml_callback_tree_node_insert_set(tree, &record_size, &size);
    size_t pos = 0;
    while (pos < html.size()) {
        size_t end = std::min(pos + kParseChunk, html.size());
        if (end < html.size()) {
            size_t lt = html.substr(pos, end - pos).rfind('<');
            if (lt != std::string_view::npos && lt > 0) end = pos + lt;
        }
        if (mystatus_t st = myhtml_parse_chunk(tree, html.data() + pos, end - pos); st != MyHTML_STATUS_OK)
            return make_error(fmt::format("HTML parse failed (status {})", st));
        pos = end;
        if (size.too_big()) break;
    }
    if (mystatus_t st = myhtml_parse_chunk_end(tree); st != MyHTML_STATUS_OK)
        return make_error(fmt::format("HTML parse failed (status {})", st));
    Node* doc = myhtml_tree_get_document(tree);
    if (doc == nullptr) {
        lease.ok = true;
        return std::string();
    }
    Writer w(false);
    w.reserve(html.size());
    w.walk(doc);
    myhtml_callback_tree_node_insert_set(tree, nullptr, nullptr);
    lease.ok = true;
    return w.take();
}

}  // namespace tarnwick

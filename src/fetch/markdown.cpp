#include "fetch/markdown.hpp"

// The full header: the parse loop reads the depth of the open-elements stack.
#include <myhtml/myhtml.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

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

// Character classes of page text: plain, white space (collapsed), and the
// characters escaped with a backslash anywhere.
constexpr std::uint8_t kPlain = 0, kWs = 1, kEscape = 2;
constexpr std::array<std::uint8_t, 256> make_classes(bool cell) {
    std::array<std::uint8_t, 256> t{};
    for (unsigned char c : std::string_view(" \t\n\r\f")) t[c] = kWs;
    for (unsigned char c : std::string_view("\\`*_[]<>")) t[c] = kEscape;
    if (cell) t['|'] = kEscape;
    return t;
}
constexpr auto kClasses = make_classes(false);
constexpr auto kClassesCell = make_classes(true);

// A link or image destination: spaces, parentheses, angle brackets and controls
// are percent-encoded so the destination stays one token.
std::string link_destination(std::string_view url) {
    auto plain = [](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        return c > 0x20 && c != 0x7f && c != '(' && c != ')' && c != '<' && c != '>' && c != '\\';
    };
    if (std::all_of(url.begin(), url.end(), plain)) return std::string(url);
    std::string out;
    out.reserve(url.size());
    for (char ch : url) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\') {
            if (c == '\n' || c == '\r' || c == '\t') continue;
            out += fmt::format("%{:02X}", c);
        } else {
            out += ch;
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

// The raw text of a subtree (for code): <br> gives a newline.
void collect_text(Node* root, std::string& out) {
    Node* node = child_of(root);
    while (node != nullptr) {
        myhtml_tag_id_t tag = tag_of(node);
        if (tag == MyHTML_TAG__TEXT) out += node_text(node);
        else if (tag == MyHTML_TAG_BR) out += '\n';
        Node* c = (tag != MyHTML_TAG__COMMENT) ? child_of(node) : nullptr;
        if (c != nullptr) {
            node = c;
            continue;
        }
        while (node != nullptr) {
            if (Node* nx = next_of(node)) {
                node = nx;
                break;
            }
            node = parent_of(node);
            if (node == root) node = nullptr;
        }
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
            return 2;
        case MyHTML_TAG_DIV:
        case MyHTML_TAG_DT:
        case MyHTML_TAG_DD:
        case MyHTML_TAG_SUMMARY:
        case MyHTML_TAG_FIGCAPTION:
        case MyHTML_TAG_LEGEND:
        case MyHTML_TAG_CAPTION:
        case MyHTML_TAG_TR:
            return 1;
        default:
            return 0;
    }
}

class Writer {
public:
    explicit Writer(bool cell_mode) : cell_(cell_mode), class_(cell_mode ? &kClassesCell : &kClasses) {}

    void reserve(size_t n) { out_.reserve(n); }

    std::string take() {
        while (!out_.empty() && (is_ws(out_.back()))) out_.pop_back();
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
    struct Frame {
        size_t open_pos = 0;   // pending_open_ size before this element's marker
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
        if (!pending_open_.empty()) {
            out_ += pending_open_;
            pending_open_.clear();
            line_begin_ = false;
        }
    }

    void text(std::string_view s) {
        const auto& cls = *class_;
        const size_t n = s.size();
        size_t i = 0;
        while (i < n) {
            if (cls[static_cast<unsigned char>(s[i])] == kWs) {
                pending_space_ = true;
                ++i;
                continue;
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
                } else {
                    out_.append(s.data() + run, i - run);
                    out_ += '\\';
                    run = i++;
                }
            }
            out_.append(s.data() + run, i - run);
        }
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

    void raw_inline(std::string_view s) {
        start_inline();
        out_ += s;
        line_begin_ = false;
    }

    void open_marker(Frame& f, std::string_view marker) {
        f.open_pos = pending_open_.size();
        pending_open_ += marker;
    }

    // True when the opening marker was written (the element had content).
    bool close_marker(const Frame& f) {
        if (pending_open_.size() > f.open_pos) {
            pending_open_.resize(f.open_pos);
            return false;
        }
        return true;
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
            case MyHTML_TAG_MATH:
            case MyHTML_TAG_IFRAME:
            case MyHTML_TAG_OBJECT:
            case MyHTML_TAG_EMBED:
            case MyHTML_TAG_CANVAS:
            case MyHTML_TAG_TITLE:
                return true;
            case MyHTML_TAG_BR:
                line_break();
                return true;
            case MyHTML_TAG_WBR:
                return true;
            case MyHTML_TAG_HR:
                rule();
                return true;
            case MyHTML_TAG_IMG:
                image(node);
                return true;
            case MyHTML_TAG_PRE:
            case MyHTML_TAG_LISTING:
            case MyHTML_TAG_XMP:
            case MyHTML_TAG_PLAINTEXT:
                if (cell_ || inline_only_ > 0) inline_code(node);
                else code_block(node);
                return true;
            case MyHTML_TAG_CODE:
            case MyHTML_TAG_KBD:
            case MyHTML_TAG_SAMP:
            case MyHTML_TAG_TT:
                inline_code(node);
                return true;
            case MyHTML_TAG_TABLE:
                if (!cell_) {
                    table(node);
                    return true;
                }
                break;
            default:
                break;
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
        for (char c : alt) {
            if ((*class_)[static_cast<unsigned char>(c)] == kEscape) out_ += '\\';
            out_ += c;
        }
        out_ += "](";
        out_ += link_destination(src);
        out_ += ')';
    }

    // Opens the frame `f` of an element whose children are walked.
    void open_frame(Node* node, myhtml_tag_id_t tag, Frame& f) {
        switch (tag) {
            case MyHTML_TAG_H1:
            case MyHTML_TAG_H2:
            case MyHTML_TAG_H3:
            case MyHTML_TAG_H4:
            case MyHTML_TAG_H5:
            case MyHTML_TAG_H6:
                open_heading(tag, f);
                break;
            case MyHTML_TAG_TD:
            case MyHTML_TAG_TH:
                pending_space_ = true;
                break;
            case MyHTML_TAG_BLOCKQUOTE:
                brk(2);
                push_prefix(f, "> ");
                if (cell_) ++inline_only_;
                break;
            case MyHTML_TAG_UL:
            case MyHTML_TAG_OL:
            case MyHTML_TAG_MENU:
                open_list(node, tag, f);
                break;
            case MyHTML_TAG_LI:
                open_item(f);
                break;
            case MyHTML_TAG_A:
                open_link(node, f);
                break;
            case MyHTML_TAG_STRONG:
            case MyHTML_TAG_B:
                open_marker(f, "**");
                break;
            case MyHTML_TAG_EM:
            case MyHTML_TAG_I:
                open_marker(f, "*");
                break;
            case MyHTML_TAG_S:
            case MyHTML_TAG_DEL:
            case MyHTML_TAG_STRIKE:
                open_marker(f, "~~");
                break;
            default:
                if (int n = block_breaks(tag)) brk(n);
                break;
        }
    }

    void open_heading(myhtml_tag_id_t tag, Frame& f) {
        brk(2);
        if (!cell_ && inline_only_ == 0) {
            std::string marker(static_cast<size_t>(tag - MyHTML_TAG_H1 + 1), '#');
            marker += ' ';
            open_marker(f, marker);
        }
        ++inline_only_;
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
            for (; i < start.size() && start[i] >= '0' && start[i] <= '9' && digits < 9; ++i, ++digits)
                n = n * 10 + (start[i] - '0');
            if (digits > 0 && !neg) f.next_number = n;
        }
        lists_.push_back(frames_.size() - 1);
    }

    void open_item(Frame& f) {
        brk(1);
        std::string marker = "- ";
        if (!lists_.empty()) {
            Frame& list = frames_[lists_.back()];
            if (list.ordered) marker = fmt::format("{}. ", list.next_number++);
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
        push_prefix(f, std::string(marker.size(), ' '));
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
        switch (tag) {
            case MyHTML_TAG_H1:
            case MyHTML_TAG_H2:
            case MyHTML_TAG_H3:
            case MyHTML_TAG_H4:
            case MyHTML_TAG_H5:
            case MyHTML_TAG_H6:
                --inline_only_;
                if (!cell_ && inline_only_ == 0) close_marker(f);
                brk(2);
                break;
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
                        out_ += link_destination(href);
                        out_ += ')';
                    }
                }
                break;
            case MyHTML_TAG_STRONG:
            case MyHTML_TAG_B:
                if (close_marker(f)) out_ += "**";
                break;
            case MyHTML_TAG_EM:
            case MyHTML_TAG_I:
                if (close_marker(f)) out_ += '*';
                break;
            case MyHTML_TAG_S:
            case MyHTML_TAG_DEL:
            case MyHTML_TAG_STRIKE:
                if (close_marker(f)) out_ += "~~";
                break;
            case MyHTML_TAG_TD:
            case MyHTML_TAG_TH:
                pending_space_ = true;
                break;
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
        std::string fence(longest_run(code, '`') + 1, '`');
        bool pad = code.front() == '`' || code.back() == '`' || (code.front() == ' ' && code.back() == ' ');
        std::string s = fence;
        if (pad) s += ' ';
        s += code;
        if (pad) s += ' ';
        s += fence;
        raw_inline(s);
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

    void table(Node* tbl) {
        std::vector<std::vector<std::string>> rows;
        std::string caption;
        auto add_row = [&](Node* tr) {
            std::vector<std::string> row;
            for (Node* c = child_of(tr); c != nullptr; c = next_of(c)) {
                myhtml_tag_id_t t = tag_of(c);
                if (t == MyHTML_TAG_TD || t == MyHTML_TAG_TH) row.push_back(cell_text(c));
            }
            if (!row.empty()) rows.push_back(std::move(row));
        };
        for (Node* c = child_of(tbl); c != nullptr; c = next_of(c)) {
            myhtml_tag_id_t t = tag_of(c);
            if (t == MyHTML_TAG_CAPTION) {
                caption = cell_text(c);
            } else if (t == MyHTML_TAG_TR) {
                add_row(c);
            } else if (t == MyHTML_TAG_THEAD || t == MyHTML_TAG_TBODY || t == MyHTML_TAG_TFOOT) {
                for (Node* r = child_of(c); r != nullptr; r = next_of(r))
                    if (tag_of(r) == MyHTML_TAG_TR) add_row(r);
            }
        }
        if (!caption.empty()) {
            brk(2);
            start_content();
            out_ += caption;
            line_begin_ = false;
        }
        if (rows.empty()) {
            brk(2);
            return;
        }
        // The header and delimiter rows get as many columns as the widest row; the
        // other rows are not padded (a short row is valid), so the output of a
        // table stays proportional to its input.
        size_t cols = 0;
        for (const auto& r : rows) cols = std::max(cols, r.size());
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
    std::string pending_open_;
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
        if (!ok || input_size > kKeepParserUpTo) t_parser.reset();
        else if (t_parser.tree != nullptr) myhtml_tree_clean(t_parser.tree);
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

// The TOML syntax-error report and the duplicate-key finder of the config loader.
//
// The TOML parser reports a key or table defined twice as "cannot redefine ..." at
// the value (or header) it was reading. The report names the key and its table
// instead, so the finder locates the key expression on the error line, works out
// the table it belongs to by scanning the document up to it, and looks the key up
// in the part of the document parsed before that line.
#include "config/toml_report.hpp"
#include "common/text.hpp"

#include <toml++/toml.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tarnwick::config_detail {

namespace {

// A dotted key as its words ("a.b" is {"a", "b"}).
using KeyWords = std::vector<std::string>;

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte offset of the first byte of character `column` (from 1) within `line`.
std::size_t byte_of_column(std::string_view line, std::size_t column) {
    std::size_t chars = 1;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (is_cont(static_cast<unsigned char>(line[i]))) continue;
        if (chars == column) return i;
        ++chars;
    }
    return line.size() + (column > chars ? column - chars : 0);
}

// Line `line` (from 1) of text without its line end, and the byte offset where it starts.
std::string_view line_of(std::string_view text, std::size_t line, std::size_t* start = nullptr) {
    std::size_t pos = 0;
    for (std::size_t n = 1; n < line; ++n) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            if (start) *start = text.size();
            return {};
        }
        pos = nl + 1;
    }
    if (start) *start = pos;
    auto end = text.find('\n', pos);
    auto l = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
}

bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A lenient reader of TOML structure: keys, headers, strings, arrays and inline
// tables, enough to know which table a key expression belongs to. It never fails
// and always advances, whatever the input.
class Scanner {
public:
    explicit Scanner(std::string_view text) : t_(text) {}

    // Parses a (dotted) key at pos; returns the position after it, or npos.
    std::size_t parse_key(std::size_t pos, KeyWords& out) const {
        out.clear();
        for (;;) {
            pos = skip_ws(pos);
            if (pos >= t_.size()) return std::string_view::npos;
            char c = t_[pos];
            std::string seg;
            if (c == '"' || c == '\'') {
                std::size_t i = pos + 1;
                bool closed = false;
                while (i < t_.size() && t_[i] != '\n') {
                    char d = t_[i];
                    if (d == c) {
                        closed = true;
                        ++i;
                        break;
                    }
                    if (c == '"' && d == '\\' && i + 1 < t_.size()) {
                        i = decode_escape(i + 1, seg);
                        continue;
                    }
                    seg += d;
                    ++i;
                }
                if (!closed) return std::string_view::npos;
                pos = i;
            } else if (is_bare(c)) {
                while (pos < t_.size() && is_bare(t_[pos])) seg += t_[pos++];
            } else {
                return std::string_view::npos;
            }
            out.push_back(std::move(seg));
            std::size_t after = skip_ws(pos);
            if (after < t_.size() && t_[after] == '.') {
                pos = after + 1;
                continue;
            }
            return pos;
        }
    }

    std::size_t skip_ws(std::size_t pos) const {
        while (pos < t_.size() && (t_[pos] == ' ' || t_[pos] == '\t')) ++pos;
        return pos;
    }

    // Scans the document from the start; when a key expression begins exactly at
    // `stop`, returns the path of the table it belongs to.
    std::optional<KeyWords> table_at(std::size_t stop) {
        stop_ = stop;
        found_.reset();
        pos_ = 0;
        KeyWords header;
        while (pos_ < t_.size() && !found_) {
            skip_ws_nl_comments();
            if (pos_ >= t_.size()) break;
            if (t_[pos_] == '[') {
                ++pos_;
                if (pos_ < t_.size() && t_[pos_] == '[') ++pos_;
                KeyWords k;
                std::size_t e = parse_key(pos_, k);
                if (e == std::string_view::npos) {
                    skip_line();
                    continue;
                }
                header = std::move(k);
                pos_ = e;
                skip_line();
                continue;
            }
            statement(header);
        }
        return found_;
    }

private:
    std::size_t decode_escape(std::size_t i, std::string& seg) const {
        char e = t_[i];
        switch (e) {
            case 'b': seg += '\b'; return i + 1;
            case 't': seg += '\t'; return i + 1;
            case 'n': seg += '\n'; return i + 1;
            case 'f': seg += '\f'; return i + 1;
            case 'r': seg += '\r'; return i + 1;
            case '"': seg += '"'; return i + 1;
            case '\\': seg += '\\'; return i + 1;
            case 'u':
            case 'U': {
                std::size_t n = e == 'u' ? 4 : 8;
                std::uint32_t cp = 0;
                std::size_t j = i + 1;
                for (; j < t_.size() && j < i + 1 + n; ++j) {
                    char h = t_[j];
                    int v = (h >= '0' && h <= '9')   ? h - '0'
                            : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                            : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                     : -1;
                    if (v < 0) break;
                    cp = cp * 16 + static_cast<std::uint32_t>(v);
                }
                if (cp > 0x10FFFF) cp = 0xFFFD;
                append_utf8(seg, cp);
                return j;
            }
            default: seg += e; return i + 1;
        }
    }

    void skip_line() {
        while (pos_ < t_.size() && t_[pos_] != '\n') ++pos_;
    }

    void skip_ws_nl_comments() {
        while (pos_ < t_.size()) {
            char c = t_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++pos_;
            } else if (c == '#') {
                skip_line();
            } else {
                break;
            }
        }
    }

    void skip_string() {
        char q = t_[pos_];
        if (t_.substr(pos_, 3) == std::string(3, q)) {
            std::size_t end = t_.find(std::string(3, q), pos_ + 3);
            // A backslash may escape a quote inside a multi-line basic string.
            while (q == '"' && end != std::string_view::npos && end > 0 && t_[end - 1] == '\\') {
                std::size_t bs = 0;
                while (end > bs && t_[end - 1 - bs] == '\\') ++bs;
                if (bs % 2 == 0) break;
                end = t_.find(std::string(3, q), end + 1);
            }
            pos_ = end == std::string_view::npos ? t_.size() : end + 3;
            while (pos_ < t_.size() && t_[pos_] == q) ++pos_;  // up to two quotes belong to the text
            return;
        }
        ++pos_;
        while (pos_ < t_.size() && t_[pos_] != '\n') {
            char c = t_[pos_];
            if (q == '"' && c == '\\') {
                pos_ += 2;
                continue;
            }
            ++pos_;
            if (c == q) return;
        }
    }

    bool check_stop(const KeyWords& table) {
        if (pos_ == stop_) {
            found_ = table;
            return true;
        }
        return false;
    }

    // key = value, at the top level or inside an inline table.
    void statement(const KeyWords& table) {
        if (check_stop(table)) return;
        KeyWords k;
        std::size_t e = parse_key(pos_, k);
        if (e == std::string_view::npos) {
            ++pos_;
            return;
        }
        pos_ = skip_ws(e);
        if (pos_ < t_.size() && t_[pos_] == '=') ++pos_;
        pos_ = skip_ws(pos_);
        KeyWords path = table;
        path.insert(path.end(), k.begin(), k.end());
        value(path);
    }

    void value(const KeyWords& path) {
        if (pos_ >= t_.size() || found_) return;
        char c = t_[pos_];
        if (c == '"' || c == '\'') {
            skip_string();
        } else if ((c == '{' || c == '[') && depth_ >= kMaxDepth) {
            skip_line();  // deeper than any document the parser accepts
        } else if (c == '{') {
            ++pos_;
            ++depth_;
            inline_table(path);
            --depth_;
        } else if (c == '[') {
            ++pos_;
            ++depth_;
            array(path);
            --depth_;
        } else {
            while (pos_ < t_.size()) {
                char d = t_[pos_];
                if (d == ',' || d == ']' || d == '}' || d == '\n' || d == '#') break;
                ++pos_;
            }
        }
    }

    void inline_table(const KeyWords& path) {
        while (pos_ < t_.size() && !found_) {
            pos_ = skip_ws(pos_);
            if (pos_ >= t_.size()) return;
            char c = t_[pos_];
            if (c == '}') {
                ++pos_;
                return;
            }
            if (c == ',') {
                ++pos_;
                continue;
            }
            if (c == '\n') return;
            std::size_t before = pos_;
            statement(path);
            if (pos_ == before && !found_) ++pos_;
        }
    }

    void array(const KeyWords& path) {
        while (pos_ < t_.size() && !found_) {
            skip_ws_nl_comments();
            if (pos_ >= t_.size()) return;
            char c = t_[pos_];
            if (c == ']') {
                ++pos_;
                return;
            }
            if (c == ',') {
                ++pos_;
                continue;
            }
            std::size_t before = pos_;
            value(path);
            if (pos_ == before && !found_) ++pos_;
        }
    }

    static constexpr int kMaxDepth = 1024;

    std::string_view t_;
    int depth_ = 0;
    std::size_t pos_ = 0;
    std::size_t stop_ = 0;
    std::optional<KeyWords> found_;
};

std::string key_display(const std::string& k) {
    bool bare = !k.empty();
    for (char c : k) bare = bare && is_bare(c);
    if (bare) return k;
    std::string out = "\"";
    for (char c : k) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string duplicate_message(const KeyWords& path, std::size_t index) {
    std::string name = path[index];
    if (index == 0) return fmt::format("duplicate key `{}` in document root", name);
    std::string table;
    for (std::size_t i = 0; i < index; ++i) {
        if (i) table += '.';
        table += key_display(path[i]);
    }
    return fmt::format("duplicate key `{}` in table `{}`", name, table);
}

// The index of the key of `path` that collides with what `doc` already holds.
// The first header_len keys come from a table header, where an array of tables
// stands for its last table.
std::size_t collision_index(const toml::table& doc, const KeyWords& path, std::size_t header_len) {
    const toml::table* tbl = &doc;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const toml::node* n = tbl->get(path[i]);
        if (!n) return path.size() - 1;
        if (i + 1 == path.size()) return i;
        if (const toml::array* arr = n->as_array()) {
            if (i >= header_len || arr->empty() || !arr->back().is_table()) return i;
            tbl = arr->back().as_table();
            continue;
        }
        const toml::table* sub = n->as_table();
        if (!sub || sub->is_inline()) return i;
        tbl = sub;
    }
    return path.size() - 1;
}

// Index just past the string that starts at text[i] (a quote character). An
// unterminated one-line string ends at its line end.
std::size_t skip_string(std::string_view t, std::size_t i) {
    const char q = t[i];
    const bool basic = q == '"';
    const std::string_view triple = basic ? "\"\"\"" : "'''";
    if (t.substr(i, 3) == triple) {
        std::size_t j = i + 3;
        while (j < t.size()) {
            if (basic && t[j] == '\\') {
                j += 2;
            } else if (t.substr(j, 3) == triple) {
                j += 3;
                // Up to two more quotes belong to the content: """a""""" ends there.
                for (int extra = 0; extra < 2 && j < t.size() && t[j] == q; ++extra) ++j;
                return j;
            } else {
                ++j;
            }
        }
        return t.size();
    }
    std::size_t j = i + 1;
    while (j < t.size() && t[j] != '\n') {
        if (basic && t[j] == '\\') {
            j += 2;
        } else if (t[j] == q) {
            return j + 1;
        } else {
            ++j;
        }
    }
    return std::min(j, t.size());
}

// The pass of find_deep_nesting: one character at a time, it tracks the level of
// the key or value being read and the inline tables and arrays open around it.
class NestingScan {
public:
    NestingScan(std::string_view text, std::size_t limit) : t_(text), limit_(limit) {}

    // The offset where the nesting first goes past the limit, or npos.
    std::size_t run() {
        while (i_ < t_.size()) {
            const char c = t_[i_];
            bool deep = false;
            if (c == '#')
                skip_comment();
            else if (c == '"' || c == '\'')
                string_start();
            else if (mode_ == Mode::line_start)
                deep = at_line_start(c);
            else if (mode_ == Mode::key)
                deep = in_key(c);
            else
                deep = in_value(c);
            if (deep) return i_;
        }
        return std::string_view::npos;
    }

private:
    // Reading a key (up to "="), a value, or the start of a line at the top level.
    enum class Mode { line_start, key, value };
    struct Open {
        bool table;         // an inline table, else an array
        std::size_t depth;  // level of the node itself
    };

    // Each handler below reads at i_ and moves it on; one that returns true
    // leaves i_ at the character that goes past the limit.

    void skip_comment() {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
    }

    void string_start() {
        if (mode_ == Mode::line_start) start_key();
        i_ = skip_string(t_, i_);
    }

    bool at_line_start(char c) {
        if (c == '[') return table_header();
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            ++i_;
        else
            start_key();  // the character is read again, as the key's first
        return false;
    }

    // A "[table]" or "[[array]]" header, up to its end or a comment.
    bool table_header() {
        std::size_t n = 1;
        for (++i_; i_ < t_.size() && t_[i_] != ']' && t_[i_] != '\n' && t_[i_] != '#';) {
            if (t_[i_] == '"' || t_[i_] == '\'') {
                i_ = skip_string(t_, i_);
                continue;
            }
            if (t_[i_] == '.' && ++n > limit_) return true;
            ++i_;
        }
        header_ = n;
        while (i_ < t_.size() && t_[i_] != '\n' && t_[i_] != '#') ++i_;
        return false;
    }

    bool in_key(char c) {
        if (c == '.') {
            if (key_base() + ++segments_ > limit_) return true;
        } else if (c == '=') {
            depth_ = key_base() + segments_;
            if (depth_ > limit_) return true;
            mode_ = Mode::value;
        } else if (c == '}') {
            close();  // "{}", or a comma before the brace
        } else if (c == '\n' && open_.empty()) {
            mode_ = Mode::line_start;
        }
        ++i_;
        return false;
    }

    bool in_value(char c) {
        if (c == '{') {
            open_.push_back({true, depth_});
            start_key();
        } else if (c == '[') {
            open_.push_back({false, depth_});
            if (++depth_ > limit_) return true;
        } else if (c == ']' || c == '}') {
            close();
        } else if (c == ',' && !open_.empty()) {
            if (open_.back().table)
                start_key();
            else
                depth_ = open_.back().depth + 1;
        } else if (c == '\n' && open_.empty()) {
            mode_ = Mode::line_start;
        }
        ++i_;
        return false;
    }

    void start_key() {
        mode_ = Mode::key;
        segments_ = 1;
    }
    std::size_t key_base() const { return open_.empty() ? header_ : open_.back().depth; }
    void close() {
        if (!open_.empty()) open_.pop_back();
        mode_ = Mode::value;
        if (!open_.empty() && !open_.back().table) depth_ = open_.back().depth + 1;
    }

    std::string_view t_;
    std::size_t limit_;
    std::size_t i_ = 0;
    std::vector<Open> open_;    // never more than limit + 1 entries
    std::size_t header_ = 0;    // segments of the last table header
    std::size_t segments_ = 1;  // of the key being read
    std::size_t depth_ = 0;     // level of the value being read
    Mode mode_ = Mode::line_start;
};

}  // namespace

std::size_t find_deep_nesting(std::string_view t, std::size_t limit) { return NestingScan(t, limit).run(); }

void line_and_column(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
    offset = std::min(offset, text.size());
    std::string_view before = text.substr(0, offset);
    line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    std::size_t start = before.rfind('\n');
    start = start == std::string_view::npos ? 0 : start + 1;
    column = char_count(before.substr(start)) + 1;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if (!is_cont(static_cast<unsigned char>(c))) ++n;
    return n;
}

std::string toml_report(std::string_view text, std::size_t line, std::size_t column, std::size_t width,
                        std::string_view message) {
    if (line == 0) line = 1;
    if (column == 0) column = 1;
    std::string_view l = line_of(text, line);
    std::string num = std::to_string(line);
    std::string gutter(num.size() + 1, ' ');
    std::size_t len = char_count(l);
    std::size_t room = len >= column ? len - column + 1 : 0;
    std::size_t carets = std::max<std::size_t>(1, std::min(width, room));
    std::string out;
    out += fmt::format("TOML parse error at line {}, column {}\n", line, column);
    out += gutter + "|\n";
    out += num + " | ";
    out += l;
    out += '\n';
    out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
    out += message;
    out += '\n';
    return out;
}

bool find_duplicate_key(std::string_view text, std::size_t error_line, std::size_t error_column, bool header,
                        DuplicateKey& out) {
    std::size_t line_start = 0;
    std::string_view line = line_of(text, error_line, &line_start);
    Scanner scan(text);
    KeyWords path;
    std::size_t key_begin = 0, key_end = 0;  // byte offsets within the line
    bool top_level = true;
    std::size_t header_len = 0;

    if (header) {
        std::size_t p = scan.skip_ws(line_start);
        if (p >= text.size() || text[p] != '[') return false;
        ++p;
        if (p < text.size() && text[p] == '[') ++p;
        p = scan.skip_ws(p);
        KeyWords k;
        std::size_t e = scan.parse_key(p, k);
        if (e == std::string_view::npos || k.empty()) return false;
        path = std::move(k);
        header_len = path.size();
        key_begin = p - line_start;
        key_end = e - line_start;
    } else {
        // The key expression ends at the "=" before the parser's position (the value).
        std::size_t err = line_start + byte_of_column(line, error_column);
        std::vector<std::size_t> candidates{scan.skip_ws(line_start)};
        for (std::size_t i = 0; i < line.size(); ++i)
            if (line[i] == '{' || line[i] == ',') candidates.push_back(scan.skip_ws(line_start + i + 1));
        bool matched = false;
        for (auto it = candidates.rbegin(); it != candidates.rend() && !matched; ++it) {
            KeyWords k;
            std::size_t e = scan.parse_key(*it, k);
            if (e == std::string_view::npos || k.empty()) continue;
            std::size_t q = scan.skip_ws(e);
            if (q >= text.size() || text[q] != '=') continue;
            // The parser stands at the value, or (for a dotted key that extends an
            // inline table) at the start of the statement.
            if (scan.skip_ws(q + 1) != err && *it != err) continue;
            auto table = scan.table_at(*it);
            if (!table) continue;
            top_level = *it == candidates.front();
            path = *table;
            header_len = table->size();
            path.insert(path.end(), k.begin(), k.end());
            key_begin = *it - line_start;
            key_end = e - line_start;
            // The table part of a top-level statement comes from its header.
            if (!top_level) {
                out.message = duplicate_message(path, path.size() - 1);
            }
            matched = true;
        }
        if (!matched) return false;
    }

    if (top_level) {
        // What the document held before this line decides which key collides.
        toml::table before;
        try {
            before = toml::parse(text.substr(0, line_start), std::string_view{});
        } catch (const toml::parse_error&) {
            return false;
        }
        out.message = duplicate_message(path, collision_index(before, path, header_len));
    }
    out.line = error_line;
    out.column = char_count(line.substr(0, key_begin)) + 1;
    std::size_t w = char_count(line.substr(key_begin, key_end - key_begin));
    out.width = w ? w : 1;
    return true;
}

}  // namespace tarnwick::config_detail

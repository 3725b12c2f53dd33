#include "importer/chrome.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "common/text.hpp"
#include "importer/db_copy.hpp"
#include "importer/gecko.hpp"
#include "importer/sqlite_rows.hpp"

namespace tarnwick {

namespace fs = std::filesystem;
using namespace importer_detail;

namespace {

// A small JSON reader that keeps the position of every value, so that errors of
// the strict Bookmarks model can say where the problem is.
struct Pos {
    int line = 1;
    int column = 0;
};

struct JMember;

struct JValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    std::string text;  // string value, or the number's literal
    std::vector<JValue> items;
    std::vector<JMember> members;  // (not std::pair: its element type must be complete here)
    std::vector<Pos> key_pos;  // position of each member key
    Pos pos;                   // where the value starts
    Pos end;                   // just past where it ends
};

struct JMember {
    std::string first;
    JValue second;
};

struct ParseError {
    std::string message;
};

std::string at(const Pos& p) { return fmt::format(" at line {} column {}", p.line, p.column); }

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    Result<JValue, ParseError> document() {
        JValue v;
        if (auto e = value(v, 0)) return *e;
        skip_ws();
        if (i_ < s_.size()) return ParseError{"trailing characters" + at(here())};
        return v;
    }

private:
    static constexpr int kMaxDepth = 512;

    Pos here() const { return Pos{line_, col_}; }
    void advance() {
        if (s_[i_] == '\n') { ++line_; col_ = 0; }
        else ++col_;
        ++i_;
    }
    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) advance();
    }
    std::optional<ParseError> fail(const char* what) { return ParseError{std::string(what) + at(here())}; }

    std::optional<ParseError> value(JValue& v, int depth) {
        skip_ws();
        if (i_ >= s_.size()) return fail("EOF while parsing a value");
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        v.pos = Pos{line_, col_ + 1};
        char c = s_[i_];
        std::optional<ParseError> e;
        if (c == '{') e = object(v, depth);
        else if (c == '[') e = array(v, depth);
        else if (c == '"') { v.kind = JValue::String; e = string(v.text); }
        else if (c == 't') e = literal("true", v, JValue::Bool, true);
        else if (c == 'f') e = literal("false", v, JValue::Bool, false);
        else if (c == 'n') e = literal("null", v, JValue::Null, false);
        else if (c == '-' || (c >= '0' && c <= '9')) e = number(v);
        else { advance(); return fail("expected value"); }
        v.end = here();
        return e;
    }

    std::optional<ParseError> literal(std::string_view word, JValue& v, JValue::Kind k, bool b) {
        for (char w : word) {
            if (i_ >= s_.size()) return fail("EOF while parsing a value");
            if (s_[i_] != w) { advance(); return fail("expected ident"); }
            advance();
        }
        v.kind = k;
        v.b = b;
        return std::nullopt;
    }

    std::optional<ParseError> number(JValue& v) {
        size_t start = i_;
        if (s_[i_] == '-') advance();
        auto digits = [&] {
            size_t n = 0;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') { advance(); ++n; }
            return n;
        };
        if (i_ < s_.size() && s_[i_] == '0') advance();
        else if (digits() == 0) return fail("invalid number");
        if (i_ < s_.size() && s_[i_] == '.') {
            advance();
            if (digits() == 0) return fail("invalid number");
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            advance();
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) advance();
            if (digits() == 0) return fail("invalid number");
        }
        v.kind = JValue::Number;
        v.text = std::string(s_.substr(start, i_ - start));
        return std::nullopt;
    }

    std::optional<std::uint32_t> hex4() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return std::nullopt;
            char c = s_[i_];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<std::uint32_t>(d);
            advance();
        }
        return v;
    }

    std::optional<ParseError> string(std::string& out) {
        advance();  // opening quote
        for (;;) {
            if (i_ >= s_.size()) return fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') { advance(); return std::nullopt; }
            if (c < 0x20) { advance(); return fail("control character (\\u0000-\\u001F) found while parsing a string"); }
            if (c != '\\') { out += static_cast<char>(c); advance(); continue; }
            advance();
            if (i_ >= s_.size()) return fail("EOF while parsing a string");
            char e = s_[i_];
            advance();
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return fail("invalid escape");
                    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                        if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                            advance(); advance();
                            auto lo = hex4();
                            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
                        } else {
                            return fail("lone leading surrogate in hex escape");
                        }
                    } else if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                        return fail("lone trailing surrogate in hex escape");
                    }
                    append_utf8(out, static_cast<char32_t>(*cp));
                    break;
                }
                default: return fail("invalid escape");
            }
        }
    }

    std::optional<ParseError> array(JValue& v, int depth) {
        v.kind = JValue::Array;
        advance();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') { advance(); return std::nullopt; }
        for (;;) {
            JValue item;
            if (auto e = value(item, depth + 1)) return e;
            v.items.push_back(std::move(item));
            skip_ws();
            if (i_ >= s_.size()) return fail("EOF while parsing a list");
            if (s_[i_] == ',') { advance(); continue; }
            if (s_[i_] == ']') { advance(); return std::nullopt; }
            advance();
            return fail("expected `,` or `]`");
        }
    }

    std::optional<ParseError> object(JValue& v, int depth) {
        v.kind = JValue::Object;
        advance();
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') { advance(); return std::nullopt; }
        for (;;) {
            skip_ws();
            if (i_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[i_] != '"') { advance(); return fail("key must be a string"); }
            Pos kp = here();
            std::string key;
            if (auto e = string(key)) return e;
            skip_ws();
            if (i_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[i_] != ':') { advance(); return fail("expected `:`"); }
            advance();
            JValue member;
            if (auto e = value(member, depth + 1)) return e;
            v.members.push_back(JMember{std::move(key), std::move(member)});
            v.key_pos.push_back(kp);
            skip_ws();
            if (i_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[i_] == ',') { advance(); continue; }
            if (s_[i_] == '}') { advance(); return std::nullopt; }
            advance();
            return fail("expected `,` or `}`");
        }
    }

    std::string_view s_;
    size_t i_ = 0;
    int line_ = 1;
    int col_ = 0;
};

std::string describe(const JValue& v) {
    switch (v.kind) {
        case JValue::Null: return "null";
        case JValue::Bool: return fmt::format("boolean `{}`", v.b ? "true" : "false");
        case JValue::Number:
            if (v.text.find_first_of(".eE") != std::string::npos) return fmt::format("floating point `{}`", v.text);
            return fmt::format("integer `{}`", v.text);
        case JValue::String: return fmt::format("string {}", quoted_text(v.text));
        case JValue::Array: return "sequence";
        case JValue::Object: return "map";
    }
    return "value";
}

ParseError type_error(const JValue& v, std::string_view expected) {
    return ParseError{fmt::format("invalid type: {}, expected {}{}", describe(v), expected, at(v.end))};
}

// The members of an object as a struct: exactly the named fields, each at most once.
class Fields {
public:
    static Result<Fields, ParseError> of(const JValue& v, std::string_view struct_name,
                                         std::initializer_list<std::string_view> known) {
        if (v.kind != JValue::Object) return type_error(v, fmt::format("struct {}", struct_name));
        Fields f(v);
        for (size_t k = 0; k < v.members.size(); ++k) {
            const auto& [name, value] = v.members[k];
            bool is_known = false;
            for (auto n : known) is_known = is_known || n == name;
            if (!is_known) continue;
            if (f.found_.count(name)) return ParseError{fmt::format("duplicate field `{}`{}", name, at(v.key_pos[k]))};
            f.found_[name] = &value;
        }
        return f;
    }
    const JValue* get(const std::string& name) const {
        auto it = found_.find(name);
        return it == found_.end() ? nullptr : it->second;
    }
    ParseError missing(std::string_view name) const {
        return ParseError{fmt::format("missing field `{}`{}", name, at(obj_->end))};
    }

private:
    explicit Fields(const JValue& v) : obj_(&v) {}
    const JValue* obj_;
    std::map<std::string, const JValue*, std::less<>> found_;
};

struct ChromeNode {
    std::string type;
    std::string name;
    std::optional<std::string> url;
    std::vector<ChromeNode> children;
    std::optional<std::string> date_added;
};

Result<std::string, ParseError> read_string(const JValue& v) {
    if (v.kind != JValue::String) return type_error(v, "a string");
    return v.text;
}

Result<std::optional<std::string>, ParseError> read_opt_string(const JValue* v) {
    if (!v || v->kind == JValue::Null) return std::optional<std::string>{};
    auto s = read_string(*v);
    if (!s) return s.error();
    return std::optional<std::string>(std::move(*s));
}

Result<std::vector<ChromeNode>, ParseError> read_nodes(const JValue& v);

Result<ChromeNode, ParseError> read_node(const JValue& v) {
    auto f = Fields::of(v, "ChromeNode", {"type", "name", "url", "children", "date_added"});
    if (!f) return f.error();
    ChromeNode n;
    const JValue* type = f->get("type");
    if (!type) return f->missing("type");
    const JValue* name = f->get("name");
    if (!name) return f->missing("name");
    auto t = read_string(*type);
    if (!t) return t.error();
    n.type = std::move(*t);
    auto nm = read_string(*name);
    if (!nm) return nm.error();
    n.name = std::move(*nm);
    auto url = read_opt_string(f->get("url"));
    if (!url) return url.error();
    n.url = std::move(*url);
    if (const JValue* ch = f->get("children"); ch && ch->kind != JValue::Null) {
        auto kids = read_nodes(*ch);
        if (!kids) return kids.error();
        n.children = std::move(*kids);
    }
    auto da = read_opt_string(f->get("date_added"));
    if (!da) return da.error();
    n.date_added = std::move(*da);
    return n;
}

Result<std::vector<ChromeNode>, ParseError> read_nodes(const JValue& v) {
    if (v.kind != JValue::Array) return type_error(v, "a sequence");
    std::vector<ChromeNode> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        auto n = read_node(item);
        if (!n) return n.error();
        out.push_back(std::move(*n));
    }
    return out;
}

Result<std::vector<ChromeNode>, ParseError> read_folder(const JValue& v) {
    auto f = Fields::of(v, "ChromeFolder", {"children"});
    if (!f) return f.error();
    const JValue* ch = f->get("children");
    if (!ch) return f->missing("children");
    return read_nodes(*ch);
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::int32_t walk_chrome_nodes(const std::vector<ChromeNode>& nodes, std::vector<BookmarkRecord>& out,
                               std::int32_t counter) {
    for (const auto& n : nodes) {
        if (n.type == "url") {
            if (!n.url) continue;
            ++counter;
            BookmarkRecord r;
            r.id = counter;
            r.title = n.name;
            r.url = *n.url;
            r.source = "bookmark";
            r.created_at = Timestamp{};
            if (n.date_added)
                if (auto micros = parse_i64(*n.date_added))
                    if (auto t = webkit_time_to_datetime(*micros)) r.created_at = *t;
            out.push_back(std::move(r));
        } else if (n.type == "folder") {
            counter = walk_chrome_nodes(n.children, out, counter);
        }
    }
    return counter;
}

constexpr const char* kHistoryQuery =
    "SELECT id, url, COALESCE(title, ''), last_visit_time\n"
    "FROM urls\n"
    "WHERE hidden = 0\n"
    "ORDER BY last_visit_time DESC";

Result<BookmarkRecord, RowError> map_chrome_history_row(sqlite3_stmt* st) {
    auto id = column_i32(st, 0);
    if (!id) return column_error(st, 0);
    auto url = column_text(st, 1);
    if (!url) return column_error(st, 1);
    auto title = column_text(st, 2);
    if (!title) return column_error(st, 2);
    auto visit = column_i64(st, 3);
    if (!visit) return column_error(st, 3);
    BookmarkRecord r;
    r.id = *id;
    r.url = std::move(*url);
    r.title = std::move(*title);
    r.source = "history";
    r.created_at = webkit_time_to_datetime(*visit).value_or(Timestamp{});
    return r;
}

}  // namespace

std::optional<Timestamp> webkit_time_to_datetime(std::int64_t webkit_micros) {
    std::int64_t secs = webkit_micros / 1000000 - 11644473600LL;
    constexpr std::int64_t kMin = -62135596800LL;  // 0001-01-01
    constexpr std::int64_t kMax = 253402300799LL;  // 9999-12-31T23:59:59
    if (secs < kMin || secs > kMax) return std::nullopt;
    return Timestamp{std::chrono::seconds(secs)};
}

ImportResult parse_chrome_bookmarks(std::string_view text) {
    auto doc = Reader(text).document();
    if (!doc) return doc.error().message;
    auto top = Fields::of(*doc, "ChromeBookmarks", {"roots"});
    if (!top) return top.error().message;
    const JValue* roots = top->get("roots");
    if (!roots) return top->missing("roots").message;
    auto rf = Fields::of(*roots, "ChromeRoots", {"bookmark_bar", "other", "synced"});
    if (!rf) return rf.error().message;
    std::vector<std::vector<ChromeNode>> folders;
    for (const char* name : {"bookmark_bar", "other", "synced"}) {
        const JValue* f = rf->get(name);
        if (!f) return rf->missing(name).message;
        auto nodes = read_folder(*f);
        if (!nodes) return nodes.error().message;
        folders.push_back(std::move(*nodes));
    }
    std::vector<BookmarkRecord> out;
    for (const auto& nodes : folders) walk_chrome_nodes(nodes, out, 0);
    return out;
}

std::vector<fs::path> ChromeImporter::discover_profiles() const {
    std::vector<fs::path> out;
    auto home = home_directory();
    if (!home) return out;
    for (const char* browser : {"google-chrome", "chromium"}) {
        std::error_code ec;
        fs::directory_iterator it(*home / ".config" / browser, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path p = it->path();
            const std::string name = p.filename().native();
            std::error_code e2;
            if (!fs::is_directory(p, e2) || !is_valid_utf8(name)) continue;
            if (name != "Default" && name.rfind("Profile ", 0) != 0) continue;
            if (!fs::exists(p / "Bookmarks", e2)) continue;
            out.push_back(p);
        }
    }
    return out;
}

ImportResult ChromeImporter::import_bookmarks(const fs::path& profile) const {
    const fs::path file = profile / "Bookmarks";
    std::error_code ec;
    if (!fs::exists(file, ec)) return "Bookmarks file not found in " + quoted_path(profile);
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::string(std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::string("failed to read ") + quoted_path(file);
    std::string text = std::move(ss).str();
    if (!is_valid_utf8(text)) return std::string("stream did not contain valid UTF-8");
    return parse_chrome_bookmarks(text);
}

ImportResult ChromeImporter::import_history(const fs::path& profile) const {
    auto copy = open_db_copy(profile, "History");
    if (!copy) return copy.error();
    return collect_rows(copy->db(), kHistoryQuery, map_chrome_history_row);
}

std::unique_ptr<BrowserImporter> importer_for(std::string_view source) {
    if (source == "firefox") return std::make_unique<FirefoxImporter>();
    if (source == "zen") return std::make_unique<ZenImporter>();
    if (source == "chrome" || source == "chromium") return std::make_unique<ChromeImporter>();
    return nullptr;
}

}  // namespace tarnwick

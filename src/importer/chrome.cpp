#include "importer/chrome.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/system_info.hpp"
#include "common/json_errors.hpp"
#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "importer/db_copy.hpp"
#include "importer/gecko.hpp"
#include "importer/sqlite_rows.hpp"

namespace tarnwick {

namespace fs = std::filesystem;
using namespace importer_detail;

namespace {

// The strict Bookmarks model read from the shared JSON reader, which gives the
// position of every token, so that errors can say where the problem is. It builds
// the bookmark tree directly and only what the model reads: every other value is
// checked for its syntax and skipped without being stored, so a file full of other
// members costs no memory beyond its text.
using json_errors::Position;
using json_reader::Token;

struct ParseError {
    std::string message;
};

// A value read where the model expects one JSON type: enough of it to name it in
// an error when it has another type.
struct Scalar {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    std::string text;  // string value, or the number's literal
    Position end;      // just past where it ends
};

enum class NodeType : std::uint8_t { Url, Folder, Other };

struct ChromeNode {
    NodeType type = NodeType::Other;
    std::string name;
    std::optional<std::string> url;
    std::optional<std::int64_t> date_added;  // when the text is a decimal integer
    std::vector<ChromeNode> children;
};

// A list of nodes and the first problem of the model in it, in model order.
struct NodeList {
    std::vector<ChromeNode> nodes;
    std::optional<ParseError> error;
};

std::string describe(const Scalar& v) {
    switch (v.kind) {
        case Scalar::Null: return "null";
        case Scalar::Bool: return fmt::format("boolean `{}`", v.b ? "true" : "false");
        case Scalar::Number:
            if (v.text.find_first_of(".eE") != std::string::npos) return fmt::format("floating point `{}`", v.text);
            return fmt::format("integer `{}`", v.text);
        case Scalar::String: return fmt::format("string {}", quoted_text(v.text));
        case Scalar::Array: return "sequence";
        case Scalar::Object: return "map";
    }
    return "value";
}

ParseError type_error(const Scalar& v, std::string_view expected) {
    return ParseError{json_errors::invalid_type(describe(v), expected, v.end)};
}

ParseError missing(std::string_view name, const Position& object_end) {
    return ParseError{json_errors::missing_field(name, object_end)};
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The three root folders, in the model's order.
constexpr const char* kRootNames[] = {"bookmark_bar", "other", "synced"};

struct Roots {
    NodeList folders[3];
};

class Reader {
public:
    explicit Reader(std::string_view s)
        : r_(s, {.max_depth = kMaxDepth, .stop_requested = import_stop_requested, .stop_message = kInterrupted}) {}

    // The document as the three root folders; a syntax error anywhere comes
    // before a problem of the model.
    Result<Roots, ParseError> document() {
        Roots roots;
        std::optional<ParseError> model;
        if (auto e = top(roots, model)) return *e;
        if (auto end = r_.next(); !end) return ParseError{end.error().message};
        if (model) return *model;
        return roots;
    }

private:
    using Error = std::optional<ParseError>;
    static constexpr std::size_t kMaxDepth = 512;

    static ParseError syntax(const tarnwick::Error& e) { return ParseError{e.message}; }

    Error next(Token& t) {
        auto got = r_.next();
        if (!got) return syntax(got.error());
        t = *got;
        return std::nullopt;
    }

    // The value that starts with token t, its text kept.
    Error scalar(Token t, Scalar& v) {
        switch (t) {
            case Token::BeginObject:
            case Token::BeginArray:
                v.kind = t == Token::BeginObject ? Scalar::Object : Scalar::Array;
                if (auto s = r_.skip_rest(); !s) return syntax(s.error());
                break;
            case Token::String: v.kind = Scalar::String; v.text.assign(r_.text()); break;
            case Token::Number: v.kind = Scalar::Number; v.text.assign(r_.text()); break;
            case Token::True: v.kind = Scalar::Bool; v.b = true; break;
            case Token::False: v.kind = Scalar::Bool; v.b = false; break;
            default: v.kind = Scalar::Null; break;
        }
        v.end = r_.end();
        return std::nullopt;
    }

    Error scalar(Scalar& v) {
        Token t{};
        if (auto e = next(t)) return e;
        return scalar(t, v);
    }

    Error skip() {
        if (auto s = r_.skip_value(); !s) return syntax(s.error());
        return std::nullopt;
    }

    // An object of the model with the named fields, t its first token: each known
    // member's value is read by read(index); others are checked and skipped. Sets
    // `end` to just past the value and `model` to the first duplicate field, or to
    // the type error when the value is no object.
    template <std::size_t N, typename Read>
    Error fields(Token t, std::string_view struct_name, const char* const (&names)[N], Read read, bool (&seen)[N],
                 Position& end, std::optional<ParseError>& model) {
        if (t != Token::BeginObject) {
            Scalar other;
            if (auto e = scalar(t, other)) return e;
            model = type_error(other, fmt::format("struct {}", struct_name));
            end = other.end;
            return std::nullopt;
        }
        for (;;) {
            if (auto e = next(t)) return e;
            if (t == Token::EndObject) break;
            const std::string_view key = r_.text();
            std::size_t k = 0;
            while (k < N && key != names[k]) ++k;
            Error e;
            if (k == N) {
                e = skip();
            } else if (seen[k]) {
                if (!model) model = ParseError{json_errors::duplicate_field(key, r_.start())};
                e = skip();
            } else {
                seen[k] = true;
                e = read(k);
            }
            if (e) return e;
        }
        end = r_.end();
        return std::nullopt;
    }

    Error top(Roots& roots, std::optional<ParseError>& model) {
        static constexpr const char* names[] = {"roots"};
        bool seen[1] = {};
        Position end;
        std::optional<ParseError> roots_error;
        Token t{};
        if (auto e = next(t)) return e;
        auto e = fields(t, "ChromeBookmarks", names, [&](std::size_t) { return root_folders(roots, roots_error); },
                        seen, end, model);
        if (e) return e;
        if (!model && !seen[0]) model = missing("roots", end);
        if (!model) model = std::move(roots_error);
        return std::nullopt;
    }

    Error root_folders(Roots& roots, std::optional<ParseError>& model) {
        bool seen[3] = {};
        Position end;
        std::optional<ParseError> dup;
        Token t{};
        if (auto e = next(t)) return e;
        auto e = fields(t, "ChromeRoots", kRootNames, [&](std::size_t k) { return folder(roots.folders[k]); }, seen,
                        end, dup);
        if (e) return e;
        if (dup) { model = std::move(dup); return std::nullopt; }
        for (std::size_t k = 0; k < 3 && !model; ++k) {
            if (!seen[k]) model = missing(kRootNames[k], end);
            else if (roots.folders[k].error) model = std::move(roots.folders[k].error);
        }
        return std::nullopt;
    }

    Error folder(NodeList& out) {
        static constexpr const char* names[] = {"children"};
        bool seen[1] = {};
        Position end;
        std::optional<ParseError> model;
        NodeList children;
        Token t{};
        if (auto e = next(t)) return e;
        auto e = fields(t, "ChromeFolder", names, [&](std::size_t) { return node_list(children); }, seen, end, model);
        if (e) return e;
        if (!model && !seen[0]) model = missing("children", end);
        if (!model) model = std::move(children.error);
        out.nodes = std::move(children.nodes);
        out.error = std::move(model);
        return std::nullopt;
    }

    // A list of nodes; null stands for none when null_is_empty.
    Error node_list(NodeList& out, bool null_is_empty = false) {
        Token t{};
        if (auto e = next(t)) return e;
        if (t != Token::BeginArray) {
            Scalar other;
            if (auto e = scalar(t, other)) return e;
            if (!(null_is_empty && other.kind == Scalar::Null)) out.error = type_error(other, "a sequence");
            return std::nullopt;
        }
        for (;;) {
            if (auto e = next(t)) return e;
            if (t == Token::EndArray) return std::nullopt;
            ChromeNode n;
            std::optional<ParseError> model;
            if (auto e = node(t, n, model)) return e;
            if (model && !out.error) out.error = std::move(model);
            out.nodes.push_back(std::move(n));
        }
    }

    // The node whose first token (already read) is t.
    Error node(Token t, ChromeNode& n, std::optional<ParseError>& model) {
        static constexpr const char* names[] = {"type", "name", "url", "children", "date_added"};
        bool seen[5] = {};
        Position end;
        Scalar leaf[5];  // children are read into n.children
        NodeList children;
        auto e = fields(t, "ChromeNode", names,
                        [&](std::size_t k) {
                            if (k == 3) return node_list(children, /*null_is_empty=*/true);
                            return scalar(leaf[k]);
                        },
                        seen, end, model);
        if (e || model) return e;
        auto string_or = [&](std::size_t k, bool optional) -> std::optional<ParseError> {
            if (optional && (!seen[k] || leaf[k].kind == Scalar::Null)) return std::nullopt;
            if (leaf[k].kind != Scalar::String) return type_error(leaf[k], "a string");
            return std::nullopt;
        };
        if (!seen[0]) model = missing("type", end);
        else if (!seen[1]) model = missing("name", end);
        else if (auto ty = string_or(0, false)) model = std::move(ty);
        else if (auto nm = string_or(1, false)) model = std::move(nm);
        else if (auto u = string_or(2, true)) model = std::move(u);
        else if (children.error) model = std::move(children.error);
        else if (auto d = string_or(4, true)) model = std::move(d);
        if (model) return std::nullopt;
        n.type = leaf[0].text == "url" ? NodeType::Url : leaf[0].text == "folder" ? NodeType::Folder : NodeType::Other;
        n.name = std::move(leaf[1].text);
        if (seen[2] && leaf[2].kind == Scalar::String) n.url = std::move(leaf[2].text);
        if (seen[4] && leaf[4].kind == Scalar::String) n.date_added = parse_i64(leaf[4].text);
        n.children = std::move(children.nodes);
        return std::nullopt;
    }

    json_reader::Reader r_;
};

// Appends the bookmarks of the nodes depth first, taking their texts over.
std::int32_t walk_chrome_nodes(std::vector<ChromeNode>& nodes, std::vector<BookmarkRecord>& out,
                               std::int32_t counter) {
    for (auto& n : nodes) {
        if (n.type == NodeType::Url) {
            if (!n.url) continue;
            ++counter;
            BookmarkRecord r;
            r.id = counter;
            r.title = std::move(n.name);
            r.url = std::move(*n.url);
            r.source = "bookmark";
            r.created_at = Timestamp{};
            if (n.date_added)
                if (auto t = webkit_time_to_datetime(*n.date_added)) r.created_at = *t;
            out.push_back(std::move(r));
        } else if (n.type == NodeType::Folder) {
            counter = walk_chrome_nodes(n.children, out, counter);
        }
        // The node's subtree is not needed again.
        std::vector<ChromeNode>().swap(n.children);
    }
    return counter;
}

ImportResult bookmarks_of(Roots roots) {
    std::vector<BookmarkRecord> out;
    for (auto& f : roots.folders) {
        walk_chrome_nodes(f.nodes, out, 0);
        std::vector<ChromeNode>().swap(f.nodes);
    }
    return out;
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
    auto roots = Reader(text).document();
    if (!roots) return roots.error().message;
    return bookmarks_of(std::move(*roots));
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
    auto fd = open_regular_file(file);
    if (!fd) return "failed to read " + quoted_path(file) + ": " + fd.error();
    std::string text;
    {
        struct stat st{};
        if (::fstat(*fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxBookmarksFileBytes) {
            ::close(*fd);
            return "failed to read " + quoted_path(file) + ": the file is larger than " +
                   std::to_string(kMaxBookmarksFileBytes >> 20) + " MiB";
        }
        // One byte more than the size shows a file that grows while it is read.
        text.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(*fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR && !import_stop_requested()) continue;
            if (n < 0) {
                std::string e = import_stop_requested() ? kInterrupted : std::strerror(errno);
                ::close(*fd);
                return "failed to read " + quoted_path(file) + ": " + e;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(*fd);
        if (got > static_cast<std::size_t>(st.st_size))
            return "failed to read " + quoted_path(file) + ": the file changed while it was read";
        text.resize(got);
    }
    if (!is_valid_utf8(text)) return std::string("stream did not contain valid UTF-8");
    auto roots = Reader(text).document();
    if (!roots) return roots.error().message;
    std::string().swap(text);  // the records are built after the text is gone
    return bookmarks_of(std::move(*roots));
}

ImportResult ChromeImporter::import_history(const fs::path& profile) const {
    auto copy = open_db_copy(profile, "History");
    if (!copy) return copy.error();
    if (auto t = require_plain_tables(copy->db(), {"urls"}); !t) return t.error();
    return collect_rows(copy->db(), kHistoryQuery, map_chrome_history_row);
}

std::unique_ptr<BrowserImporter> importer_for(std::string_view source) {
    if (source == "firefox") return std::make_unique<FirefoxImporter>();
    if (source == "zen") return std::make_unique<ZenImporter>();
    if (source == "chrome" || source == "chromium") return std::make_unique<ChromeImporter>();
    return nullptr;
}

}  // namespace tarnwick

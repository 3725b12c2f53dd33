#include "importer/chrome.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// position of every token, so that errors can say where the problem is. The file
// is read twice and no tree is built: the first pass checks the whole model (a
// file with one fault anywhere gives no bookmark) and notes what the second needs,
// where each root folder and each folder's children begin; the second walks the
// folders depth first and hands the bookmarks on as it meets them. Memory beyond
// the text is a few bytes per folder.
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

// A list of nodes as the first pass sees it: where it begins, the bookmarks the
// walk will take from it, and the first problem of the model in it.
struct NodeList {
    std::size_t offset = 0;
    std::uint64_t bookmarks = 0;
    std::optional<ParseError> error;
};

// What the first pass hands the second.
struct Outline {
    std::size_t roots[3] = {};              // where each root folder's object begins
    std::vector<std::size_t> folder_lists;  // where each folder's children list begins, ascending
    std::uint64_t bookmarks = 0;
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

constexpr std::size_t kMaxDepth = 512;

json_reader::Options reader_options(std::size_t start = 0) {
    return {
        .max_depth = kMaxDepth, .stop_requested = import_stop_requested, .stop_message = kInterrupted, .start = start};
}

// The first pass: the whole model checked, nothing of the tree kept.
class Checker {
public:
    explicit Checker(std::string_view s) : r_(s, reader_options()) {}

    // A syntax error anywhere comes before a problem of the model.
    Result<Outline, ParseError> document() {
        std::optional<ParseError> model;
        if (auto e = top(model)) return *e;
        if (auto end = r_.next(); !end) return ParseError{end.error().message};
        if (model) return *model;
        std::sort(outline_.folder_lists.begin(), outline_.folder_lists.end());
        return std::move(outline_);
    }

private:
    using Error = std::optional<ParseError>;

    static ParseError syntax(const tarnwick::Error& e) { return ParseError{e.message}; }

    // Where the token just read begins (every token that starts a value is one byte).
    std::size_t token_offset() const { return r_.end_offset() - 1; }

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
            case Token::String:
                v.kind = Scalar::String;
                v.text.assign(r_.text());
                break;
            case Token::Number:
                v.kind = Scalar::Number;
                v.text.assign(r_.text());
                break;
            case Token::True:
                v.kind = Scalar::Bool;
                v.b = true;
                break;
            case Token::False:
                v.kind = Scalar::Bool;
                v.b = false;
                break;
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

    Error top(std::optional<ParseError>& model) {
        static constexpr const char* names[] = {"roots"};
        bool seen[1] = {};
        Position end;
        std::optional<ParseError> roots_error;
        Token t{};
        if (auto e = next(t)) return e;
        auto e = fields(
            t, "ChromeBookmarks", names, [&](std::size_t) { return root_folders(roots_error); }, seen, end, model);
        if (e) return e;
        if (!model && !seen[0]) model = missing("roots", end);
        if (!model) model = std::move(roots_error);
        return std::nullopt;
    }

    Error root_folders(std::optional<ParseError>& model) {
        bool seen[3] = {};
        Position end;
        std::optional<ParseError> dup;
        NodeList folders[3];
        Token t{};
        if (auto e = next(t)) return e;
        auto e = fields(
            t, "ChromeRoots", kRootNames, [&](std::size_t k) { return folder(outline_.roots[k], folders[k]); }, seen,
            end, dup);
        if (e) return e;
        if (dup) {
            model = std::move(dup);
            return std::nullopt;
        }
        for (std::size_t k = 0; k < 3 && !model; ++k) {
            if (!seen[k])
                model = missing(kRootNames[k], end);
            else if (folders[k].error)
                model = std::move(folders[k].error);
            else
                outline_.bookmarks += folders[k].bookmarks;
        }
        return std::nullopt;
    }

    Error folder(std::size_t& offset, NodeList& out) {
        static constexpr const char* names[] = {"children"};
        bool seen[1] = {};
        Position end;
        std::optional<ParseError> model;
        NodeList children;
        Token t{};
        if (auto e = next(t)) return e;
        offset = token_offset();
        auto e = fields(
            t, "ChromeFolder", names, [&](std::size_t) { return node_list(children); }, seen, end, model);
        if (e) return e;
        if (!model && !seen[0]) model = missing("children", end);
        if (!model) model = std::move(children.error);
        out.bookmarks = children.bookmarks;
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
        out.offset = token_offset();
        for (;;) {
            if (auto e = next(t)) return e;
            if (t == Token::EndArray) return std::nullopt;
            std::uint64_t bookmarks = 0;
            std::optional<ParseError> model;
            if (auto e = node(t, bookmarks, model)) return e;
            if (model && !out.error) out.error = std::move(model);
            out.bookmarks += bookmarks;
        }
    }

    // The node whose first token (already read) is t; `bookmarks` is what the walk
    // takes from it.
    Error node(Token t, std::uint64_t& bookmarks, std::optional<ParseError>& model) {
        static constexpr const char* names[] = {"type", "name", "url", "children", "date_added"};
        bool seen[5] = {};
        Position end;
        Scalar leaf[5];  // children are counted, not kept
        NodeList children;
        bool children_list = false;
        auto e = fields(
            t, "ChromeNode", names,
            [&](std::size_t k) {
                if (k != 3) return scalar(leaf[k]);
                children.offset = 0;
                auto got = node_list(children, /*null_is_empty=*/true);
                children_list = children.offset != 0;
                return got;
            },
            seen, end, model);
        if (e || model) return e;
        auto string_or = [&](std::size_t k, bool optional) -> std::optional<ParseError> {
            if (optional && (!seen[k] || leaf[k].kind == Scalar::Null)) return std::nullopt;
            if (leaf[k].kind != Scalar::String) return type_error(leaf[k], "a string");
            return std::nullopt;
        };
        if (!seen[0])
            model = missing("type", end);
        else if (!seen[1])
            model = missing("name", end);
        else if (auto ty = string_or(0, false))
            model = std::move(ty);
        else if (auto nm = string_or(1, false))
            model = std::move(nm);
        else if (auto u = string_or(2, true))
            model = std::move(u);
        else if (children.error)
            model = std::move(children.error);
        else if (auto d = string_or(4, true))
            model = std::move(d);
        if (model) return std::nullopt;
        if (leaf[0].text == "url") {
            bookmarks = seen[2] && leaf[2].kind == Scalar::String ? 1 : 0;
        } else if (leaf[0].text == "folder") {
            bookmarks = children.bookmarks;
            if (children_list) outline_.folder_lists.push_back(children.offset);
        }
        return std::nullopt;
    }

    json_reader::Reader r_;
    Outline outline_;
};

// The second pass over a text the first has checked: bookmark_bar's bookmarks,
// then other's, then synced's, each folder's children where the folder stands.
class Walker {
public:
    Walker(std::string_view text, const Outline& outline, RecordSink& sink)
        : text_(text), outline_(outline), sink_(sink) {}

    ReadStatus run() {
        sink_.expect(outline_.bookmarks);
        batch_.reserve(kRecordBatch);
        for (std::size_t root : outline_.roots) {
            counter_ = 0;
            json_reader::Reader r(text_, reader_options(root));
            if (!next(r) || !members(r, /*folder=*/true)) return finish();
        }
        if (!batch_.empty() && !failed_) sink_.take(batch_);
        return finish();
    }

private:
    ReadStatus finish() {
        if (failed_) return std::move(*failed_);
        return Unit{};
    }

    std::optional<Token> next(json_reader::Reader& r) {
        auto t = r.next();
        if (!t) {
            failed_ = t.error().message;
            return std::nullopt;
        }
        return *t;
    }

    bool skip(json_reader::Reader& r) {
        if (auto s = r.skip_value(); !s) {
            failed_ = s.error().message;
            return false;
        }
        return true;
    }

    bool is_folder_list(std::size_t offset) const {
        return std::binary_search(outline_.folder_lists.begin(), outline_.folder_lists.end(), offset);
    }

    // The members of a root folder (folder) or a node, its BeginObject read.
    bool members(json_reader::Reader& r, bool folder) {
        std::optional<std::string> type, name, url, date_added;
        for (;;) {
            auto t = next(r);
            if (!t) return false;
            if (*t == Token::EndObject) break;
            // The key's text is gone once its value is read.
            const std::string_view key = r.text();
            std::optional<std::string>* field = nullptr;
            if (!folder)
                field = key == "type"         ? &type
                        : key == "name"       ? &name
                        : key == "url"        ? &url
                        : key == "date_added" ? &date_added
                                              : nullptr;
            if (key == "children") {
                auto v = next(r);
                if (!v) return false;
                if (*v != Token::BeginArray) continue;  // null: no children
                if (folder || is_folder_list(r.end_offset() - 1)) {
                    if (!nodes(r)) return false;
                } else if (auto s = r.skip_rest(); !s) {
                    failed_ = s.error().message;
                    return false;
                }
            } else if (field) {
                auto v = next(r);
                if (!v) return false;
                if (*v == Token::String) *field = std::string(r.text());  // else null, where the model allows it
            } else if (!skip(r)) {
                return false;
            }
        }
        if (!folder && type == "url" && url) return bookmark(std::move(*name), std::move(*url), date_added);
        return true;
    }

    // The nodes of a list, its BeginArray read.
    bool nodes(json_reader::Reader& r) {
        for (;;) {
            auto t = next(r);
            if (!t) return false;
            if (*t == Token::EndArray) return true;
            if (!members(r, /*folder=*/false)) return false;
        }
    }

    bool bookmark(std::string name, std::string url, const std::optional<std::string>& date_added) {
        BookmarkRecord& rec = batch_.emplace_back();
        rec.id = static_cast<std::int32_t>(++counter_);
        rec.title = std::move(name);
        rec.url = std::move(url);
        rec.source = "bookmark";
        rec.created_at = Timestamp{};
        if (date_added)
            if (auto v = parse_i64(*date_added))
                if (auto t = webkit_time_to_datetime(*v)) rec.created_at = *t;
        if (batch_.size() < kRecordBatch) return true;
        const bool go = sink_.take(batch_);
        batch_.clear();
        return go;
    }

    std::string_view text_;
    const Outline& outline_;
    RecordSink& sink_;
    std::vector<BookmarkRecord> batch_;
    std::uint32_t counter_ = 0;
    std::optional<std::string> failed_;
};

constexpr const char* kHistoryQuery =
    "SELECT id, url, COALESCE(title, ''), last_visit_time\n"
    "FROM urls\n"
    "WHERE hidden = 0\n"
    "ORDER BY last_visit_time DESC";

// Rows the mapping refuses: an id that is no 32-bit integer, a URL or title that
// is no text, a visit time that is no integer.
constexpr RowQuery kHistory{
    kHistoryQuery, "SELECT count(*) FROM urls WHERE hidden = 0",
    "SELECT 1 FROM urls WHERE hidden = 0 AND (typeof(id) <> 'integer' OR id NOT BETWEEN -2147483648 AND 2147483647 "
    "OR typeof(url) <> 'text' OR typeof(COALESCE(title, '')) <> 'text' OR typeof(last_visit_time) <> 'integer') "
    "LIMIT 1"};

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

ReadStatus read_chrome_bookmarks(std::string_view text, RecordSink& sink) {
    auto outline = Checker(text).document();
    if (!outline) return std::move(outline.error().message);
    return Walker(text, *outline, sink).run();
}

ImportResult parse_chrome_bookmarks(std::string_view text) {
    return BrowserImporter::collect([&](RecordSink& s) { return read_chrome_bookmarks(text, s); });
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

ReadStatus ChromeImporter::read_bookmarks(const fs::path& profile, RecordSink& sink) const {
    const fs::path file = profile / "Bookmarks";
    std::error_code ec;
    if (!fs::exists(file, ec)) return "Bookmarks file not found in " + quoted_path(profile);
    auto fd = open_regular_file(file);
    if (!fd) return "failed to read " + quoted_path(file) + ": " + fd.error();
    std::string text;
    {
        struct stat st {};
        if (::fstat(*fd, &st) != 0 || st.st_size < 0 ||
            static_cast<std::uint64_t>(st.st_size) > kMaxBookmarksFileBytes) {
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
    return read_chrome_bookmarks(text, sink);
}

ReadStatus ChromeImporter::read_history(const fs::path& profile, RecordSink& sink) const {
    auto copy = open_db_copy(profile, "History");
    if (!copy) return copy.error();
    if (auto t = require_plain_tables(copy->db(), {"urls"}); !t) return t.error();
    return stream_rows(copy->db(), kHistory, map_chrome_history_row, sink);
}

std::unique_ptr<BrowserImporter> importer_for(std::string_view source) {
    if (source == "firefox") return std::make_unique<FirefoxImporter>();
    if (source == "zen") return std::make_unique<ZenImporter>();
    if (source == "chrome" || source == "chromium") return std::make_unique<ChromeImporter>();
    return nullptr;
}

}  // namespace tarnwick

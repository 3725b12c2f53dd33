/*
 * Parses a text into a nlohmann DOM with the shared token reader while a Builder files byte
 * offsets for each object, array and the root: where every value ends, where repeated keys stand
 * and where closing braces fall. A failed read is re-described by an event-only run of nlohmann's
 * parser, so messages keep its wording. Document::Object pairs one parsed object with its
 * Document, refuses any key given twice, and turns those offsets into line and column for missing
 * or mistyped members.
 */
#include "search/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "common/json_reader.hpp"
#include "common/text.hpp"

namespace tarnwick::strict_json {

namespace {

// Only the first error of a text that nlohmann's reader rejects: its description
// is the one engine replies have always been reported with.
struct ErrorOnly : nlohmann::json_sax<json> {
    std::string error;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Returning false stops the parse at this error, so the kept message is the first one. The id
    // is removed only when both the library's prefix and a "] " are found.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, ..." -> drop the id.
        if (auto close = error.find("] "); error.starts_with("[json.exception.") && close != std::string::npos)
            error.erase(0, close + 2);
        return false;
    }
};

// nlohmann's description of what is wrong with the text; none when it reads it.
std::optional<std::string> library_error(std::string_view text) {
    ErrorOnly sax;
    // The last argument makes the parse strict, so anything after the one value is an error too.
    if (json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true))
        return std::nullopt;
    if (sax.error.empty()) sax.error = "invalid JSON document";
    return sax.error;
}

// A number literal as nlohmann stores it: unsigned or signed when it is an
// integer that fits, else a double; none when the double is out of range.
std::optional<json> number_value(std::string_view literal) {
    const char* first = literal.data();
    const char* last = first + literal.size();
    // Only a literal without a fraction or exponent is tried as an integer: "-5" becomes signed
    // and "5" unsigned.
    if (literal.find_first_of(".eE") == std::string_view::npos) {
        if (literal.front() == '-') {
            std::int64_t v = 0;
            if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) return json(v);
        } else {
            std::uint64_t v = 0;
            // The literal must be consumed whole and must fit: "18446744073709551616" overflows
            // uint64_t and is read as a double below.
            if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) return json(v);
        }
    }
    const std::string text(literal);
    const double v = std::strtod(text.c_str(), nullptr);
    // A literal such as "1e400" reads as infinity and is refused. parse reports that as out of
    // range unless nlohmann gives its own error.
    if (!std::isfinite(v)) return std::nullopt;
    return json(v);
}

}  // namespace

// Builds the DOM and the position tables in one pass. Each offset is where
// nlohmann's reader stood at that value (one byte ahead after a number): the
// positions in messages are the ones engine replies have always had.
struct Builder {
    Document& doc;
    std::size_t current = 0;  // the offset of the value or key being placed
    std::vector<json*> stack;
    std::vector<std::string> pending_key;  // per open object: the key awaiting its value

    explicit Builder(Document& d) : doc(d) {}

    std::size_t offset() const { return current; }

    // Places a value into the container on top of the stack; returns where it lives.
    json* place(json&& v) {
        // The root is held by unique_ptr, so its address and the addresses of its containers stay
        // put when the Document is moved.
        if (stack.empty()) {
            doc.root_ = std::make_unique<json>(std::move(v));
            return doc.root_.get();
        }
        json* parent = stack.back();
        if (parent->is_array()) {
            auto& arr = parent->get_ref<json::array_t&>();
            arr.push_back(std::move(v));
            // The pointer is kept on the stack only while this value is an open container, and
            // nothing is appended to this array meanwhile, so it stays valid.
            return &arr.back();
        }
        auto& obj = parent->get_ref<json::object_t&>();
        const std::string& k = pending_key.back();
        // A repeated key replaces the earlier value, so the DOM holds the last one. key() has
        // already recorded the repeat for member() to refuse.
        auto [it, inserted] = obj.insert_or_assign(k, std::move(v));
        (void)inserted;
        return &it->second;
    }

    // Files the offset where a finished value ends: as root_end_ at top level, as the next entry
    // for an array (so entry i is element i), or under the pending key for an object.
    void value_done() {
        std::size_t at = offset();
        if (stack.empty()) {
            doc.root_end_ = at;
            return;
        }
        json* parent = stack.back();
        if (parent->is_array()) {
            // Tables are keyed by the array_t or object_t address, which nlohmann holds by pointer
            // inside the json. The key therefore survives the parent array moving this json as it
            // grows.
            doc.arrays_[&parent->get_ref<json::array_t&>()].value_end.push_back(at);
        } else {
            auto& info = doc.objects_[&parent->get_ref<json::object_t&>()];
            info.value_end[pending_key.back()] = at;
        }
    }

    void scalar(json&& v) {
        place(std::move(v));
        value_done();
    }

    void start_object() {
        json* node = place(json::object());
        // Creates the entry now, so that an object without members still has one for objects_.at.
        doc.objects_[&node->get_ref<json::object_t&>()];
        stack.push_back(node);
        // Each open object has its own pending key, so a nested object's keys leave the parent's
        // waiting key intact.
        pending_key.emplace_back();
    }
    void key(std::string k) {
        auto& obj = stack.back()->get_ref<json::object_t&>();
        // emplace keeps the first repeat's offset, so a key given three times is reported at its
        // second occurrence.
        if (obj.count(k)) {
            auto& info = doc.objects_[&obj];
            info.duplicate.emplace(k, offset());
        }
        pending_key.back() = std::move(k);
    }
    void end_object() {
        json* node = stack.back();
        doc.objects_[&node->get_ref<json::object_t&>()].end = offset();
        // Popping before value_done makes the parent the top of the stack, so the closed object's
        // end is filed as one of its parent's values.
        stack.pop_back();
        pending_key.pop_back();
        value_done();
    }
    void start_array() {
        json* node = place(json::array());
        doc.arrays_[&node->get_ref<json::array_t&>()];
        stack.push_back(node);
    }
    void end_array() {
        stack.pop_back();
        value_done();
    }
};

Result<Document> Document::parse(std::string_view text) {
    Document doc;
    // The Document keeps its own copy of the text, which where() reads later; t views that copy.
    doc.text_.assign(text);
    const std::string_view t = doc.text_;
    // Texts our reader takes but nlohmann's does not: the rest is the same grammar.
    if (!is_valid_utf8(t))
        if (auto e = library_error(t)) return make_error(std::move(*e));
    json_reader::Options options;
    if (t.starts_with("\xEF\xBB\xBF")) options.start = 3;
    json_reader::Reader reader(t, options);
    Builder builder(doc);
    for (;;) {
        auto token = reader.next();
        // The error is given in nlohmann's words when nlohmann also rejects the text, otherwise in
        // the reader's words.
        if (!token) return make_error(library_error(t).value_or(token.error().message));
        builder.current = reader.end_offset();
        switch (*token) {
            case json_reader::Token::BeginObject: builder.start_object(); break;
            case json_reader::Token::EndObject: builder.end_object(); break;
            case json_reader::Token::BeginArray: builder.start_array(); break;
            case json_reader::Token::EndArray: builder.end_array(); break;
            case json_reader::Token::Key: builder.key(std::string(reader.text())); break;
            case json_reader::Token::Null: builder.scalar(json(nullptr)); break;
            case json_reader::Token::True: builder.scalar(json(true)); break;
            case json_reader::Token::False: builder.scalar(json(false)); break;
            case json_reader::Token::Number: {
                auto v = number_value(reader.text());
                if (!v) return make_error(library_error(t).value_or("number out of range"));
                // A number is placed one byte further on, where nlohmann's lexer stands after it,
                // but never past the end of the text.
                builder.current = std::min(builder.current + 1, t.size());
                builder.scalar(std::move(*v));
                break;
            }
            case json_reader::Token::String: builder.scalar(json(std::string(reader.text()))); break;
            case json_reader::Token::End: return doc;
        }
    }
}

json_errors::Position Document::where(std::size_t offset) const { return json_errors::position_of(text_, offset); }

// Scalars are named with their value: an unsigned 42 gives integer `42` and the string abc gives
// string "abc". Containers are named by kind only.
std::string Document::describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string:
            // The replace handler substitutes invalid UTF-8 rather than throwing, and non-ASCII
            // text is left unescaped.
            return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

Result<Document::Object> Document::top(std::string_view what) const {
    if (!root_->is_object()) return make_error(json_errors::invalid_type(describe(*root_), what, where(root_end_)));
    return Object(this, &root_->get_ref<const json::object_t&>());
}

Error Document::Object::type_error(const json& value, std::string_view expected, std::size_t offset) const {
    return make_error(json_errors::invalid_type(Document::describe(value), expected, doc_->where(offset)));
}

Result<const json*> Document::Object::member(std::string_view key, bool required) const {
    const auto& info = doc_->objects_.at(obj_);
    // A repeated key fails the read whether the member is required or optional, before its value
    // is looked at.
    if (auto d = info.duplicate.find(key); d != info.duplicate.end())
        return make_error(json_errors::duplicate_field(key, doc_->where(d->second)));
    auto it = obj_->find(std::string(key));
    if (it == obj_->end()) {
        if (required) return make_error(json_errors::missing_field(key, doc_->where(info.end)));
        return static_cast<const json*>(nullptr);
    }
    return &it->second;
}

Result<std::string> Document::Object::required_string(std::string_view key) const {
    auto m = member(key, true);
    if (!m) return m.error();
    const json& v = **m;
    // The member exists, so its value_end entry exists too; the error points just past the wrong
    // value.
    if (!v.is_string()) return type_error(v, "a string", doc_->objects_.at(obj_).value_end.find(key)->second);
    return v.get<std::string>();
}

Result<std::optional<std::string>> Document::Object::optional_string(std::string_view key) const {
    auto m = member(key, false);
    if (!m) return m.error();
    if (!*m || (*m)->is_null()) return std::optional<std::string>{};
    const json& v = **m;
    if (!v.is_string()) return type_error(v, "a string", doc_->objects_.at(obj_).value_end.find(key)->second);
    return std::optional<std::string>(v.get<std::string>());
}

Result<const json::array_t*> Document::Object::required_array(std::string_view key) const {
    auto m = member(key, true);
    if (!m) return m.error();
    const json& v = **m;
    if (!v.is_array()) return type_error(v, "a sequence", doc_->objects_.at(obj_).value_end.find(key)->second);
    return &v.get_ref<const json::array_t&>();
}

Result<std::optional<Document::Object>> Document::Object::optional_object(std::string_view key,
                                                                          std::string_view what) const {
    auto m = member(key, false);
    if (!m) return m.error();
    if (!*m || (*m)->is_null()) return std::optional<Object>{};
    const json& v = **m;
    if (!v.is_object()) return type_error(v, what, doc_->objects_.at(obj_).value_end.find(key)->second);
    // The nested Object shares the Document pointer, so it is usable only while that Document
    // stays in place.
    return std::optional<Object>(Object(doc_, &v.get_ref<const json::object_t&>()));
}

Result<Document::Object> Document::Object::element(const Document& doc, const json::array_t& array, std::size_t i,
                                                   std::string_view what) {
    const json& v = array[i];
    if (!v.is_object()) {
        std::size_t at = doc.arrays_.at(&array).value_end.at(i);
        return make_error(json_errors::invalid_type(Document::describe(v), what, doc.where(at)));
    }
    return Object(&doc, &v.get_ref<const json::object_t&>());
}

}  // namespace tarnwick::strict_json

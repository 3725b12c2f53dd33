#include "search/strict_json.hpp"

#include <fmt/format.h>

#include <iterator>

namespace tarnwick::strict_json {

namespace {

// An input iterator over the text that publishes how far the lexer has read.
struct TrackingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char** furthest = nullptr;

    reference operator*() const { return *p; }
    TrackingIterator& operator++() {
        ++p;
        if (furthest && p > *furthest) *furthest = p;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const TrackingIterator& o) const { return p == o.p; }
    bool operator!=(const TrackingIterator& o) const { return p != o.p; }
};

}  // namespace

// Builds the DOM and the position tables in one pass.
struct Builder : nlohmann::json_sax<json> {
    Document& doc;
    const char* begin;
    const char* furthest;
    std::vector<json*> stack;
    std::vector<std::string> pending_key;  // per open object: the key awaiting its value
    std::string error;

    Builder(Document& d, const char* b) : doc(d), begin(b), furthest(b) {}

    std::size_t offset() const { return static_cast<std::size_t>(furthest - begin); }

    // Places a value into the container on top of the stack; returns where it lives.
    json* place(json&& v) {
        if (stack.empty()) {
            doc.root_ = std::make_unique<json>(std::move(v));
            return doc.root_.get();
        }
        json* parent = stack.back();
        if (parent->is_array()) {
            auto& arr = parent->get_ref<json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        auto& obj = parent->get_ref<json::object_t&>();
        const std::string& k = pending_key.back();
        auto [it, inserted] = obj.insert_or_assign(k, std::move(v));
        (void)inserted;
        return &it->second;
    }

    void value_done() {
        std::size_t at = offset();
        if (stack.empty()) {
            doc.root_end_ = at;
            return;
        }
        json* parent = stack.back();
        if (parent->is_array()) {
            doc.arrays_[&parent->get_ref<json::array_t&>()].value_end.push_back(at);
        } else {
            auto& info = doc.objects_[&parent->get_ref<json::object_t&>()];
            info.value_end[pending_key.back()] = at;
        }
    }

    bool scalar(json&& v) {
        place(std::move(v));
        value_done();
        return true;
    }

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override { return scalar(json(std::move(v))); }
    bool binary(binary_t& v) override { return scalar(json::binary(std::move(v))); }

    bool start_object(std::size_t) override {
        json* node = place(json::object());
        doc.objects_[&node->get_ref<json::object_t&>()];
        stack.push_back(node);
        pending_key.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        auto& obj = stack.back()->get_ref<json::object_t&>();
        if (obj.count(k)) {
            auto& info = doc.objects_[&obj];
            info.duplicate.emplace(k, offset());
        }
        pending_key.back() = k;
        return true;
    }
    bool end_object() override {
        json* node = stack.back();
        doc.objects_[&node->get_ref<json::object_t&>()].end = offset();
        stack.pop_back();
        pending_key.pop_back();
        value_done();
        return true;
    }
    bool start_array(std::size_t) override {
        json* node = place(json::array());
        doc.arrays_[&node->get_ref<json::array_t&>()];
        stack.push_back(node);
        return true;
    }
    bool end_array() override {
        stack.pop_back();
        value_done();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, ..." -> drop the id.
        if (auto close = error.find("] "); error.starts_with("[json.exception.") && close != std::string::npos)
            error.erase(0, close + 2);
        return false;
    }
};

Result<Document> Document::parse(std::string_view text) {
    Document doc;
    doc.text_.assign(text);
    const char* b = doc.text_.data();
    const char* e = b + doc.text_.size();
    Builder builder(doc, b);
    TrackingIterator first{b, &builder.furthest};
    TrackingIterator last{e, nullptr};
    bool ok = json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true);
    if (!ok || !doc.root_) {
        if (builder.error.empty()) builder.error = "invalid JSON document";
        return make_error(builder.error);
    }
    return doc;
}

json_errors::Position Document::where(std::size_t offset) const { return json_errors::position_of(text_, offset); }

std::string Document::describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case json::value_t::string: return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

Result<Document::Object> Document::top(std::string_view what) const {
    if (!root_->is_object())
        return make_error(json_errors::invalid_type(describe(*root_), what, where(root_end_)));
    return Object(this, &root_->get_ref<const json::object_t&>());
}

Error Document::Object::type_error(const json& value, std::string_view expected, std::size_t offset) const {
    return make_error(json_errors::invalid_type(Document::describe(value), expected, doc_->where(offset)));
}

Result<const json*> Document::Object::member(std::string_view key, bool required) const {
    const auto& info = doc_->objects_.at(obj_);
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
    return std::optional<Object>(Object(doc_, &v.get_ref<const json::object_t&>()));
}

Result<Document::Object> Document::Object::element(const Document& doc, const json::array_t& array,
                                                   std::size_t i, std::string_view what) {
    const json& v = array[i];
    if (!v.is_object()) {
        std::size_t at = doc.arrays_.at(&array).value_end.at(i);
        return make_error(json_errors::invalid_type(Document::describe(v), what, doc.where(at)));
    }
    return Object(&doc, &v.get_ref<const json::object_t&>());
}

}  // namespace tarnwick::strict_json

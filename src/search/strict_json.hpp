// A strict JSON record reader for the engines' replies.
//
// nlohmann keeps the last of two equal keys silently; here one pass of the shared
// JSON reader builds the document and remembers where every member and object end
// sits, so that a record reader can report a missing, mistyped or repeated member
// with its line and column. Syntax errors are described in nlohmann's words.
#pragma once

#include "common/json_errors.hpp"
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwick::strict_json {

using json = nlohmann::json;

class Document {
public:
    // Exactly one JSON document, white space around it allowed.
    static Result<Document> parse(std::string_view text);

    const json& root() const { return *root_; }

    // Reading a record member by member. `what` names the record for messages
    // ("struct ApiResponse").
    class Object {
    public:
        // Required/optional members. An optional member that is null counts as absent.
        Result<std::string> required_string(std::string_view key) const;
        Result<std::optional<std::string>> optional_string(std::string_view key) const;
        Result<const json::array_t*> required_array(std::string_view key) const;
        // Optional nested record; nullptr when absent or null.
        Result<std::optional<Object>> optional_object(std::string_view key, std::string_view what) const;

        // Element i of an array member read as a record.
        static Result<Object> element(const Document& doc, const json::array_t& array, std::size_t i,
                                      std::string_view what);

    private:
        friend class Document;
        Object(const Document* doc, const json::object_t* obj) : doc_(doc), obj_(obj) {}
        Result<const json*> member(std::string_view key, bool required) const;
        Error type_error(const json& value, std::string_view expected, std::size_t offset) const;
        const Document* doc_;
        const json::object_t* obj_;
    };

    // The top value read as a record.
    Result<Object> top(std::string_view what) const;

    struct ObjectInfo {
        std::size_t end = 0;                                        // offset just after "}"
        std::map<std::string, std::size_t, std::less<>> value_end;  // member -> offset after its value
        std::map<std::string, std::size_t, std::less<>> duplicate;  // member given twice -> offset of 2nd key
    };
    struct ArrayInfo {
        std::vector<std::size_t> value_end;
    };

private:
    friend class Object;
    json_errors::Position where(std::size_t offset) const;
    static std::string describe(const json& value);

    std::string text_;
    std::unique_ptr<json> root_;
    std::size_t root_end_ = 0;
    std::unordered_map<const void*, ObjectInfo> objects_;
    std::unordered_map<const void*, ArrayInfo> arrays_;
    friend struct Builder;
};

}  // namespace tarnwick::strict_json

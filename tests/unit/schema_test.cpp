// The printed JSON Schema of config.toml.
#include "config/schema.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace tarnwick;

namespace {

// Reads the file in binary so bytes compare exactly; a missing file gives an empty string, which
// the caller asserts against.
std::string fixture(const char* name) {
    std::ifstream in(std::string(TW_FIXTURES_DIR) + "/config/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Schema, PrintedDocumentEqualsTheExpectedFile) {
    std::string want = fixture("schema.json");
    ASSERT_FALSE(want.empty());
    // The file's single trailing newline is dropped before comparing, since the printed text ends
    // without one.
    if (want.back() == '\n') want.pop_back();
    EXPECT_EQ(config_schema_text(), want);
    // Two calls print the same text, so the key order does not vary between calls.
    EXPECT_EQ(config_schema_text(), config_schema_text());
}

// Key lists are read in the document's own order, so the sorted expectations also pin the order of
// insertion.
TEST(Schema, ShapeRules) {
    auto s = Config::json_schema();
    std::vector<std::string> keys;
    for (auto& [k, v] : s["properties"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bangs", "db_path", "engines", "exclude_urls", "tagging", "web"}));
    keys.clear();
    for (auto& [k, v] : s["definitions"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"BangOverride", "EngineConfig", "TagDef", "TaggingConfig", "WebConfig"}));
    EXPECT_FALSE(s["properties"]["tagging"].contains("default"));
    EXPECT_FALSE(s["properties"]["tagging"].contains("$ref"));
    EXPECT_TRUE(s["properties"]["db_path"]["default"].is_null());

    // Defaults follow TaggingConfig::defaults(); floats keep a fractional part.
    auto text = config_schema_text();
    // Searching the printed text for exact fragments checks number formatting that a parsed
    // comparison would miss: 3.0 must keep its ".0".
    EXPECT_NE(text.find("\"default\": 0.35,"), std::string::npos);
    EXPECT_NE(text.find("\"default\": 3.0,"), std::string::npos);
    EXPECT_NE(text.find("\"minimum\": 0.0"), std::string::npos);
    EXPECT_NE(text.find("\"default\": [],"), std::string::npos);
    auto tagging = TaggingConfig::json_schema();
    EXPECT_EQ(tagging["properties"]["reranker_model"]["default"], std::string(kDefaultRerankerModel));
    EXPECT_EQ(s["definitions"]["TaggingConfig"], tagging);

    // Each engine variant's required list is sorted, and every one of the five gives timeout_secs
    // the float format and bang_url a null default.
    auto variants = s["definitions"]["EngineConfig"]["oneOf"];
    ASSERT_EQ(variants.size(), 5u);
    EXPECT_EQ(variants[1]["required"], nlohmann::ordered_json::array({"instance", "type"}));
    EXPECT_EQ(variants[4]["required"], nlohmann::ordered_json::array({"name", "selector", "type", "url"}));
    for (auto& v : variants) {
        EXPECT_EQ(v["properties"]["timeout_secs"]["format"], "float");
        EXPECT_TRUE(v["properties"]["bang_url"]["default"].is_null());
    }
}

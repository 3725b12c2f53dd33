/*
 * Builds the web API's JSON from bookmark records and external engine results. Each item becomes
 * an object tagged by "type" ("bookmark" or "external"). to_json picks the builder from a result's
 * variant. The search, bang, bookmark-list and engine documents wrap those items with paging
 * fields. dump_compact renders any of them to text.
 */
#include "web/api_types.hpp"

#include <fmt/format.h>

#include <cmath>

#include "common/time_text.hpp"

namespace tarnwick::web {

// Copies every field except the page text (`content`), so a result never carries it.
BookmarkResult BookmarkResult::from_record(const BookmarkRecord& r) {
    return BookmarkResult{r.id, r.title, r.url, r.description, r.source, r.tags, r.created_at};
}

// Same fields as the copying overload, but the strings are moved out of `r`, which is left holding
// moved-from strings.
BookmarkResult BookmarkResult::from_record(BookmarkRecord&& r) {
    return BookmarkResult{r.id,
                          std::move(r.title),
                          std::move(r.url),
                          std::move(r.description),
                          std::move(r.source),
                          std::move(r.tags),
                          r.created_at};
}

std::string created_at_json(Timestamp t) { return format_rfc3339_utc(t); }

namespace {
// An absent value becomes JSON null rather than a missing key, so every optional field's key is
// always present.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Json bookmark_json(const BookmarkResult& b) {
    Json j = Json::object();
    j["type"] = "bookmark";
    j["id"] = b.id;
    j["title"] = b.title;
    j["url"] = b.url;
    j["description"] = opt(b.description);
    j["source"] = b.source;
    j["tags"] = opt(b.tags);
    j["created_at"] = created_at_json(b.created_at);
    return j;
}

Json external_json(const ExternalResult& e) {
    Json j = Json::object();
    j["type"] = "external";
    j["title"] = e.title;
    j["url"] = e.url;
    j["description"] = opt(e.description);
    j["engine"] = e.engine;
    return j;
}

Json to_json(const SearchApiResult& r) {
    return std::visit(
        [](const auto& v) -> Json {
            // Only a BookmarkResult goes to bookmark_json; every other alternative of the variant
            // is written through external_json.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, BookmarkResult>) {
                return bookmark_json(v);
            } else {
                return external_json(v);
            }
        },
        r.item);
}

Json serialize_results(const std::vector<SearchApiResult>& results) {
    Json arr = Json::array();
    for (const auto& r : results) arr.push_back(to_json(r));
    return arr;
}

std::string dump_compact(const Json& j) {
    try {
        // An indent of -1 gives one line with no newlines. The replace handler puts U+FFFD in
        // place of invalid UTF-8 instead of throwing. Any other exception yields "{}".
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}";
    }
}

Json search_document_json(const SearchDocument& doc) {
    Json j = Json::object();
    j["query"] = doc.query;
    j["page"] = doc.page;
    j["page_size"] = doc.page_size;
    j["total_results"] = doc.total_results;
    j["total_pages"] = doc.total_pages;
    // NaN and infinity have no JSON number form, so they are sent as null.
    if (std::isfinite(doc.page_time_ms)) {
        j["page_time_ms"] = doc.page_time_ms;
    } else {
        j["page_time_ms"] = nullptr;
    }
    j["results"] = serialize_results(doc.results);
    return j;
}

Json bang_document_json(std::string_view trigger, std::string_view query, std::string_view redirect_url) {
    Json j = Json::object();
    j["type"] = "bang";
    j["trigger"] = std::string(trigger);
    j["query"] = std::string(query);
    j["redirect_url"] = std::string(redirect_url);
    return j;
}

Json bookmarks_event_json(const std::vector<BookmarkRecord>& rows, std::uint64_t total, std::uint64_t page,
                          std::uint64_t page_size, std::uint64_t total_pages) {
    Json results = Json::array();
    // Uses the const overload, so each record is copied and `rows` is left intact.
    for (const auto& r : rows) results.push_back(bookmark_json(BookmarkResult::from_record(r)));
    Json j = Json::object();
    j["results"] = std::move(results);
    j["total"] = total;
    j["page"] = page;
    j["page_size"] = page_size;
    j["total_pages"] = total_pages;
    return j;
}

Json external_event_json(std::string_view engine_name, const std::vector<ExternalResult>& results) {
    Json arr = Json::array();
    for (const auto& r : results) arr.push_back(external_json(r));
    Json j = Json::object();
    j["engine"] = std::string(engine_name);
    j["results"] = std::move(arr);
    return j;
}

// Rounds up without computing count + page_size - 1, which could overflow. For example, 25 rows of
// 10 give 2 + 1 = 3 pages. A page_size of 0 gives 0 pages instead of dividing by zero.
std::uint64_t total_pages_for(std::uint64_t count, std::uint64_t page_size) {
    if (page_size == 0) return 0;
    return count / page_size + (count % page_size != 0 ? 1 : 0);
}

}  // namespace tarnwick::web

// The tag re-ranking of a page of the local store's results: rows whose tags
// contain the query move by the configured weight, within the page only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

// Full Unicode lower-case mapping of UTF-8 text (ICU, root locale).
std::string lower_case_full(std::string_view text);

// The order of the rows by rank, ascending: stable, and well defined for ranks
// that cannot be compared (NaN), which count as equal.
std::vector<std::size_t> rank_order(const std::vector<double>& ranks);

// Puts v[order[k]] at position k, in place (following the cycles of the order).
template <class T>
void apply_order(std::vector<T>& v, std::vector<std::size_t> order) {
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        T held = std::move(v[start]);
        std::size_t k = start;
        while (order[k] != start) {
            const std::size_t from = order[k];
            v[k] = std::move(v[from]);
            order[k] = k;
            k = from;
        }
        v[k] = std::move(held);
        order[k] = k;
    }
}

// Multiplies ranks[i] by tag_weight for each row whose lower-cased tags
// (tags_at(i), a std::optional<std::string>) contain the lower-cased query.
// Does nothing unless tag_weight > 0 and tag_weight != 1. False when no rank
// changed.
template <class TagsAt>
bool weight_tagged(std::vector<double>& ranks, TagsAt&& tags_at, std::string_view query, double tag_weight) {
    if (!(tag_weight > 0.0) || tag_weight == 1.0) return false;
    const std::string q = lower_case_full(query);
    bool changed = false;
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        const std::optional<std::string>& tags = tags_at(i);
        if (tags && lower_case_full(*tags).find(q) != std::string::npos) {
            ranks[i] *= tag_weight;
            changed = true;
        }
    }
    return changed;
}

// The tag re-ranking of one page of rows (of any type with a `tags` member of
// type std::optional<std::string>) and their ranks (lower first, as FTS5
// ranks): multiplies the rank of each row whose lower-cased tags contain the
// lower-cased query by tag_weight, then sorts rows and ranks together by rank
// (rank_order). Runs only when tag_weight > 0 and tag_weight != 1; the page is
// sorted only when a rank changed, as the rows come in rank order.
template <class Row>
void rerank_by_tags(std::vector<Row>& rows, std::vector<double>& ranks, std::string_view query, double tag_weight) {
    if (!weight_tagged(
            ranks, [&](std::size_t i) -> const std::optional<std::string>& { return rows[i].tags; }, query,
            tag_weight) ||
        rows.size() < 2)
        return;
    std::vector<std::size_t> order = rank_order(ranks);
    apply_order(rows, order);
    apply_order(ranks, std::move(order));
}

}  // namespace tarnwick

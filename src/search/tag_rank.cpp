/*
 * Lower-cases UTF-8 text through a per-thread ICU case map and returns the input unchanged
 * whenever ICU cannot be used. Rows are ordered by rank with a stable merge sort on indices.
 */
#include "search/tag_rank.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>

namespace tarnwick {

std::string lower_case_full(std::string_view text) {
    struct Close {
        void operator()(UCaseMap* m) const { ucasemap_close(m); }
    };
    // One case map per thread, opened on first use with the root locale. A failed open leaves it
    // null, and every call then returns the text as given.
    thread_local std::unique_ptr<UCaseMap, Close> map = [] {
        UErrorCode err = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, Close>(ucasemap_open("", 0, &err));
    }();
    if (!map || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3))
        return std::string(text);
    // Sixteen spare bytes cover small growth. On overflow ICU returns the needed length, the
    // buffer is resized to exactly that, and the second attempt fits.
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(err)) return std::string(text);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::string(text);
}

// Bottom-up merge sort on indices.
std::vector<std::size_t> rank_order(const std::vector<double>& ranks) {
    const std::size_t n = ranks.size();
    std::vector<std::size_t> idx(n), tmp(n);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    // Each pass merges runs of width sorted indices. A right element goes first only when strictly
    // less, which keeps equal and NaN ranks in input order: ranks {3, 1, 2} give {1, 0, 2}, then
    // {1, 2, 0}.
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) tmp[k++] = ranks[idx[j]] < ranks[idx[i]] ? idx[j++] : idx[i++];
            while (i < mid) tmp[k++] = idx[i++];
            while (j < hi) tmp[k++] = idx[j++];
        }
        idx.swap(tmp);
    }
    return idx;
}

}  // namespace tarnwick

// The local results of recent searches, kept until the database changes.
#pragma once

#include "common/thread_annotations.hpp"
#include "storage/bookmark_record.hpp"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick::web {

// What one search takes from the store: the number of matching rows and one
// page of them, in the order shown.
struct LocalResults {
    std::uint64_t total = 0;
    std::vector<BookmarkRecord> rows;
    // A store call failed for want of memory (SQLite's memory is capped): the
    // request is answered with an error rather than as finding nothing.
    bool out_of_memory = false;
};

// A bounded, least-recently-used map from a search's key to its results, all
// of one epoch: results are stored and found under the epoch of the database
// they were read from, and the first use of a later epoch drops every entry.
// Thread-safe.
class ResultCache {
public:
    ResultCache(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

    // The results stored under `key` in `epoch`; null when there are none.
    std::shared_ptr<const LocalResults> find(const std::string& key, std::uint64_t epoch);
    // Stores results read in `epoch`, dropping the least recently used entries
    // past the bounds. Results of an earlier epoch than the cache's, or larger
    // than the byte bound by themselves, are not kept.
    void put(const std::string& key, std::uint64_t epoch, std::shared_ptr<const LocalResults> results);

    // Claims the reading of `key` in `epoch`, so that calls of one search do
    // not all read it at once: true for the first caller, who must release it
    // (after put, or on giving up). A later caller waits until then, or until
    // a later epoch begins, and is told false: it looks for the results again.
    bool claim(const std::string& key, std::uint64_t epoch);
    void release(const std::string& key);

    std::size_t size() const;
    std::size_t bytes() const;

    // The memory an entry is counted for: its key and its rows' texts.
    static std::size_t cost(const std::string& key, const LocalResults& results);

private:
    struct Entry {
        std::string key;
        std::shared_ptr<const LocalResults> results;
        std::size_t bytes;
    };
    void move_to(std::uint64_t epoch) TW_REQUIRES(mutex_);

    const std::size_t max_entries_;
    const std::size_t max_bytes_;
    mutable Mutex mutex_;
    std::uint64_t epoch_ TW_GUARDED_BY(mutex_) = 0;
    std::size_t bytes_ TW_GUARDED_BY(mutex_) = 0;
    std::list<Entry> lru_ TW_GUARDED_BY(mutex_);  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_ TW_GUARDED_BY(mutex_);
    std::unordered_map<std::string, std::uint64_t> reading_ TW_GUARDED_BY(mutex_);  // claimed keys, with their epoch
    CondVar released_;
};

}  // namespace tarnwick::web

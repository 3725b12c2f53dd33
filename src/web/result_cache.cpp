/*
 * Keeps one epoch's search results in a most-recently-used-first list with a key index, all
 * guarded by one mutex. find and put first advance the cache to the caller's epoch. A caller from
 * an older epoch gets nothing and stores nothing. claim and release track keys being read in a
 * separate map, and waiting callers sleep on one condition variable.
 */
#include "web/result_cache.hpp"

namespace tarnwick::web {

void ResultCache::move_to(std::uint64_t epoch) {
    // Epochs only move forward, so an older caller leaves the entries in place.
    if (epoch <= epoch_) return;
    epoch_ = epoch;
    // Wakes claim waiters so that they see the later epoch and return false.
    released_.notify_all();
    index_.clear();
    lru_.clear();
    bytes_ = 0;
}

std::shared_ptr<const LocalResults> ResultCache::find(const std::string& key, std::uint64_t epoch) {
    MutexLock lock(mutex_);
    move_to(epoch);
    if (epoch != epoch_) return nullptr;
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // splice moves the entry to the front without invalidating the iterator held in index_.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->results;
}

void ResultCache::put(const std::string& key, std::uint64_t epoch, std::shared_ptr<const LocalResults> results) {
    const std::size_t bytes = cost(key, *results);
    if (bytes > max_bytes_ || max_entries_ == 0) return;
    MutexLock lock(mutex_);
    move_to(epoch);
    if (epoch != epoch_) return;
    if (auto it = index_.find(key); it != index_.end()) {
        bytes_ -= it->second->bytes;
        lru_.erase(it->second);
        index_.erase(it);
    }
    // Evicts from the back until there is room: with max_entries_ 2 and two entries held, one is
    // dropped first.
    while (!lru_.empty() && (lru_.size() >= max_entries_ || bytes_ + bytes > max_bytes_)) {
        bytes_ -= lru_.back().bytes;
        index_.erase(lru_.back().key);
        lru_.pop_back();
    }
    lru_.push_front(Entry{key, std::move(results), bytes});
    index_.emplace(key, lru_.begin());
    bytes_ += bytes;
}

bool ResultCache::claim(const std::string& key, std::uint64_t epoch) {
    MutexLock lock(mutex_);
    auto it = reading_.find(key);
    // A claim left from an older epoch is taken over by the newer caller.
    if (it == reading_.end() || it->second < epoch) {
        reading_[key] = epoch;
        return true;
    }
    for (;;) {
        auto r = reading_.find(key);
        // Waits only while the same epoch's claim is held and no later epoch has begun.
        if (r == reading_.end() || r->second != epoch || epoch_ > epoch) return false;
        released_.wait(lock);
    }
}

void ResultCache::release(const std::string& key) {
    {
        MutexLock lock(mutex_);
        reading_.erase(key);
    }
    released_.notify_all();
}

std::size_t ResultCache::size() const {
    MutexLock lock(mutex_);
    return lru_.size();
}

std::size_t ResultCache::bytes() const {
    MutexLock lock(mutex_);
    return bytes_;
}

std::size_t ResultCache::cost(const std::string& key, const LocalResults& results) {
    // The key is held twice (list and index); a row's fixed part and texts once.
    std::size_t n = sizeof(Entry) + sizeof(LocalResults) + 2 * key.size() + 64;
    auto text = [](const std::optional<std::string>& s) { return s ? s->size() : 0; };
    for (const auto& r : results.rows) {
        n += sizeof(BookmarkRecord) + r.title.size() + r.url.size() + r.source.size() + text(r.description) +
             text(r.content) + text(r.tags);
    }
    return n;
}

}  // namespace tarnwick::web

// The configured engine list that every request reads and the SIGHUP reload replaces.
#pragma once

#include <cstddef>
#include <vector>

#include "common/thread_annotations.hpp"
#include "config/config.hpp"

namespace tarnwick::web {

// The configured engine list behind a read-write lock; replaced by the SIGHUP reload.
class SharedEngines {
public:
    explicit SharedEngines(std::vector<EngineConfig> engines) : engines_(std::move(engines)) {}
    // A copy of the whole list, taken under the read lock.
    std::vector<EngineConfig> copy() const {
        ReaderLock lock(mutex_);
        return engines_;
    }
    // Runs f(list) under the read lock.
    template <typename F>
    auto read(F&& f) const {
        ReaderLock lock(mutex_);
        return f(engines_);
    }
    // Replaces the list under the write lock; returns its new size. `on_swapped`
    // (if any) runs while the lock is still held.
    template <typename F>
    std::size_t replace(std::vector<EngineConfig> engines, F&& on_swapped) {
        WriterLock lock(mutex_);
        engines_ = std::move(engines);
        on_swapped(engines_.size());
        return engines_.size();
    }

private:
    mutable SharedMutex mutex_;
    std::vector<EngineConfig> engines_ TW_GUARDED_BY(mutex_);
};

}  // namespace tarnwick::web

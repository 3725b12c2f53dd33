// Lock annotations that clang checks (-Wthread-safety, on in every clang build,
// such as `scripts/sanitize --thread`), and a mutex that carries them.
//
//     Mutex mutex_;
//     int count_ TW_GUARDED_BY(mutex_);
//     void bump() { MutexLock lock(mutex_); ++count_; }
//
// Reading or writing count_ without holding mutex_ is then a compile error in a
// clang build; other compilers see plain members. A member that a comment says
// some mutex guards is better written this way.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TW_THREAD_ANNOTATION(x)
#endif

#define TW_CAPABILITY(x) TW_THREAD_ANNOTATION(capability(x))
#define TW_SCOPED_CAPABILITY TW_THREAD_ANNOTATION(scoped_lockable)
#define TW_GUARDED_BY(x) TW_THREAD_ANNOTATION(guarded_by(x))
#define TW_PT_GUARDED_BY(x) TW_THREAD_ANNOTATION(pt_guarded_by(x))
#define TW_REQUIRES(...) TW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TW_EXCLUDES(...) TW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TW_ACQUIRE(...) TW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TW_RELEASE(...) TW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace tarnwick {

// std::mutex, known to the analysis as a capability.
class TW_CAPABILITY("mutex") Mutex {
public:
    void lock() TW_ACQUIRE() { m_.lock(); }
    void unlock() TW_RELEASE() { m_.unlock(); }

private:
    std::mutex m_;
};

// Holds a Mutex for its scope (std::lock_guard, annotated).
class TW_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) TW_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() TW_RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

}  // namespace tarnwick

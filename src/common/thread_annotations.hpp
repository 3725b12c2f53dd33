// Lock annotations that clang checks (-Wthread-safety, on in every clang build,
// such as `scripts/sanitize --thread`), and a mutex that carries them.
//
//     Mutex mutex_;
//     int count_ TW_GUARDED_BY(mutex_);
//     void bump() { MutexLock lock(mutex_); ++count_; }
//
// Reading or writing count_ without holding mutex_ is then a compile error in a
// clang build; other compilers see plain members. A member that a comment says
// some mutex guards is better written this way. CondVar waits on a MutexLock;
// SharedMutex with ReaderLock and WriterLock is the read-write lock (writing a
// member under a ReaderLock is an error too).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
#define TW_ACQUIRE_SHARED(...) TW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TW_RELEASE_SHARED(...) TW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

namespace tarnwick {

// std::mutex, known to the analysis as a capability.
class TW_CAPABILITY("mutex") Mutex {
public:
    void lock() TW_ACQUIRE() { m_.lock(); }
    void unlock() TW_RELEASE() { m_.unlock(); }

private:
    friend class CondVar;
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
    friend class CondVar;
    Mutex& m_;
};

// std::condition_variable over a MutexLock. The waits take no predicate: the
// caller loops on its condition in its own scope, where the analysis sees the
// guarded members read under the lock (a predicate lambda would be checked as a
// function that holds nothing).
//
//     MutexLock lock(mutex_);
//     while (queue_.empty()) ready_.wait(lock);
class CondVar {
public:
    void wait(MutexLock& lock) {
        std::unique_lock<std::mutex> held(lock.m_.m_, std::adopt_lock);
        cv_.wait(held);
        held.release();
    }
    template <typename Clock, typename Duration>
    std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& until) {
        std::unique_lock<std::mutex> held(lock.m_.m_, std::adopt_lock);
        const std::cv_status status = cv_.wait_until(held, until);
        held.release();
        return status;
    }
    template <typename Rep, typename Period>
    std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
        return wait_until(lock, std::chrono::steady_clock::now() + d);
    }
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

// std::shared_mutex, known to the analysis as a capability that readers share.
class TW_CAPABILITY("mutex") SharedMutex {
public:
    void lock() TW_ACQUIRE() { m_.lock(); }
    void unlock() TW_RELEASE() { m_.unlock(); }
    void lock_shared() TW_ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() TW_RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

// Holds a SharedMutex shared (a reader) for its scope.
class TW_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& m) TW_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~ReaderLock() TW_RELEASE() { m_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& m_;
};

// Holds a SharedMutex exclusively (the writer) for its scope.
class TW_SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& m) TW_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~WriterLock() TW_RELEASE() { m_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& m_;
};

}  // namespace tarnwick

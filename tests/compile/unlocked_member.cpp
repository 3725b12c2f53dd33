// Compiled by the clang builds' ctest with -DTW_CASE=N. Case 0 reaches every
// guarded member under its lock and compiles; each other case leaves out one
// lock (or takes a reader's lock to write), which -Wthread-safety -Werror
// refuses. The cases keep the annotations from quietly checking nothing.
#include "common/thread_annotations.hpp"

#include <vector>

#ifndef TW_CASE
#error "TW_CASE is the case to compile"
#endif

namespace {

using tarnwick::CondVar;
using tarnwick::Mutex;
using tarnwick::MutexLock;
using tarnwick::ReaderLock;
using tarnwick::SharedMutex;
using tarnwick::WriterLock;

class Queue {
public:
    void push(int v) {
#if TW_CASE != 1
        MutexLock lock(mutex_);
#endif
        items_.push_back(v);
        ready_.notify_one();
    }
    int pop() {
        MutexLock lock(mutex_);
        while (items_.empty()) ready_.wait(lock);
        const int v = items_.back();
        items_.pop_back();
        return v;
    }

private:
    Mutex mutex_;
    CondVar ready_;
    std::vector<int> items_ TW_GUARDED_BY(mutex_);
};

class Total {
public:
    int get() {
#if TW_CASE != 2
        ReaderLock lock(mutex_);
#endif
        return total_;
    }
    void add(int v) {
#if TW_CASE != 3
        WriterLock lock(mutex_);
#else
        ReaderLock lock(mutex_);
#endif
        total_ += v;
    }

private:
    SharedMutex mutex_;
    int total_ TW_GUARDED_BY(mutex_) = 0;
};

}  // namespace

int main() {
    Queue q;
    q.push(1);
    Total t;
    t.add(q.pop());
    return t.get() - 1;
}

// The CPU time a piece of work costs the calling thread. Unlike elapsed time,
// it does not grow when other processes take the cores, so a bound on it holds
// on a busy machine as on an idle one: it bounds the work done, not the wait.
#pragma once

#include <time.h>

namespace tarnwick::testing_support {

// Milliseconds of this thread's CPU time spent in f().
template <typename F>
double thread_cpu_ms(F&& f) {
    timespec a{}, b{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    f();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
}

}  // namespace tarnwick::testing_support

#include "storage/heap_cap.hpp"

#include <malloc.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tarnwick {
namespace {

// The bytes held, counted per thread and carried into the shared count in
// steps of kSlack, so that threads allocating at once do not all write one
// cache line on every call.
constexpr std::int64_t kSlack = 256 << 10;
std::atomic<std::int64_t> shared_bytes{0};
std::atomic<std::int64_t> cap_bytes{0};
std::atomic<bool> installed{false};
// A thread's own count; what is left of it joins the shared count when the
// thread ends.
struct OwnBytes {
    std::int64_t n = 0;
    ~OwnBytes() { shared_bytes.fetch_add(n, std::memory_order_relaxed); }
};
thread_local OwnBytes own;

void count(std::int64_t delta) {
    own.n += delta;
    if (own.n > kSlack || own.n < -kSlack) {
        shared_bytes.fetch_add(own.n, std::memory_order_relaxed);
        own.n = 0;
    }
}

bool fits(std::int64_t more) {
    return shared_bytes.load(std::memory_order_relaxed) + own.n + more <= cap_bytes.load(std::memory_order_relaxed);
}

std::int64_t size_of(void* p) { return static_cast<std::int64_t>(malloc_usable_size(p)); }

void* capped_malloc(int n) {
    if (n <= 0 || !fits(n)) return nullptr;
    void* p = std::malloc(static_cast<std::size_t>(n));
    if (p) count(size_of(p));
    return p;
}

void capped_free(void* p) {
    if (!p) return;
    count(-size_of(p));
    std::free(p);
}

void* capped_realloc(void* p, int n) {
    if (n <= 0) return nullptr;
    const std::int64_t before = size_of(p);
    if (n > before && !fits(n - before)) return nullptr;
    void* q = std::realloc(p, static_cast<std::size_t>(n));
    if (q) count(size_of(q) - before);
    return q;
}

int capped_size(void* p) { return p ? static_cast<int>(size_of(p)) : 0; }
int round_up(int n) { return (n + 7) & ~7; }
int no_init(void*) { return SQLITE_OK; }
void no_shutdown(void*) {}

const sqlite3_mem_methods kCapped = {capped_malloc, capped_free, capped_realloc, capped_size,
                                     round_up,      no_init,     no_shutdown,    nullptr};

}  // namespace

Status<> cap_sqlite_heap(std::int64_t bytes) {
    cap_bytes.store(bytes, std::memory_order_relaxed);
    if (installed.load()) return Unit{};
    if (int rc = sqlite3_config(SQLITE_CONFIG_MALLOC, &kCapped); rc != SQLITE_OK) {
        return Error{std::string("SQLite is in use already: ") + sqlite3_errstr(rc)};
    }
    installed.store(true);
    return Unit{};
}

std::int64_t sqlite_heap_in_use() {
    return installed.load() ? shared_bytes.load(std::memory_order_relaxed) + own.n : 0;
}

}  // namespace tarnwick

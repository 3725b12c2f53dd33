/* A preload library for the settings benchmarks: runs the SQL in
 * $TW_BENCH_PRAGMAS (e.g. "PRAGMA mmap_size=0; PRAGMA cache_size=-65536") on
 * every SQLite connection of the process once the store has set it up (at its
 * sqlite3_progress_handler call, the last step of Storage::open), so that one
 * binary can be timed with other settings. Unset or empty: changes nothing.
 *
 *   cc -shared -fPIC -O2 -o pragma.so bench/sqlite_pragma_preload.c -ldl
 *   LD_PRELOAD=./pragma.so TW_BENCH_PRAGMAS='PRAGMA mmap_size=0' tarnwick search WORD
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sqlite3.h>
#include <stdlib.h>

void sqlite3_progress_handler(sqlite3* db, int n, int (*cb)(void*), void* arg) {
    static void (*real)(sqlite3*, int, int (*)(void*), void*);
    if (!real) real = (void (*)(sqlite3*, int, int (*)(void*), void*))dlsym(RTLD_NEXT, "sqlite3_progress_handler");
    real(db, n, cb, arg);
    const char* sql = getenv("TW_BENCH_PRAGMAS");
    if (sql && *sql) sqlite3_exec(db, sql, 0, 0, 0);
}

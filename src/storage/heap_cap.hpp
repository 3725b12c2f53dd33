// A cap on the memory SQLite takes in this process.
#pragma once

#include <cstdint>

#include "common/result.hpp"

namespace tarnwick {

// Caps what SQLite holds in this process at about `bytes` in all (within 256 KiB
// per thread that allocates): an allocation past the cap fails, and the
// statement that asked for it fails as "out of memory", while its connection
// and every other one go on. The first call swaps in SQLite's allocator and so
// must come before SQLite is first used in the process; later calls change the
// cap. The cap does not rest on SQLite's memory statistics, which may be off.
Status<> cap_sqlite_heap(std::int64_t bytes);

// What SQLite holds through the capped allocator now (0 before the first cap).
std::int64_t sqlite_heap_in_use();

}  // namespace tarnwick

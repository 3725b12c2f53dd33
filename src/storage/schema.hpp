// The layout of the `bookmarks` table and the health of its full-text index,
// for the store's own use (storage.cpp) and its tests.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace tarnwick::schema {

// The data columns of the current layout (besides rowid), in their order.
inline constexpr std::array<std::string_view, 8> kDataColumns = {"id",     "title",   "url",  "description",
                                                                 "source", "content", "tags", "created_at"};

// Makes the file ready for the store: creates the table in a file that has
// none, brings one of the store's older layouts to the current eight columns
// (keeping every value and rowid), and puts back the rows of an interrupted
// rebuild of an older version. It reads first and writes only when there is
// something to do, then in one BEGIN IMMEDIATE transaction that looks again; an
// open that changes nothing takes no write lock. A table of any other shape is
// left exactly as it is: "unknown layout of table bookmarks (columns: ...)".
Status<> prepare(sqlite3* db);

// The connection's last error; a corruption error carries a hint at repair.
Error index_error(sqlite3* db);

// A cheap look at the full-text index for answers that a damaged index would
// silently shorten: every segment that the index's structure record lists must
// have its entries in the term index (`bookmarks_idx`), without which its terms
// are not found. One row read and one lookup per segment (some tens of them),
// whatever the number of rows; a structure record of a form it does not know
// passes.
// A file without those tables (an ordinary `bookmarks` table) passes.
Status<> check_index(sqlite3* db);

// After a delete that removed nothing: fails as corrupt when the index still
// holds a row with this rowid (its stored text is gone, so it cannot be removed
// from the index and would be found by searches).
Status<> check_deleted(sqlite3* db, std::int64_t rowid);

}  // namespace tarnwick::schema

/*
 * Implements the SQLite helpers declared beside it: running SQL text with its failure turned into
 * an Error of the matching kind, and column readers that return a value only when the column's
 * storage class matches, plus the messages that report a column that does not.
 */
#include "storage/sqlite_stmt.hpp"

#include <limits>

namespace tarnwick::sqlite {

Status<> exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    // The message from sqlite3_exec is preferred over the connection's text; it is copied into the
    // Error before sqlite3_free releases it.
    if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg); rc != SQLITE_OK) {
        Error e{msg ? msg : sqlite3_errmsg(db), error_kind(rc)};
        sqlite3_free(msg);
        return e;
    }
    return Unit{};
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        // SQLITE_BLOB and any unknown code fall here.
        default: return "Blob";
    }
}

Error column_type_error(sqlite3_stmt* st, int col) {
    const char* name = sqlite3_column_name(st, col);
    return Error{std::string("Invalid column type ") + type_name(sqlite3_column_type(st, col)) +
                 " at index: " + std::to_string(col) + ", name: " + (name ? name : "")};
}

Error column_error(sqlite3_stmt* st, int col) {
    // An integer column reaches here only because its value was out of range, so the value itself
    // is reported.
    if (sqlite3_column_type(st, col) == SQLITE_INTEGER)
        return Error{"Integer " + std::to_string(sqlite3_column_int64(st, col)) + " out of range at index " +
                     std::to_string(col)};
    return column_type_error(st, col);
}

std::optional<std::int32_t> column_i32(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return std::nullopt;
    const sqlite3_int64 v = sqlite3_column_int64(st, col);
    // For example, 2147483648 gives nullopt; text or real values are never converted.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::optional<std::int64_t> column_i64(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(st, col);
}

std::optional<std::string> column_text(sqlite3_stmt* st, int col) {
    if (sqlite3_column_type(st, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    // The length comes from sqlite3_column_bytes after sqlite3_column_text, so embedded nul bytes
    // are kept.
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
}

}  // namespace tarnwick::sqlite

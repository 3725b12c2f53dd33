// Small helpers over the SQLite C API shared by the store and the importer: a
// prepared statement that cleans up after itself, the error text of a
// connection, and column readers with their error messages.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace tarnwick::sqlite {

// The kind of a failure by its result code (primary or extended).
inline ErrorKind error_kind(int code) {
    switch (code & 0xff) {
        case SQLITE_NOMEM: return ErrorKind::out_of_memory;
        case SQLITE_FULL: return ErrorKind::disk_full;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ErrorKind::busy;
        case SQLITE_INTERRUPT: return ErrorKind::interrupted;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return ErrorKind::corrupt;
        default: return ErrorKind::other;
    }
}

// The connection's last error: its text, and its kind from its result code.
inline Error last_error(sqlite3* db) { return Error{sqlite3_errmsg(db), error_kind(sqlite3_extended_errcode(db))}; }

// One prepared statement, finalized on destruction; or a statement kept by the
// connection for its hot paths, only reset on destruction.
class Stmt {
public:
    Stmt() = default;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), kept_(std::exchange(o.kept_, false)) {}
    ~Stmt() {
        if (kept_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        } else {
            sqlite3_finalize(stmt_);
        }
    }

    // Prepares `sql` into `slot` once and reuses it on later calls.
    static Result<Stmt> kept(sqlite3* db, const char* sql, sqlite3_stmt*& slot) {
        if (!slot && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK)
            return last_error(db);
        Stmt s;
        s.stmt_ = slot;
        s.kept_ = true;
        return s;
    }

    static Result<Stmt> prepare(sqlite3* db, const char* sql) {
        Stmt s;
        if (sqlite3_prepare_v2(db, sql, -1, &s.stmt_, nullptr) != SQLITE_OK) return last_error(db);
        return s;
    }

    sqlite3_stmt* get() const { return stmt_; }

    // Copy::no binds the text itself: it must stay as it is until this Stmt is
    // gone (a kept statement's bindings are cleared then).
    enum class Copy { yes, no };
    void bind_text(int i, std::string_view v, Copy copy = Copy::yes) {
        sqlite3_bind_text64(stmt_, i, v.data(), v.size(), copy == Copy::yes ? SQLITE_TRANSIENT : SQLITE_STATIC,
                            SQLITE_UTF8);
    }
    void bind_opt(int i, const std::optional<std::string>& v, Copy copy = Copy::yes) {
        if (v)
            bind_text(i, *v, copy);
        else
            sqlite3_bind_null(stmt_, i);
    }
    void bind_int(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool kept_ = false;
};

// Runs SQL text of one or more statements.
Status<> exec(sqlite3* db, const char* sql);
inline Status<> exec(sqlite3* db, const std::string& sql) { return exec(db, sql.c_str()); }

// The name of a column type code, as in the error messages: "Integer", "Real",
// "Text", "Blob", "Null".
const char* type_name(int type);

// "Invalid column type <type> at index: <i>, name: <column name>".
Error column_type_error(sqlite3_stmt* st, int col);

// The message for a column that does not have the type or range a record needs:
// "Integer <value> out of range at index <i>" for an integer, else the type error.
Error column_error(sqlite3_stmt* st, int col);

// A column's value when it has the type (and, for 32 bits, the range) asked for.
std::optional<std::int32_t> column_i32(sqlite3_stmt* st, int col);
std::optional<std::int64_t> column_i64(sqlite3_stmt* st, int col);
std::optional<std::string> column_text(sqlite3_stmt* st, int col);

}  // namespace tarnwick::sqlite

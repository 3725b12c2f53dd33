// A small result type for expected failures: a value or an error (its text,
// and its kind where a caller acts on what went wrong).
// Ignoring a Result is a compile-time warning: handle it, pass it on with
// TW_TRY, or discard it with (void) and a reason.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tarnwick {

// What went wrong, for a caller that acts on it; the text says the rest. A
// caller branches on the kind, never on the text (the text is for people).
enum class ErrorKind {
    other,
    out_of_memory,  // the database engine ran out of memory (its heap may be capped)
    disk_full,      // the database, or the disk it is on, is full
    busy,           // another connection holds the lock the call needed
    interrupted,    // the call was stopped (its stop check, or a forced stop)
    corrupt,        // the file is damaged, or not a database
    too_complex,    // a query past the shape bounds, refused before it ran
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::other;
};

template <typename T, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {};
template <typename E = Error>
using Status = Result<Unit, E>;

inline Error make_error(std::string message) { return Error{std::move(message)}; }

// Evaluates `expr` (a Result or Status) and, when it failed, returns its error
// from the enclosing function (whose result type has the same error type).
// The variable's name carries the line, so that a TW_TRY inside a lambda within
// another TW_TRY's expression shadows nothing.
#define TW_TRY_NAME2(line) tw_try_##line
#define TW_TRY_NAME(line) TW_TRY_NAME2(line)
#define TW_TRY(expr)                                                     \
    do {                                                                 \
        if (auto TW_TRY_NAME(__LINE__) = (expr); !TW_TRY_NAME(__LINE__)) \
            return std::move(TW_TRY_NAME(__LINE__)).error();             \
    } while (0)

}  // namespace tarnwick

// A small result type for expected failures: a value or an error text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tarnwick {

struct Error {
    std::string message;
};

template <typename T, typename E = Error>
class Result {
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

private:
    std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
struct Unit {};
template <typename E = Error>
using Status = Result<Unit, E>;

inline Error make_error(std::string message) { return Error{std::move(message)}; }

}  // namespace tarnwick

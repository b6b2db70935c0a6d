#pragma once
// The project's one result type: a value or an error, never an exception across module borders.
#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace varnel {

template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
public:
    // Two overloads rather than one by value: a record returned from a reader is moved once.
    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class E2>
        requires std::is_constructible_v<E, E2&&>
    Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { assert(!ok()); return std::get<1>(v_); }
    const E& error() const& { assert(!ok()); return std::get<1>(v_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class E2>
        requires std::is_constructible_v<E, E2&&>
    Result(Err<E2> e) : err_(std::in_place, std::move(e.error)) {}

    bool ok() const noexcept { return !err_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { assert(ok()); }

    E& error() & { assert(!ok()); return *err_; }
    const E& error() const& { assert(!ok()); return *err_; }
    E&& error() && { assert(!ok()); return std::move(*err_); }

private:
    // A success builds no error value at all: readers return one of these per field.
    std::optional<E> err_;
};

}  // namespace varnel

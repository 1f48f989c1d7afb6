// Result<T>: a value or an Error. TRY(expr) unwraps or returns the error; TRY_WRAP adds a prefix.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "morvane/core/error.h"

namespace morvane {

// Carries either a value or an Error as a return value, so failures travel without exceptions. A
// function returns a plain value or Error, which converts implicitly; the caller tests ok() before
// reading value() or error(). TRY and TRY_WRAP do that test, return the Error early, and otherwise
// move the value out through detail::unwrapValue. Because an Error converts to a Result of any
// value type, the enclosing function may return a different one.
template <class T> class Result;

namespace detail {
template <class T> inline constexpr bool isResult = false;
// Matches Result<void> too, which is how the converting constructor below turns a Status away.
template <class T> inline constexpr bool isResult<Result<T>> = true;
} // namespace detail

template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    // Another Result never converts: a failed Status would become a Result<bool> holding false.
    template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !detail::isResult<std::decay_t<U>>)
        Result(U &&value)
        : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    // Tells success, not the value held: a Result<bool> holding false tests true here, while *r
    // gives false.
    explicit operator bool() const { return ok(); }

    T &value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T &value() const & {
        assert(ok());
        return std::get<0>(v_);
    }
    // The reference points into this Result, so move or copy from it before the Result is
    // destroyed.
    T &&value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }

    const Error &error() const {
        assert(!ok());
        return std::get<1>(v_);
    }
    // Copies the value and leaves this Result intact. The fallback argument is evaluated even on
    // success.
    T valueOr(T fallback) const & { return ok() ? std::get<0>(v_) : std::move(fallback); }

private:
    // Index 0 is success and index 1 failure; the constructors, ok() and the accessors all depend
    // on this order.
    std::variant<T, Error> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
    // Success is the empty optional, so a default-constructed Status is ok.
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }
    const Error &error() const {
        assert(!ok());
        return *e_;
    }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

namespace detail {
// Returns by value because the Result inside TRY dies when its statement expression ends; moving
// also lets move-only types through.
template <class T> T unwrapValue(Result<T> &&r) { return std::move(r).value(); }
// Chosen over the template for a Status, so TRY then yields void and stands as a plain statement.
inline void unwrapValue(Result<void> &&) {}
} // namespace detail

} // namespace morvane

// Evaluates a Result expression; on error returns that error from the enclosing function,
// otherwise yields the value.
#define TRY(expr)                                                                                  \
    __extension__({                                                                                \
        auto morvane_try_result_ = (expr);                                                         \
        if (!morvane_try_result_.ok())                                                             \
            return morvane_try_result_.error();                                                    \
        ::morvane::detail::unwrapValue(std::move(morvane_try_result_));                            \
    })

// Same as TRY, wrapping the error as "prefix: cause".
#define TRY_WRAP(expr, prefix)                                                                     \
    __extension__({                                                                                \
        auto morvane_try_result_ = (expr);                                                         \
        if (!morvane_try_result_.ok())                                                             \
            return ::morvane::Error::wrap(morvane_try_result_.error(), (prefix));                  \
        ::morvane::detail::unwrapValue(std::move(morvane_try_result_));                            \
    })

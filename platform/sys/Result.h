#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv::sys {

// The error of a failed Result, so that a function can `return Failure(error);` whatever its
// value type (even when the value and the error have the same type).
template <class E> struct Failure {
    // A constructor rather than an aggregate: clang 14 has no parenthesised aggregate init.
    Failure(E e) : error(std::move(e)) {}
    E error;
};
template <class E> Failure(E) -> Failure<E>;
Failure(const char*) -> Failure<std::string>;

// A value, or the error that prevented it: the one way the code reports a failure to its
// caller. `E` is the error's type; by default its text, which names the operation and the
// system's reason. No exception crosses a module boundary; a Result does.
//
//     sys::Result<ChildProcess> spawn(...);            // the error is text
//     sys::Result<Frame, ConvertError> convert(...);   // the error is a type of its own
//
// Read it as a pointer: `if (!r) return sys::Failure(r.error()); use(*r);`. Functions of
// platform/sys name the operation and the system's reason in their error text.
template <class T, class E = std::string> class Result {
public:
    using Value = T;
    using Error = E;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U, std::enable_if_t<std::is_constructible_v<E, U&&>, int> = 0>
    Result(Failure<U> failure) : v_(std::in_place_index<1>, E(std::move(failure.error))) {}
    static Result failure(E error) { return Result(Failure<E>{std::move(error)}); }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    // The value, or `fallback` when there is none (the error dropped).
    template <class U> T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }
    template <class U> T value_or(U&& fallback) && {
        return ok() ? std::move(*this).value() : T(std::forward<U>(fallback));
    }

    // The error; a default-made E (empty text, a success status) when ok().
    const E& error() const {
        static const E none{};
        return ok() ? none : std::get<1>(v_);
    }

private:
    std::variant<T, E> v_;
};

// The outcome of an operation with no value to give: success, or the error that prevented it.
// Made by default (`return {};`, `return sys::Ok();`) it says success; made from a Failure it
// holds the error. Read it as the primary template: `if (!r) log(r.error());`.
//
//     sys::Result<void> writeTo(const path& file);                  // the error is text
//     sys::Result<void, CMIOExtensionError> addDevice(...);         // the error is a type of its own
template <class E> class Result<void, E> {
public:
    using Value = void;
    using Error = E;

    Result() = default;
    template <class U, std::enable_if_t<std::is_constructible_v<E, U&&>, int> = 0>
    Result(Failure<U> failure) : error_(std::in_place, E(std::move(failure.error))) {}
    static Result failure(E error) { return Result(Failure<E>{std::move(error)}); }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    // The error; a default-made E (empty text, a success status) when ok().
    const E& error() const {
        static const E none{};
        return ok() ? none : *error_;
    }

private:
    std::optional<E> error_;
};

// Success for a Result<void, E> of any E: `return sys::Ok();`.
struct Ok {
    template <class E> operator Result<void, E>() const { return {}; }
};

} // namespace qv::sys

// Errors as values. A `Result<T>` holds either a value or an `Error` whose
// message is the user-facing text; `Result<void>` (alias `Status`) holds only
// the error. `TRY` and `TRY_ASSIGN` return early with the error.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ambrel {

struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *e_; }
    Error&& error() && { return std::move(*e_); }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

// Prefixes the error of a failed result with "context: ".
template <class T>
Result<T> with_context(Result<T> r, const std::string& context) {
    if (r.ok()) return r;
    return Error{context + ": " + r.error().message};
}

}  // namespace ambrel

#define AMBREL_CONCAT_INNER(a, b) a##b
#define AMBREL_CONCAT(a, b) AMBREL_CONCAT_INNER(a, b)

// Evaluates a Result-returning expression; on failure returns its error.
#define TRY(expr)                                                     \
    do {                                                              \
        auto&& ambrel_try_r = (expr);                                 \
        if (!ambrel_try_r.ok()) return std::move(ambrel_try_r).error(); \
    } while (0)

// Declares `var` from a Result-returning expression; on failure returns its error.
#define TRY_ASSIGN(var, expr)                                                   \
    auto AMBREL_CONCAT(ambrel_try_, __LINE__) = (expr);                         \
    if (!AMBREL_CONCAT(ambrel_try_, __LINE__).ok())                             \
        return std::move(AMBREL_CONCAT(ambrel_try_, __LINE__)).error();         \
    auto var = std::move(AMBREL_CONCAT(ambrel_try_, __LINE__)).value()
